#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine. Idempotent, and
# quiet when everything is there already.
set -euo pipefail

packages=(
  cmake make g++ python3 python3-hypothesis attr e2fsprogs tmux
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-i686 binutils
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

# The shipped 32-bit exe runs under Wine's 32-bit loader (wine32, i386
# architecture), which needs a host kernel that runs 32-bit code. Elsewhere
# the wine32 test flavour reports itself skipped.
here="$(cd "$(dirname "$0")" && pwd)"
if [ ! -x /usr/lib/wine/wine ] && bash "$here/host-runs-32bit.sh" --kernel >/dev/null; then
  echo "Installing: wine32 (this host runs 32-bit code)"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends wine32:i386 >/dev/null
fi
