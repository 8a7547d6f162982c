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

# The release twice, from two copies of HEAD in two folders, one after the
# other: any byte that differs is a build that depends on where or when it ran.
# The 64-bit twin is built in both copies too.
release_twice() {
  local tmp copy zip status=0
  tmp=$(mktemp -d)
  for copy in a second-copy; do
    git worktree add --detach -q "$tmp/$copy" HEAD || { status=1; break; }
    if ! (cd "$tmp/$copy" && bash scripts/release.sh &&
          cmake --preset windows-x64 -B build/release-win64 -DDROVIK_TESTS=OFF &&
          cmake --build build/release-win64 --target DrovikCleaner -j3) >"$tmp/$copy.out" 2>&1; then
      cat "$tmp/$copy.out"
      status=1
      break
    fi
  done
  if [ "$status" -eq 0 ]; then
    zip=$(cd "$tmp/a/dist" && ls DrovikCleaner-*-win32.zip)
    for file in "dist/$zip" dist/SHA256SUMS build/release-win64/DrovikCleaner.exe; do
      cmp "$tmp/a/$file" "$tmp/second-copy/$file" || { echo "release: $file differs between two builds"; status=1; }
    done
    mkdir "$tmp/unpacked"
    python3 -m zipfile -e "$tmp/a/dist/$zip" "$tmp/unpacked" &&
      (cd "$tmp/unpacked" && sha256sum -c --quiet SHA256SUMS) &&
      bash scripts/check-exe.sh "$tmp/unpacked/DrovikCleaner.exe" || status=1
    [ "$status" -eq 0 ] && echo "release: $zip built twice, the same bytes ($(sha256sum "$tmp/a/dist/$zip" | cut -c1-16)...)"
  fi
  for copy in a second-copy; do
    [ -d "$tmp/$copy" ] && git worktree remove --force "$tmp/$copy"
  done
  rm -rf "$tmp"
  return $status
}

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
# What Debian's own checker says of it: no error and no warning.
if [ -n "$deb" ] && lintian --display-info --fail-on error,warning "$deb"; then
  echo "lintian: $(basename "$deb"): no error, no warning"
  passed=$((passed + 1))
else
  echo "lintian test failed"
  failed=$((failed + 1))
  status=1
fi
skipped=0
reasons=$(mktemp)
if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  SECONDS=0
  if release_twice; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
  echo "release check: ${SECONDS}s"
else
  echo "not run here: the release check: not a git checkout, no HEAD to copy twice"
  skipped=$((skipped + 1))
  echo "SKIPPED (release): not a git checkout, no HEAD to copy twice" >>"$reasons"
fi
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
