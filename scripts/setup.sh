#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine. Idempotent, and
# quiet when everything is there already.
set -euo pipefail

packages=(
  cmake make g++ python3 python3-hypothesis attr e2fsprogs tmux
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-i686 binutils
  wine64 wine
  googletest libgtest-dev libbenchmark-dev libssl-dev clang
  ntfs-3g dosfstools time dpkg-dev
  libhivex-dev python3-hivex libhivex-bin
  pkg-config libmount-dev lintian
  unicode-data  # CaseFolding.txt: the Linux layer's letter-case table, made at build time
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
# architecture). Where the kernel runs 32-bit code, that is all. Where it
# refuses it, i386 programs are handed to qemu-user through binfmt_misc; with
# DROVIK_WINE32=qemu, qemu is installed for the test-only qemu way on a host
# that runs 32-bit code natively too (scripts/wine32). Whatever cannot be set
# up is said here, and the wine32 flavour then reports itself skipped.
here="$(cd "$(dirname "$0")" && pwd)"
export DEBIAN_FRONTEND=noninteractive

install_wine32() {
  [ -x /usr/lib/wine/wine ] && return 0
  echo "Installing: wine32"
  dpkg --add-architecture i386 &&
    apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends wine32:i386 >/dev/null
}

# qemu-user from the release's backports: the release's own qemu 7.2 spends a
# minute of CPU on every Wine process. The backports suite is added the way
# the machine's own Debian source is written (same mirror and keyring).
install_qemu() {
  local version codename found uris keyring
  version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
  if [ -n "$version" ] && dpkg --compare-versions "$version" ge 1:10; then
    return 0
  fi
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "qemu-user: no Debian release named in /etc/os-release"; return 1; }
  if ! grep -rqsE "^[^#]*\b$codename-backports\b" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    # The stanza of a deb822 source that names the release itself.
    found=$(awk -v s="$codename" '
      function flush() { if (hit && u != "") { print u; print k; done = 1; exit } u = ""; k = ""; hit = 0 }
      FNR == 1 { flush() }
      /^[ \t]*$/ { flush(); next }
      /^URIs:/ { u = $0 }
      /^Signed-By:[ \t]*[^ \t]/ { k = $0 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == s) hit = 1 }
      END { if (!done) flush() }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
    uris=$(sed -n 1p <<<"$found")
    keyring=$(sed -n 2p <<<"$found")
    if [ -z "$uris" ]; then
      uris=$(sed -nE "s#^deb (\[[^]]*\] )?([a-z]+://[^ ]+) $codename main.*#URIs: \2#p" /etc/apt/sources.list 2>/dev/null | head -n 1)
    fi
    [ -n "$uris" ] || { echo "qemu-user: no Debian source for $codename found to add $codename-backports beside"; return 1; }
    echo "Adding the apt source $codename-backports (${uris#URIs: })"
    printf 'Types: deb\n%s\nSuites: %s-backports\nComponents: main\n%s\n' "$uris" "$codename" \
      "${keyring:-Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg}" \
      >"/etc/apt/sources.list.d/$codename-backports.sources"
  fi
  echo "Installing: qemu-user from $codename-backports"
  apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends -t "$codename-backports" qemu-user >/dev/null &&
    version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null) &&
    dpkg --compare-versions "$version" ge 1:10 ||
    { echo "qemu-user: version 10 or later could not be installed from $codename-backports (${version:-none})"; return 1; }
}

# i386 programs to qemu-i386, with the F flag: the interpreter is opened now
# and works in every mount namespace.
register_qemu() {
  local binfmt=/proc/sys/fs/binfmt_misc entry=/proc/sys/fs/binfmt_misc/qemu-i386
  if [ ! -f "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" ||
      { echo "binfmt_misc: it cannot be mounted at $binfmt"; return 1; }
  fi
  if [ -f "$entry" ] && grep -qx enabled "$entry" && grep -qx 'interpreter /usr/bin/qemu-i386' "$entry" &&
    grep -q '^flags: .*F' "$entry"; then
    return 0
  fi
  [ -f "$entry" ] && echo -1 >"$entry"
  echo "Registering: qemu-i386 for i386 programs in binfmt_misc"
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
    >"$binfmt/register" || { echo "binfmt_misc: qemu-i386 could not be registered"; return 1; }
}

# The library Wine's 32-bit runs preload under qemu (scripts/qemu32/trapno.c),
# built for i386 without 32-bit headers, and its empty 64-bit twin for the
# 64-bit processes Wine starts (both found through $LIB).
build_trapno() {
  local src="$here/qemu32/trapno.c" out="$here/../build/qemu32"
  local lib32="$out/lib/i386-linux-gnu/libdrovik-trapno.so" lib64="$out/lib/x86_64-linux-gnu/libdrovik-trapno.so"
  [ -f "$lib32" ] && [ "$lib32" -nt "$src" ] && [ -f "$lib64" ] && return 0
  [ -f /lib/i386-linux-gnu/libc.so.6 ] || { echo "trap-number library: the i386 C library is not installed"; return 1; }
  mkdir -p "${lib32%/*}" "${lib64%/*}"
  gcc -m32 -O2 -fPIC -ffreestanding -fno-stack-protector -fno-builtin -shared -nostdlib \
    -o "$lib32" "$src" /lib/i386-linux-gnu/libc.so.6 &&
    gcc -shared -fPIC -nostdlib -x c -o "$lib64" /dev/null ||
    { echo "trap-number library: it could not be built"; return 1; }
}

kernel=$(bash "$here/host-runs-32bit.sh" --kernel) || { echo "$kernel"; kernel=; }
if [ "$kernel" = natively ] && [ "${DROVIK_WINE32:-}" != qemu ]; then
  install_wine32 || echo "wine32 could not be installed"
elif install_qemu && { [ "${DROVIK_WINE32:-}" = qemu ] || register_qemu; }; then
  install_wine32 || echo "wine32 could not be installed"
  build_trapno || true
fi
exit 0
