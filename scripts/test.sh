#!/usr/bin/env bash
# Builds the three targets and runs every test: natively (unit tests under the
# sanitizers, end-to-end on synthetic machines) and under wine64 (the same unit
# tests against Windows' own API, end-to-end with the real exe).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

build() {
  cmake --preset "$1" >/dev/null || return 1
  cmake --build --preset "$1" || return 1
}

build linux || { echo "linux build failed"; exit 1; }
build windows-x64 || { echo "windows-x64 build failed"; exit 1; }
build windows-x86 || { echo "windows-x86 build failed"; exit 1; }
bash scripts/check-exe.sh build/windows-x86/DrovikCleaner.exe || exit 1

status=0
passed=0
failed=0
for preset in linux windows-x64; do
  out=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$out" | tail -n 1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  if [ -n "$total" ]; then
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    status=1
  fi
  rm -f "$out"
done
echo "tests: $passed passed, $failed failed"
exit $status
