#!/usr/bin/env bash
# Builds the shipped exe from this tree and packs dist/DrovikCleaner-<version>-win32.zip
# (DrovikCleaner.exe, README.txt, SHA256SUMS) with dist/SHA256SUMS beside it.
# One commit gives the same bytes wherever and whenever this runs: the build
# date and the zip's times are the commit's (SOURCE_DATE_EPOCH).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release-win32

version=$(sed -nE 's/^ *VALUE "FileVersion", "([0-9.]+)".*/\1/p' app/DrovikCleaner.rc)
[ -n "$version" ] || { echo "no FileVersion in app/DrovikCleaner.rc"; exit 1; }
# The same order CMake takes it in (CMakeLists.txt): the caller's, the
# commit's, the one git archive wrote, else 0.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || head -n 1 cmake/source-date-epoch)
  [[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || SOURCE_DATE_EPOCH=0
fi
export SOURCE_DATE_EPOCH
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "WARNING: the tree has uncommitted changes: this release is not the commit's"
fi

cmake --preset windows-x86 -B "$build" -DDROVIK_TESTS=OFF >/dev/null
cmake --build "$build" --target DrovikCleaner -j3 >/dev/null
bash scripts/check-exe.sh "$build/DrovikCleaner.exe"

mkdir -p dist
zip="DrovikCleaner-$version-win32.zip"
python3 scripts/release-pack.py "$build/DrovikCleaner.exe" README.md "$SOURCE_DATE_EPOCH" "dist/$zip"
(cd dist && sha256sum "$zip" >SHA256SUMS)
echo "dist/$zip"
cat dist/SHA256SUMS
