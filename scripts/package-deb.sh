#!/usr/bin/env bash
# Builds the Linux program optimised, without sanitizers (preset
# linux-release), and packs it: build/linux-release/drovik-cleaner_<version>_amd64.deb,
# installing /usr/bin/drovik-cleaner and its manual page. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release >/dev/null
rm -f build/linux-release/drovik-cleaner_*_amd64.deb
(cd build/linux-release && cpack -G DEB >/dev/null)
ls build/linux-release/drovik-cleaner_*_amd64.deb
