#!/usr/bin/env bash
# Whether this host can run the shipped 32-bit exe under Wine: the kernel must
# run 32-bit code (a tiny static i386 ELF, linked with the binutils at hand,
# is run) and Wine's 32-bit loader (Debian's wine32) must be installed.
# Exit 0 when it can; otherwise 1 with the reason on standard output.
# With --kernel only the first is asked.
set -uo pipefail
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
if ! out=$("$dir/exit0" 2>&1); then
  echo "this host cannot run 32-bit code (a static i386 program fails: ${out##*: })"
  exit 1
fi
[ "${1:-}" = "--kernel" ] && exit 0
if [ ! -x /usr/lib/wine/wine ]; then
  echo "Wine's 32-bit loader is not installed (wine32, i386 architecture)"
  exit 1
fi
exit 0
