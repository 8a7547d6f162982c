#!/usr/bin/env bash
# The Debian package as a user gets it: unpacked into a throwaway root, its
# program asked for the usage and run once on an infected stick, by the
# environment of a Linux shell (no drive mapping, a HOME of its own).
# Usage: package_test.sh build/linux-release/drovik-cleaner_<version>_amd64.deb
set -uo pipefail
deb=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package test FAILED: $*"; exit 1; }

fields=$(dpkg-deb -f "$deb" Package Architecture Depends) || fail "not a package: $deb"
grep -qx 'Package: drovik-cleaner' <<<"$fields" || fail "package name: $fields"
grep -qx 'Architecture: amd64' <<<"$fields" || fail "architecture: $fields"
grep -q '^Depends: .*libc6' <<<"$fields" || fail "no dependencies from dpkg-shlibdeps: $fields"
grep -q '^Depends: .*libmount1' <<<"$fields" || fail "no dependency on the libmount it links: $fields"
grep -q '^Depends: .*libhivex0' <<<"$fields" || fail "no dependency on the libhivex it links: $fields"

root=$tmp/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
program=$root/usr/bin/drovik-cleaner
[ -x "$program" ] || fail "no /usr/bin/drovik-cleaner"
gzip -t "$root/usr/share/man/man1/drovik-cleaner.1.gz" || fail "no manual page"

shell_env=(env -i "PATH=/usr/bin:/bin" "HOME=$tmp/home" "LANG=C.UTF-8")
usage=$("${shell_env[@]}" "$program" --help)
code=$?
[ "$code" -eq 1 ] || fail "--help exit $code"
grep -q 'drovik-cleaner \[options\] FOLDER\.\.\.' <<<"$usage" || fail "--help: $usage"
# Every option, in the usage and in the manual page.
manual=$(gzip -dc "$root/usr/share/man/man1/drovik-cleaner.1.gz" | sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g')
for option in /s /f /n /d /log: /norestart /watch /quarantine /giveback: -h --help; do
  grep -q -- " $option" <<<"$usage" || fail "--help does not name $option"
  grep -q -- "$option" <<<"$manual" || fail "the manual page does not name $option"
done

# An infected stick: a hidden folder and the worm's script in .Trashes, a worm shortcut in its place.
stick=$tmp/stick
mkdir -p "$stick/.Trashes/Photos" "$stick/.Trashes/123" "$tmp/home" "$tmp/work"
printf 'beach photo bytes' >"$stick/.Trashes/Photos/beach.jpg"
printf '// stand-in, does nothing' >"$stick/.Trashes/123/abcdef.js"
python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import harness
sys.stdout.buffer.write(harness.worm_shortcut("Photos"))' "$repo/tests/e2e" >"$stick/Photos.lnk" ||
  fail "no worm shortcut fixture"
(cd "$tmp/work" && "${shell_env[@]}" "$program" /f "$stick" >"$tmp/out.txt" 2>&1)
code=$?
[ "$code" -eq 0 ] || fail "clean exit $code: $(tail -n 20 "$tmp/out.txt")"
[ "$(cat "$stick/Photos/beach.jpg" 2>/dev/null)" = "beach photo bytes" ] || fail "item not given back"
[ ! -e "$stick/Photos.lnk" ] && [ ! -e "$stick/.Trashes" ] || fail "the worm's files are still there"
kept=$(find "$tmp/home/.local/share/DrovikCleaner/Quarantine" -name '*.bin' | wc -l)
[ "$kept" -eq 2 ] || fail "$kept files kept in the quarantine, 2 expected"
ls "$tmp/work"/drovik-cleaner_*.log >/dev/null 2>&1 || fail "no run log in the current folder"
echo "package test passed: $(basename "$deb")"
