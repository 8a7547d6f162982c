#!/usr/bin/env bash
# The shipped exe must be a 32-bit console program that imports only from
# Windows' own DLLs and asks for administrator rights.
set -euo pipefail
exe="$1"
dump=$(i686-w64-mingw32-objdump -p "$exe")
grep -q 'Magic.*010b' <<<"$dump" || { echo "$exe: not a 32-bit PE"; exit 1; }
grep -q 'Subsystem.*00000003' <<<"$dump" || { echo "$exe: not a console program"; exit 1; }
allowed='^(kernel32|advapi32|shell32|ole32|msvcrt|ntdll|user32)\.dll$'
for dll in $(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump"); do
  grep -Eq "$allowed" <<<"$dll" || { echo "$exe: imports $dll"; exit 1; }
done
grep -q 'requireAdministrator' "$exe" || { echo "$exe: manifest without requireAdministrator"; exit 1; }
echo "$exe: 32-bit console exe, system imports only, elevated manifest"
