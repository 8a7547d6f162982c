#!/usr/bin/env bash
# Whether this host can run the shipped 32-bit exe under Wine, and which way.
# The kernel must run 32-bit code, natively or through qemu-user that
# binfmt_misc hands i386 programs to (a tiny static i386 ELF, linked with the
# binutils at hand, is run), and Wine's 32-bit loader (Debian's wine32) must be
# installed. Exit 0 when it can, printing the way ("natively" or "through
# qemu-user ...");
# otherwise 1 with the reason on standard output.
# With --kernel only the first is asked.
# DROVIK_WINE32=qemu asks for the qemu way on a host that runs 32-bit code
# natively too (scripts/wine32 then gives Wine a binfmt_misc of its own).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/exit0.s" <<'ASM'
.globl _start
_start:
    movl $1, %eax
    xorl %ebx, %ebx
    int $0x80
ASM
if ! as --32 -o "$dir/exit0.o" "$dir/exit0.s" 2>"$dir/err" || ! ld -m elf_i386 -o "$dir/exit0" "$dir/exit0.o" 2>>"$dir/err"; then
  echo "no 32-bit test program could be linked here: $(head -n 1 "$dir/err")"
  exit 1
fi

qemu_version() {
  /usr/bin/qemu-i386 --version 2>/dev/null | sed -nE '1s/.*version ([0-9][0-9.]*).*/\1/p'
}

# An enabled binfmt_misc entry that hands i386 programs to qemu-i386.
registered_qemu() {
  local entry
  for entry in /proc/sys/fs/binfmt_misc/*; do
    [ -f "$entry" ] || continue
    grep -qx enabled "$entry" 2>/dev/null || continue
    grep -q '^interpreter .*qemu-i386' "$entry" 2>/dev/null && return 0
  done
  return 1
}

if [ "${DROVIK_WINE32:-}" = qemu ]; then
  if [ ! -x /usr/bin/qemu-i386 ]; then
    echo "DROVIK_WINE32=qemu, but qemu-user is not installed (scripts/setup.sh installs it)"
    exit 1
  fi
  if ! out=$(bash "$here/wine32" --probe "$dir/exit0" 2>&1); then
    echo "DROVIK_WINE32=qemu, but no binfmt_misc of its own could hand a 32-bit program to qemu here: ${out:-exit $?}"
    exit 1
  fi
  way="through qemu-user (qemu-i386 $(qemu_version), in a binfmt_misc of Wine's own: DROVIK_WINE32=qemu)"
elif ! out=$("$dir/exit0" 2>&1); then
  why="a static i386 program fails: ${out##*: }"
  if [ -x /usr/bin/qemu-i386 ]; then
    echo "this host cannot run 32-bit code ($why), and qemu-i386 is not registered for i386 programs in binfmt_misc (scripts/setup.sh registers it)"
  else
    echo "this host cannot run 32-bit code ($why), and qemu-user is not installed (scripts/setup.sh installs it)"
  fi
  exit 1
elif registered_qemu; then
  way="through qemu-user (qemu-i386 $(qemu_version), registered in binfmt_misc)"
else
  way="natively"
fi
[ "${1:-}" = "--kernel" ] && { echo "$way"; exit 0; }
if [ ! -x /usr/lib/wine/wine ]; then
  echo "Wine's 32-bit loader is not installed (wine32, i386 architecture)"
  exit 1
fi
if [ "$way" != natively ]; then
  lib="$here/../build/qemu32/lib/i386-linux-gnu/libdrovik-trapno.so"
  if [ ! -f "$lib" ]; then
    echo "32-bit code runs through qemu here, but the trap-number library Wine needs under qemu is not built (scripts/setup.sh builds it)"
    exit 1
  fi
fi
echo "$way"
exit 0
