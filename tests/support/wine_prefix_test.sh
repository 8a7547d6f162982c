#!/usr/bin/env bash
# scripts/wine-prefix on an existing prefix whose profile folders link out to
# a stand-in home, as a new prefix's do: each link becomes a plain folder,
# the home keeps its files, and a folder of the profile's own is untouched.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
prefix="$dir/prefix"
profile="$prefix/drive_c/users/someone"
mkdir -p "$prefix/drive_c/windows" "$profile/AppData" "$dir/home"
echo "the host's file" >"$dir/home/keep.txt"
echo "the profile's file" >"$profile/AppData/own.txt"
for name in Desktop Documents Music; do ln -s "$dir/home" "$profile/$name"; done
ln -s "$dir/home" "$prefix/drive_c/users/linked-profile"

WINEPREFIX="$prefix" bash "$here/scripts/wine-prefix" || { echo "FAIL: exit $?"; exit 1; }

failures=0
for name in Desktop Documents Music; do
  if [ -L "$profile/$name" ] || [ ! -d "$profile/$name" ]; then
    echo "FAIL: $name is not a plain folder"
    failures=$((failures + 1))
  fi
done
[ "$(cat "$dir/home/keep.txt" 2>/dev/null)" = "the host's file" ] || { echo "FAIL: the home lost its file"; failures=$((failures + 1)); }
[ "$(cat "$profile/AppData/own.txt" 2>/dev/null)" = "the profile's file" ] || { echo "FAIL: AppData changed"; failures=$((failures + 1)); }
# A whole profile that is a link is left for what it is: nothing inside it is touched.
[ -L "$prefix/drive_c/users/linked-profile" ] || { echo "FAIL: the linked profile was replaced"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "wine-prefix: profile links replaced, nothing outside touched"
exit "$failures"
