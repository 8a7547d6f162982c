#!/usr/bin/env bash
# scripts/check-exe.sh against small 32-bit exes of known imports: one that
# Windows 2000 can load passes; a post-2000 import and an import missing from
# the version table each fail, naming the function.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# A program without the C runtime, importing exactly what `body` calls.
build() {
  cat >"$dir/$1.c" <<C
#include <windows.h>
/* checked for by the script, as in the real exe's manifest */
__attribute__((used)) static const char manifest[] = "requireAdministrator";
void __stdcall start(void) { $2 }
C
  i686-w64-mingw32-gcc-win32 -O1 -nostdlib -e _start@0 -Wl,--subsystem,console -D_WIN32_WINNT=0x0600 \
    -o "$dir/$1.exe" "$dir/$1.c" -lkernel32 || { echo "cannot build $1"; exit 1; }
}

expect() {  # name, expected status (pass/fail), text the output must hold
  out=$(bash "$here/scripts/check-exe.sh" "$dir/$1.exe" 2>&1)
  status=$?
  if { [ "$2" = pass ] && [ $status -ne 0 ]; } || { [ "$2" = fail ] && [ $status -eq 0 ]; } ||
     ! grep -qF -- "$3" <<<"$out"; then
    echo "FAIL $1: expected $2 with \"$3\", got status $status:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $1: $out" | head -n 3
  fi
}

build windows2000 'ExitProcess(GetTickCount());'
build tickcount64 'ExitProcess((UINT)GetTickCount64());'
build unlisted 'Beep(440, 10); ExitProcess(0);'

expect windows2000 pass "each on Windows 2000"
expect tickcount64 fail "kernel32.dll!GetTickCount64: first in Windows 6.0"
expect unlisted fail "kernel32.dll!Beep: not in import-versions.txt"
exit $failures
