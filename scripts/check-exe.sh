#!/usr/bin/env bash
# The shipped exe must be a 32-bit console program that imports only from
# Windows' own DLLs, only functions Windows 2000 already has (the oldest
# version the run accepts; scripts/import-versions.txt holds each function's
# first version), and asks for administrator rights.
set -euo pipefail
exe="$1"
table="$(dirname "$0")/import-versions.txt"
oldest=5.0  # Windows 2000
dump=$(i686-w64-mingw32-objdump -p "$exe")
grep -q 'Magic.*010b' <<<"$dump" || { echo "$exe: not a 32-bit PE"; exit 1; }
grep -q 'Subsystem.*00000003' <<<"$dump" || { echo "$exe: not a console program"; exit 1; }
allowed='^(kernel32|advapi32|shell32|ole32|msvcrt|ntdll|user32)\.dll$'
for dll in $(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump"); do
  grep -Eq "$allowed" <<<"$dll" || { echo "$exe: imports $dll"; exit 1; }
done
# "dll function" per import, from the import tables' hint/name lines.
imports=$(awk '/DLL Name:/ {dll = tolower($3); next}
               /^$/ {next}
               dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print dll, $3}' <<<"$dump")
[ -n "$imports" ] || { echo "$exe: no imports read"; exit 1; }
bad=$(awk -v oldest="$oldest" '
  NR == FNR { if ($0 !~ /^#/ && NF >= 3) first[tolower($1) " " $2] = $3; next }
  { key = $1 " " $2
    if (!(key in first)) print $1 "!" $2 ": not in import-versions.txt; add its first Windows version"
    else if (first[key] + 0 > oldest + 0)
      print $1 "!" $2 ": first in Windows " first[key] ", newer than Windows 2000 (" oldest ")" }
' "$table" - <<<"$imports")
if [ -n "$bad" ]; then
  echo "$exe: imports not known to load on Windows 2000:"
  echo "$bad"
  echo "(look newer functions up at run time with GetProcAddress, or keep what brings them in out of the link)"
  exit 1
fi
grep -q 'requireAdministrator' "$exe" || { echo "$exe: manifest without requireAdministrator"; exit 1; }
echo "$exe: 32-bit console exe, system imports only, each on Windows 2000 ($(wc -l <<<"$imports") functions), elevated manifest"
