#!/usr/bin/env python3
"""Packs the release zip: DrovikCleaner.exe, README.txt and SHA256SUMS.

README.txt is the technician's part of README.md as plain text with CRLF line
ends. The zip holds its entries sorted, each with the commit's time and the
same attributes, so one commit gives the same zip bytes on every build.

usage: release-pack.py EXE README.md SOURCE_DATE_EPOCH OUT.zip
"""
import hashlib
import re
import sys
import textwrap
import time
import zipfile

# README.md's sections a technician needs beside the exe, in this order, each
# with its subsections.
SECTIONS = ["Using it", "Exit codes", "Run log", "The quarantine", "Giving back what the clean took",
            "Cleaning many PCs", "A cleaning station", "Checking a download"]
WIDTH = 78
SUBHEADING = "\0"  # a line of a section that starts a subsection: its title follows


def sections(markdown):
    """Each ## section's lines, its ### subsections inside it; and every heading's title."""
    found, name, lines, titles = {}, None, [], set()
    for line in markdown.splitlines():
        heading = re.match(r"^(#+) (.*)$", line)
        if heading and len(heading.group(1)) >= 2:
            titles.add(heading.group(2))
        if heading and len(heading.group(1)) > 2 and name is not None:
            lines.append(SUBHEADING + heading.group(2))
        elif heading:
            if name is not None:
                found[name] = lines
            name, lines = (heading.group(2) if len(heading.group(1)) == 2 else None), []
        elif name is not None:
            lines.append(line)
    if name is not None:
        found[name] = lines
    return found, titles


# The headings of README.md that README.txt does not hold: a reference to one
# goes with its parentheses ('(see "Builds")'), or the pack fails.
LEFT_OUT = set()


def code(match):
    """Inline code as plain text: bare, or between single quotes where it holds a space or a double quote and
    would otherwise run into the sentence around it."""
    text = match.group(1)
    if (" " in text or '"' in text) and "'" not in text:
        return "'" + text + "'"
    return text


def plain(text):
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    for title in LEFT_OUT:
        text = re.sub(r'\s*\(see "%s"\)' % re.escape(title), "", text)
    return re.sub(r"`([^`]*)`", code, text).replace("`", "").strip()


def cells(row):
    return [plain(cell) for cell in row.strip().strip("|").split("|")]


def wrap(text, indent, hanging=None):
    return textwrap.wrap(text, WIDTH, initial_indent=indent, subsequent_indent=hanging or indent,
                         break_long_words=False, break_on_hyphens=False) or [""]


def render(lines):
    """Paragraphs and bullets wrapped, tables as indented entries, code kept."""
    out, block, kind = [], [], None

    def flush():
        nonlocal block, kind
        if kind == "paragraph":
            out.extend(wrap(plain(" ".join(block)), ""))
        elif kind == "bullet":
            out.extend(wrap(plain(" ".join(block)), "- ", "  "))
        elif kind == "table":
            header, rows = cells(block[0]), [cells(row) for row in block[2:]]
            for row in rows:
                out.extend(wrap(row[0] or "(" + header[0] + ")", "  "))
                for title, cell in list(zip(header, row))[1:]:
                    if cell:
                        out.extend(wrap(cell if len(header) == 2 else title + ": " + cell, "      "))
        elif kind == "code":
            out.extend(line.rstrip() for line in block)
        if kind is not None and kind != "bullet":
            out.append("")
        block, kind = [], None

    for line in lines:
        if line.startswith(SUBHEADING):
            flush()
            title = line[len(SUBHEADING):]
            out.extend([title, "~" * len(title), ""])
            continue
        if not line.strip():
            if kind == "bullet":
                flush()
                out.append("")
            else:
                flush()
            continue
        if line.startswith("|"):
            now = "table"
        elif line.startswith("    ") and kind in (None, "code"):
            now = "code"
        elif line.startswith("- "):
            flush()
            now, line = "bullet", line[2:]
        else:
            now = kind if kind in ("paragraph", "bullet") else "paragraph"
        if now != kind:
            flush()
            kind = now
        block.append(line if now == "code" else line.strip())
    flush()
    while len(out) > 1 and out[-1] == out[-2] == "":
        out.pop()
    return out


def readme_text(markdown):
    found, titles = sections(markdown)
    LEFT_OUT.clear()
    LEFT_OUT.update(titles - set(SECTIONS) - {line[len(SUBHEADING):] for name in SECTIONS
                                              for line in found.get(name, []) if line.startswith(SUBHEADING)})
    title = "DrovikCleaner"
    out = [title, "=" * len(title), ""]
    intro = markdown.split("\n## ", 1)[0].splitlines()[1:]
    out += render(intro)
    for name in SECTIONS:
        if name not in found:
            raise SystemExit("README.md has no section " + repr(name))
        out += [name, "-" * len(name), ""] + render(found[name])
    while out and not out[-1]:
        out.pop()
    flowing = " ".join(out)
    for left_out in sorted(LEFT_OUT):
        if '"%s"' % left_out in flowing:
            raise SystemExit("README.txt refers to the section %r, which it does not hold" % left_out)
    text = "\r\n".join(line.rstrip() for line in out) + "\r\n"
    text.encode("ascii")  # Notepad of every Windows shows it as written
    return text.encode("ascii")


def entry(name, epoch):
    # Zip times are local-free DOS times from 1980 on.
    stamp = time.gmtime(max(int(epoch), 315532800))
    info = zipfile.ZipInfo(name, date_time=stamp[:6])
    info.create_system = 0
    info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE, as Windows writes it
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main(exe_path, readme_path, epoch, out_path):
    with open(exe_path, "rb") as f:
        exe = f.read()
    with open(readme_path, encoding="utf-8") as f:
        readme = readme_text(f.read())
    files = {"DrovikCleaner.exe": exe, "README.txt": readme}
    sums = "".join(hashlib.sha256(data).hexdigest() + "  " + name + "\n" for name, data in sorted(files.items()))
    files["SHA256SUMS"] = sums.encode("ascii")
    with zipfile.ZipFile(out_path, "w") as archive:
        for name in sorted(files):
            archive.writestr(entry(name, epoch), files[name], compresslevel=9)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
