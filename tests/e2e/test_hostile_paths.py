"""Hostile and unusual names and shapes on an infected stick E:, cleaned by whole runs (output redirected, so every
box answers yes).

Each row is one small stick: the user's items hidden in E:\\.Trashes, a worm shortcut for each, the worm's script in
E:\\.Trashes\\123\\, and whatever makes the row hostile. Whatever the row, the run ends, its log stays in proportion
to the stick, and every user item is either back in place or still in .Trashes with a log line that names it or its
folder: never silently skipped, never lost, never overwritten.
"""

import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

import harness
from harness import HIDDEN, READONLY, MachineTest, is_wine

TIMEOUT = 300 if is_wine() else 120
# pathlib, os.walk and shutil.rmtree recurse once per level: the deepest row nests 1900 of them.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))
HOLD_OPEN = Path(os.environ.get("DROVIK_HOLD_OPEN", harness.EXE.parent / "tests" / ("hold_open.exe" if is_wine()
                                                                                      else "hold_open")))
# Lines of a run whatever the stick holds (banner, report, verdicts), and a generous bound per file-system entry:
# a walk that followed a loop or went round again would exceed it by far.
FIXED_LINES = 80
LINES_PER_ENTRY = 4

RESTORED, KEPT = "restored", "kept"
EITHER = "either"  # one item of a pair whose names differ only in case; which one depends on the listing order


class Item:
    """A user item hidden by the worm: `rel` is its place on the stick ('/' separated), its shortcut `rel`.lnk."""

    def __init__(self, rel, outcome=RESTORED, directory=False, attributes=None, shortcut_stays=False, named=True):
        self.rel = rel
        self.outcome = outcome
        self.directory = directory
        self.attributes = attributes
        self.shortcut_stays = shortcut_stays  # the walk cannot reach it, or cannot delete it; None: either
        self.named = named  # a log line names it when it stays in .Trashes
        self.data = ("the user's " + rel).encode("utf-8")

    def win(self, rel):
        return "E:\\" + rel.replace("/", "\\")

    @property
    def target(self):
        return self.win(self.rel)

    @property
    def hidden(self):
        return self.win(".Trashes/" + self.rel)


class Row:
    def __init__(self, name, items, setup=None, lines=(), walk_stops=False, not_shown=None, left_infected=None,
                 absent=()):
        self.name = name
        self.items = items
        self.setup = setup  # (stick, machine) -> check(test, result) or None
        self.lines = list(lines)  # log lines the run must hold, without their date
        self.absent = list(absent)  # log lines the run must not hold
        self.walk_stops = walk_stops  # a shortcut the walk cannot deal with ends the drive's clean there
        self.not_shown = not_shown or {}  # flavour -> why the row cannot be shown there
        # The clean left a worm artefact or a user's item behind; None: whenever the walk stopped, an item stays,
        # or a folder of .Trashes could not be looked into.
        self.left_infected = left_infected


def long_name(total, prefix):
    """A relative path whose Windows form below E:\\.Trashes\\ is `total` characters long, in components <= 200."""
    rest = total - len("E:\\.Trashes\\")
    parts = []
    while rest > 200:
        parts.append(prefix + "d" * (150 - len(prefix)))
        rest -= 151
    parts.append(prefix + "f" * (rest - len(prefix)))
    return "/".join(parts)


def conflict(rel, mine):
    """The restore target already exists with the user's newer content."""

    def setup(stick, m):
        (stick / rel).parent.mkdir(parents=True, exist_ok=True)
        (stick / mine).write_bytes(b"newer")

        def check(test, r):
            test.assertEqual((stick / mine).read_bytes(), b"newer")

        return check

    return setup


def symlinks(stick, m):
    """A loop back to the drive's root and a way out of the drive, each holding a worm shortcut as bait."""
    outside = m.tmp / "outside"
    outside.mkdir()
    (outside / "bait.lnk").write_bytes(harness.worm_shortcut("bait"))
    (outside / "sub").mkdir()
    (outside / "sub" / "deeper.lnk").write_bytes(harness.worm_shortcut("deeper"))
    os.symlink(str(stick), str(stick / "loop"))
    (stick / "docs").mkdir()
    os.symlink("../..", str(stick / "docs" / "back"))
    os.symlink(str(outside), str(stick / "out"))

    def check(test, r):
        test.assertEqual(sorted(p.name for p in outside.iterdir()), ["bait.lnk", "sub"])
        test.assertTrue((outside / "sub" / "deeper.lnk").exists())
        for link in ("loop", "out", "docs/back"):
            test.assertTrue((stick / link).is_symlink(), link)
        test.assertFalse(any("deeper" in line or "bait" in line or "\\loop\\" in line or "\\out\\" in line
                             for line in r.messages))

    return check


def file_link(stick, m):
    """A worm shortcut on the stick that is a symbolic link to one outside: its target is never touched."""
    outside = m.tmp / "outside"
    outside.mkdir()
    (outside / "bait.lnk").write_bytes(harness.worm_shortcut("bait"))
    (stick / "bait.lnk").unlink()
    os.symlink(str(outside / "bait.lnk"), str(stick / "bait.lnk"))

    def check(test, r):
        test.assertEqual((outside / "bait.lnk").read_bytes(), harness.worm_shortcut("bait"))

    return check


def read_only_shortcut(stick, m):
    lnk = stick / "locked.txt.lnk"
    harness.set_dos_attributes(lnk, READONLY)
    lnk.chmod(0o444)

    def check(test, r):
        test.assertEqual(lnk.read_bytes(), harness.worm_shortcut("locked.txt"))
        lnk.chmod(0o644)
        harness.set_dos_attributes(lnk, 0)

    return check


def case_pair(stick, m):
    def check(test, r):
        back = [p.name for p in stick.iterdir() if p.name in ("A", "a")]
        test.assertEqual(len(back), 1, back)  # the first one back stands where the other would go
        other = "a" if back == ["A"] else "A"
        test.assertIn("ERROR: KWTDBF02: a='E:\\.Trashes\\%s', b='E:\\%s'" % (other, other), r.messages)

    return check


def held_open(stick, m):
    """A second Win32 process holds the hidden file open without sharing delete, so it cannot be moved."""
    holder = subprocess.Popen([harness.WINE, str(HOLD_OPEN), "E:\\.Trashes\\held.txt"], env=m.env(),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if holder.stdout.readline().strip() != b"held":
        holder.kill()
        raise AssertionError("the helper could not hold the file open")

    def check(test, r):
        holder.stdin.close()
        test.assertEqual(holder.wait(timeout=60), 0)
        holder.stdout.close()

    return check


def numbered_user_folder(place_taken):
    """A user's folder E:\\100 holding app.js: hidden as .Trashes\\100 it looks like the worm's script folder."""

    def setup(stick, m):
        (stick / ".Trashes" / "100" / "app.js").write_bytes(b"the user's app")
        if place_taken:
            (stick / "100").mkdir()
            (stick / "100" / "newer.txt").write_bytes(b"newer")

        def check(test, r):
            app = (stick / ".Trashes" / "100" / "app.js") if place_taken else (stick / "100" / "app.js")
            test.assertEqual(app.read_bytes(), b"the user's app")
            if place_taken:
                test.assertEqual((stick / "100" / "newer.txt").read_bytes(), b"newer")

        return check

    return setup


def mac_trash(stick, m):
    """The trash of a Mac's user 501: what the user threw away there is not the worm's."""
    kept = {"data.json": b"{}", "app.jsx": b"<App/>", "notes.txt": b"notes"}
    for name, data in kept.items():
        (stick / ".Trashes" / "501" / name).parent.mkdir(parents=True, exist_ok=True)
        (stick / ".Trashes" / "501" / name).write_bytes(data)

    def check(test, r):
        for name, data in kept.items():
            test.assertEqual((stick / ".Trashes" / "501" / name).read_bytes(), data)

    return check


def linked_item(stick, m):
    """The hidden item is a link to a folder outside the drive: nothing is moved through it or changed behind it."""
    outside = m.tmp / "outside"
    outside.mkdir()
    (outside / "inside.txt").write_bytes(b"the user's linked")
    harness.set_dos_attributes(outside, HIDDEN | READONLY)
    hidden = stick / ".Trashes" / "linked"
    (hidden / "inside.txt").unlink()
    hidden.rmdir()
    os.symlink(str(outside), str(hidden))

    def check(test, r):
        test.assertEqual(sorted(p.name for p in outside.iterdir()), ["inside.txt"])
        test.assertEqual(harness.dos_attributes(outside), HIDDEN | READONLY)
        test.assertTrue(hidden.is_symlink())

    return check


def fifo_shortcut(stick, m):
    """A FIFO by a shortcut's name: no file, so it is passed over, never waited on."""
    os.mkfifo(str(stick / "pipe.lnk"))

    def check(test, r):
        test.assertTrue(os.path.exists(str(stick / "pipe.lnk")))

    return check


def user_device_links(stick, m):
    """The user's own files named as devices: a shortcut con.lnk and a nul.lnk that is no link at all."""
    (stick / "con.lnk").write_bytes(harness.user_shortcut())
    (stick / "nul.lnk").write_bytes(b"not a link, just bytes")

    def check(test, r):
        test.assertEqual((stick / "con.lnk").read_bytes(), harness.user_shortcut())
        test.assertEqual((stick / "nul.lnk").read_bytes(), b"not a link, just bytes")

    return check


DEEP = "/".join(["nest"] * 60)
FORGED = "forged\n[2015.04.30 14:25:01.007] - INFO- Drive disinfected successfully.txt"
# Past the walk's 512 levels; a walk that recursed once per level overflowed its stack here under Wine (exit 1, no
# "End" line). The stick's host path stays below Linux's 4096 bytes.
TOO_DEEP = "/".join(["d"] * 1900)

ROWS = [
    Row("cjk and non-BMP names", [
        Item("写真", directory=True),
        Item("😀 notes.txt"),
        Item("資料/😀 plan 計画.docx"),
        Item("𝄞 Musik/Лето.mp3"),
    ]),
    # Names Win32 would change (a trailing dot or space) or take for a device: every call on the drive takes its
    # paths literally (\\?\), so each is reached as the file or folder it is, and no device is ever opened.
    Row("trailing dot and space", [
        Item("report."),
        Item("notes "),
        Item("album.", directory=True),
    ]),
    Row("folders with a trailing dot or space", [
        Item("old./x.txt"),
        Item("draft /y.txt"),
        Item("fine.txt"),
    ]),
    Row("device names: a LaTeX aux folder, con, nul and lpt1 with extensions", [
        Item("thesis/aux/ch1.aux"),
        Item("aux", directory=True),
        Item("con.txt"),
        Item("nul.tar.gz"),
        Item("LPT1.log"),
    ], setup=user_device_links, absent=["ERROR: KWTIIBLF01: E:\\con.lnk", "ERROR: KWTIIBLF01: E:\\nul.lnk"]),
    Row("two hidden items that differ only in case",
        [Item("A", EITHER, shortcut_stays=None), Item("a", EITHER, shortcut_stays=None)], setup=case_pair),
    Row("restore target differs from a user's folder only in case", [Item("photo", directory=True, outcome=KEPT, shortcut_stays=True)],
        setup=conflict("photo", "Photo"),
        lines=["ERROR: KWTDBF02: a='E:\\.Trashes\\photo', b='E:\\photo'"]),
    Row("restore target already exists", [Item("work/plan.txt", KEPT, shortcut_stays=True), Item("work/other.txt")],
        setup=conflict("work/plan.txt", "work/plan.txt"),
        lines=["ERROR: KWTDBF02: a='E:\\.Trashes\\work\\plan.txt', b='E:\\work\\plan.txt'"]),
    Row("paths just under and just over 260 characters", [
        Item(long_name(259, "u")),
        Item(long_name(261, "o")),
        Item(long_name(300, "p")),
        Item(long_name(259, "r"), directory=True),
    ]),
    Row("sixty levels deep", [Item(DEEP + "/photo.jpg"), Item("/".join(["nest"] * 55) + "/album", directory=True)]),
    Row("symbolic links: a loop and a way out of the drive", [Item("kept in place.txt")], setup=symlinks),
    # Whether such a link is restored through (Windows deletes the link itself) or passed over as not the worm's,
    # the file it points to is never touched.
    Row("a shortcut that is a symbolic link to a file outside the drive",
        [Item("bait", EITHER, shortcut_stays=None, named=False)], setup=file_link,
        not_shown={"wine": "Wine reports a Linux link to a file as a plain file and its DeleteFileW removes the "
                           "link's target; Windows marks the link a reparse point and deletes the link itself"},
        left_infected=False),  # a link is not the worm's shortcut: the walk passes it over
    Row("read-only and hidden items", [
        Item("secret.txt", attributes=READONLY | HIDDEN),
        Item("vault", directory=True, attributes=READONLY | HIDDEN),
    ]),
    Row("read-only shortcut: the walk of the drive ends there", [Item("locked.txt", shortcut_stays=True)],
        setup=read_only_shortcut, lines=["ERROR: KWTDBF03: E:\\locked.txt.lnk", "ERROR: KWTPDC02: E:\\.Trashes"],
        walk_stops=True),
    Row("hidden file held open by another process: the shortcut stays for a later run",
        [Item("held.txt", KEPT, shortcut_stays=True)], setup=held_open,
        lines=["ERROR: KWTDBF02: a='E:\\.Trashes\\held.txt', b='E:\\held.txt'", "ERROR: KWTPDC02: E:\\.Trashes"],
        walk_stops=True,
        not_shown={"native": "the Linux layer knows the opens of its own process alone, and Linux renames a file "
                             "that another process holds open"}),
    # The worm's script folder is .Trashes\\NNN\\: a user's folder named so is the user's item, back or not, and the
    # worm's own script folder is still found and removed.
    Row("a user's folder with a three-digit name and a script of its own", [Item("100", directory=True)],
        setup=numbered_user_folder(False), absent=["INFO: Malware's infectious file: E:\\.Trashes\\100\\app.js"]),
    Row("the same folder, its place taken", [Item("100", KEPT, directory=True, shortcut_stays=True)],
        setup=numbered_user_folder(True),
        lines=["ERROR: KWTDBF02: a='E:\\.Trashes\\100', b='E:\\100'"],
        absent=["INFO: Malware's infectious file: E:\\.Trashes\\100\\app.js"]),
    Row("a Mac's trash of user 501 with .json and .jsx files", [Item("fine.txt")], setup=mac_trash,
        absent=["INFO: Malware's infectious file: E:\\.Trashes\\501\\data.json"], left_infected=False),
    Row("a hidden item that is a link to a folder outside the drive",
        [Item("linked", KEPT, directory=True, shortcut_stays=True), Item("fine.txt")], setup=linked_item,
        lines=["ERROR: KWTDBF02: a='E:\\.Trashes\\linked', b='E:\\linked'"]),
    # Past the walk's depth and names that are patterns: outside .Trashes such a folder is none of the worm's and is
    # only named; inside it may hide a user's item, so the drive is not reported disinfected.
    Row("1900 levels deep: past the walk's depth", [Item(TOO_DEEP + "/photo.jpg", KEPT, shortcut_stays=True),
                                                    Item("shallow.txt")],
        lines=["WARNING: KWTWD02: E:\\" + "\\".join(["d"] * 512) + " (nested past 512 levels, not entered)",
               "ERROR: KWTWD02: E:\\.Trashes\\" + "\\".join(["d"] * 511) + " (nested past 512 levels, not entered)"]),
    Row("folders named with '*' and '?'", [Item("odd*name/x.txt", KEPT, shortcut_stays=True),
                                           Item("what?/y.txt", KEPT, shortcut_stays=True), Item("fine.txt")],
        lines=["WARNING: KWTWD01: E:\\odd*name (its name cannot be opened through Win32, not entered)",
               "WARNING: KWTWD01: E:\\what? (its name cannot be opened through Win32, not entered)",
               "ERROR: KWTWD01: E:\\.Trashes\\odd*name (its name cannot be opened through Win32, not entered)"]),
    # The search gives a FIFO no size, too small for a shortcut: it is never opened.
    Row("a FIFO named like a shortcut", [Item("fine.txt")], setup=fifo_shortcut,
        absent=["ERROR: KWTIIBLF01: E:\\pipe.lnk"], left_infected=False),
    # Each line of the log stays one line: a name cannot end it or forge the next.
    Row("names holding a line feed and other control characters", [
        Item(FORGED),
        Item("tab\tand bell\x07", directory=True),
    ], absent=["INFO- Drive disinfected successfully.txt' with the: 'E:\\forged"],
        not_shown={"wine": "Wine lists such names but opens none of them: the row below"}),
    Row("names holding control characters, listed but not opened", [
        Item(FORGED, KEPT, shortcut_stays=True),
        Item("tab\tand bell\x07", KEPT, directory=True, shortcut_stays=True),
    ], lines=["ERROR: KWTIIBLF01: E:\\forged\\x0A[2015.04.30 14:25:01.007] - INFO- Drive disinfected successfully.txt.lnk",
              "ERROR: KWTWD01: E:\\.Trashes\\tab\\x09and bell\\x07 (its name cannot be opened through Win32, not entered)"],
        absent=["INFO- Drive disinfected successfully.txt.lnk"],
        not_shown={"native": "our layer opens every name Linux can hold: the row above"}),
    Row("nested items leave their folders of .Trashes empty", [Item("docs/sub/plan.txt"), Item("docs/other.txt")],
        lines=["INFO: Directory removed: 'E:\\.Trashes\\docs\\sub'", "INFO: Directory removed: 'E:\\.Trashes\\docs'",
               "INFO: Directory removed: 'E:\\.Trashes'"]),
]

# A run that leaves an artefact or a hidden item behind says "Threat Still Present".
LEFT_INFECTED_EXIT = 10


def escaped(text):
    """A text as the run log writes it: control characters as \\xHH."""
    return "".join("\\x%02X" % ord(c) if ord(c) < 0x20 else c for c in text)


def host_entries(root):
    count = 0
    for _, dirs, files in os.walk(str(root)):
        count += len(dirs) + len(files)
    return count


class HostilePathsTest(MachineTest):
    def make_stick(self, row):
        stick = self.m.drives["E"]
        trashes = stick / ".Trashes"
        (trashes / "123").mkdir(parents=True)
        (trashes / "123" / "abcdef.js").write_bytes(b"// the worm's script (synthetic)")
        for item in row.items:
            hidden = trashes / item.rel
            if item.directory:
                hidden.mkdir(parents=True, exist_ok=True)
                (hidden / "inside.txt").write_bytes(item.data)
            else:
                hidden.parent.mkdir(parents=True, exist_ok=True)
                hidden.write_bytes(item.data)
            lnk = stick / (item.rel + ".lnk")
            lnk.parent.mkdir(parents=True, exist_ok=True)
            lnk.write_bytes(harness.worm_shortcut(item.rel.rsplit("/", 1)[-1]))
        for item in row.items:
            if item.attributes is not None:
                harness.set_dos_attributes(trashes / item.rel, item.attributes)
                if item.attributes & READONLY and not item.directory:
                    (trashes / item.rel).chmod(0o444)
        return stick

    def content(self, path, item):
        return (path / "inside.txt").read_bytes() if item.directory else path.read_bytes()

    def named(self, messages, item):
        """Some log line names the item, its shortcut, or a folder of .Trashes on the way to it, as a whole path."""
        names = [item.target]
        full = item.hidden
        while full.count("\\") > 1:
            names.append(full)
            full = full.rsplit("\\", 1)[0]
        names = [escaped(name) for name in names]
        return any(line.endswith(name) or name + "'" in line or name + ".lnk'" in line or name + " (" in line or
                   line.endswith(name + ".lnk") for line in messages for name in names)

    def check_row(self, row):
        stick = self.make_stick(row)
        check = row.setup(stick, self.m) if row.setup else None
        entries = host_entries(stick)
        r = self.m.run(timeout=TIMEOUT)
        if check:
            check(self, r)
        msgs = r.messages
        self.assertIn(r.code, (0, 10), r.stdout[-2000:] + "\n" + "\n".join(r.messages[-40:]))
        self.assertEqual(msgs[-1], "End")
        self.assertNotIn("End (crash)", msgs)
        self.assertLessEqual(len(msgs), FIXED_LINES + LINES_PER_ENTRY * entries, "\n".join(msgs))
        for line in row.lines:
            self.assertIn(line, msgs)
        for line in row.absent:
            self.assertNotIn(line, msgs)
        if row.walk_stops:
            self.assertIn("ERROR: KWTPDC02: E:\\.Trashes", msgs)
        else:
            # Whatever the walk could not look into, the rest of the drive is cleaned.
            self.assertIn("INFO: Drovik's script directory cleaned.", msgs)
            self.assertFalse((stick / ".Trashes" / "123").exists())
        unseen_in_trashes = any(re.match(r"ERROR: KWTWD0[12]: E:\\\\\.Trashes", line) for line in msgs)
        left = row.walk_stops or unseen_in_trashes
        for item in row.items:
            with self.subTest(item=item.rel):
                hidden = stick / ".Trashes" / item.rel
                target = stick / item.rel
                lnk = stick / (item.rel + ".lnk")
                if item.shortcut_stays is not None:
                    self.assertEqual(os.path.lexists(lnk), item.shortcut_stays)
                outcome = item.outcome
                if outcome == EITHER:
                    outcome = RESTORED if os.path.lexists(target) else KEPT
                left = left or outcome == KEPT
                if outcome == RESTORED:
                    self.assertFalse(os.path.lexists(hidden))
                    self.assertEqual(self.content(target, item), item.data)
                    self.assertIn(escaped("INFO: Cleaning: '%s' with the: '%s'" % (item.hidden, item.target)), msgs)
                    if item.directory:
                        self.assertEqual((harness.dos_attributes(target) or 0) & (READONLY | HIDDEN), 0)
                    elif item.attributes is not None:
                        self.assertEqual(harness.dos_attributes(target), item.attributes)
                else:
                    self.assertEqual(self.content(hidden, item), item.data)
                    if item.named:
                        self.assertTrue(self.named(msgs, item), "no log line names %s:\n%s" % (item.rel, "\n".join(msgs)))
        if row.left_infected is not None:
            left = row.left_infected
        self.assertEqual(r.code, LEFT_INFECTED_EXIT if left else 0, r.stdout[-2000:])
        # The drive's last line agrees with the verdict.
        self.assertEqual("INFO: Drive disinfected successfully: E:\\" in msgs, not left, msgs[-8:])
        if not row.walk_stops and any(item.outcome == KEPT for item in row.items):
            self.assertIn("WARNING: Trashes directory not empty. Most likely the user had got such dir before "
                          "infection", msgs)
            self.assertEqual((harness.dos_attributes(stick / ".Trashes") or 0) & (READONLY | HIDDEN), 0)

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row=row.name):
                # The 32-bit exe under Wine meets Wine's file system as the 64-bit one does.
                flavour = "wine" if harness.is_wine() else harness.FLAVOUR
                if flavour in row.not_shown:
                    self.skipTest(row.not_shown[flavour])
                self.m.close()
                self.m = harness.Machine(self.drives, self.removable)
                self.check_row(row)


if __name__ == "__main__":
    unittest.main()
