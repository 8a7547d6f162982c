#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine. Idempotent, and
# quiet when everything is there already.
set -euo pipefail

packages=(
  cmake make g++ python3 attr e2fsprogs tmux
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  wine64 wine
  googletest libgtest-dev libbenchmark-dev libssl-dev clang
  ntfs-3g dosfstools time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
