#!/usr/bin/env bash
# Builds the three targets and runs every test: natively (unit tests under the
# sanitizers, end-to-end on synthetic machines), under wine64 (the same unit
# tests against Windows' own API, end-to-end with the 64-bit twin) and under
# Wine's 32-bit loader (the shipped 32-bit exe and the unit tests built for
# it, as WoW64 processes). A test that cannot run on this host is counted as
# skipped, with its reason, never as passed.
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
# The Debian package, built optimised as it ships, unpacked and run once.
if deb=$(bash scripts/package-deb.sh) && bash tests/support/package_test.sh "$deb"; then
  passed=$((passed + 1))
else
  echo "package test failed"
  failed=$((failed + 1))
  status=1
fi
skipped=0
reasons=$(mktemp)
presets="linux windows-x64"
# A flavour this host cannot run at all is listed, not run: a CTest run in
# which every test skips would read as a run that tested something.
if why=$(bash scripts/host-runs-32bit.sh); then
  echo "windows-x86 tests: Wine's 32-bit loader runs $why here"
  presets="windows-x86 $presets"
else
  names=$(ctest --preset windows-x86 -N 2>/dev/null | sed -nE 's/^[[:space:]]*Test[[:space:]]+#[0-9]+: (.*)$/\1/p')
  count=$(grep -c . <<<"$names")
  echo "not run here: the windows-x86 tests ($count): $why"
  sed 's/^/  /' <<<"$names"
  skipped=$((skipped + count))
  echo "SKIPPED (wine32): $why" >>"$reasons"
fi
for preset in $presets; do
  out=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$out" | tail -n 1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  # CTest counts a skipped test among the passed ones; here it is not.
  skips=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$out")
  if [ -n "$total" ]; then
    passed=$((passed + total - bad - skips))
    failed=$((failed + bad))
    skipped=$((skipped + skips))
  else
    status=1
  fi
  # Each skipped test said why in its own output, which CTest keeps here.
  log="build/$preset/Testing/Temporary/LastTest.log"
  [ "$skips" -gt 0 ] && [ -f "$log" ] && grep -oE 'SKIPPED \([a-z0-9]+\): .*' "$log" >>"$reasons"
  rm -f "$out"
done
if [ "$skipped" -gt 0 ]; then
  echo "skipped: $skipped tests, not counted as passed:"
  sort -u "$reasons" | sed 's/^/  /'
fi
rm -f "$reasons"
echo "tests: $passed passed, $failed failed"
exit $status
