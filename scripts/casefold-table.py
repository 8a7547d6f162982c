#!/usr/bin/env python3
"""Writes the Linux layer's case-folding table (C++ initialisers) from the
Unicode data's CaseFolding.txt: the simple foldings (status C and S), one
`{from, to},` per line in code point order."""
import sys

source, target = sys.argv[1], sys.argv[2]
pairs = []
with open(source, encoding="utf-8") as data:
    for line in data:
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        code, status, mapping = (field.strip() for field in line.split(";")[:3])
        if status in ("C", "S"):
            pairs.append((int(code, 16), int(mapping, 16)))
pairs.sort()
with open(target, "w", encoding="ascii") as out:
    out.write("// Generated from %s by scripts/casefold-table.py: do not edit.\n" % source.rsplit("/", 1)[-1])
    for a, b in pairs:
        out.write("{0x%X, 0x%X},\n" % (a, b))
