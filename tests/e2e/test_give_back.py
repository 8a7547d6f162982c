"""Listing the quarantine (/quarantine) and giving back what a clean kept there (/giveback:<run>:<n>,
/giveback:<run>:<kind>), against
quarantines the tests lay out in the machine's C:\\ProgramData\\DrovikCleaner\\Quarantine\\ as a clean writes them:
<n>.bin beside manifest.txt, one record a line."""

import datetime
import hashlib
import os
import re
import shutil
import unittest
from pathlib import Path

import harness
from harness import HIDDEN, READONLY, SYSTEM, MachineTest, is_wine

QUARANTINE = "C:\\ProgramData\\DrovikCleaner\\Quarantine\\"
HEADER = (b"# DrovikCleaner quarantine manifest: kept n kind size sha1 attributes created accessed written path; "
          b"returned n time\r\n")
EPOCH_AS_FILETIME = 116444736000000000
ARCHIVE = 0x20
SCAN = "INFO: Scanning for system infection..."


def filetime_text(ticks):
    seconds, fraction = divmod(ticks, 10 ** 7)
    when = datetime.datetime(1601, 1, 1) + datetime.timedelta(seconds=seconds)
    return when.strftime("%Y-%m-%dT%H:%M:%S") + ".%07dZ" % fraction


def filetime(year, month, day, fraction=1234567):
    seconds = int((datetime.datetime(year, month, day, 10, 11, 12) - datetime.datetime(1601, 1, 1)).total_seconds())
    return seconds * 10 ** 7 + fraction


class Quarantine:
    """One run folder of the machine's quarantine, written as a clean writes it."""

    def __init__(self, machine, run):
        self.m = machine
        self.run = run
        self.folder = QUARANTINE + run + "\\"
        self.m.write(self.folder + "manifest.txt", HEADER)

    @property
    def manifest(self):
        return self.m.path(self.folder + "manifest.txt")

    def bin(self, n):
        return self.m.path(self.folder + "%d.bin" % n)

    def append(self, text):
        self.manifest.write_bytes(self.manifest.read_bytes() + text)

    def keep(self, n, kind, path, data, attributes=ARCHIVE, written=None, accessed=None, volume=None):
        """`volume`: the serial number of the volume the file was kept from; None writes a line as clean wrote
        them before lines carried it."""
        written = written or filetime(2019, 5, 4, 7654321 + n)
        accessed = accessed or filetime(2020, 1, 2, 1234567 + n)
        created = filetime(2018, 3, 1)
        self.m.write(self.folder + "%d.bin" % n, data)
        line = "kept\t%d\t%s\t%d\t%s\t%08X\t%s\t%s\t%s\t%s%s\r\n" % (
            n, kind, len(data), hashlib.sha1(data).hexdigest(), attributes, filetime_text(created),
            filetime_text(accessed), filetime_text(written), "" if volume is None else "%08X\t" % volume, path)
        self.append(line.encode("utf-8"))
        return written, accessed


class GiveBackTest(MachineTest):
    RUN = "20261216.154724.3120"

    def quarantine(self, run=None):
        return Quarantine(self.m, run or self.RUN)

    def give_back(self, which, *switches):
        return self.m.run(*(list(switches) + ["/giveback:" + which]))

    def assert_no_scan(self, r):
        self.assertNotIn(SCAN, r.messages)
        self.assertEqual(r.messages[-1], "End")

    def test_gives_back_byte_for_byte_with_attributes_and_times_into_folders_made_again(self):
        q = self.quarantine()
        data = bytes(range(256)) * 40 + b"\r\n\x00end"
        written, accessed = q.keep(1, "worm-folder-file", "E:\\gone\\deep\\report.docx", data,
                                   attributes=HIDDEN | READONLY | ARCHIVE)
        q.keep(2, "script-host-copy", "E:\\tools\\wscript.exe", harness.SCRIPT_HOST)

        r = self.give_back(self.RUN + ":1", "/f")
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        self.assert_no_scan(r)
        back = self.m.path("E:\\gone\\deep\\report.docx")
        st = os.stat(back)  # before the bytes are read: reading may move the access time
        self.assertEqual(st.st_mtime_ns, (written - EPOCH_AS_FILETIME) * 100)
        self.assertEqual(st.st_atime_ns, (accessed - EPOCH_AS_FILETIME) * 100)
        self.assertEqual(back.read_bytes(), data)
        self.assertEqual(harness.dos_attributes(back) & (HIDDEN | SYSTEM), HIDDEN)
        self.assertEqual(st.st_mode & 0o222, 0, "not read-only")
        self.assertEqual(sorted(p.name for p in back.parent.iterdir()), ["report.docx"])

        line = "Given back: E:\\gone\\deep\\report.docx (%s:1)" % self.RUN
        self.assertIn("INFO: " + line, r.messages)
        self.assertIn(line, r.stdout)
        self.assertIn("INFO: Folder made again: E:\\gone", r.messages)
        # The manifest says so, the kept bytes go, the other entry stays.
        self.assertRegex(q.manifest.read_bytes().decode(), "\r\nreturned\t1\t[0-9T:.Z-]+\r\n$")
        self.assertFalse(q.bin(1).exists())
        self.assertTrue(q.bin(2).exists())
        self.assertFalse(self.m.path("E:\\tools").exists())

    def test_refuses_over_an_existing_file_and_what_is_damaged_and_keeps_the_entry(self):
        path = "E:\\docs\\report.txt"
        cases = [
            ("another file stands there", lambda q: self.m.write(path, b"the user's new report"),
             "ERROR: Not given back, something is already at its original path: %s (%s:1 stays kept)"),
            ("the kept bytes were altered", lambda q: q.bin(1).write_bytes(b"kept Bytes"),
             "ERROR: Not given back, damaged in the quarantine (SHA-1 differs): %s (%s:1)"),
            ("the kept bytes are gone", lambda q: q.bin(1).unlink(),
             "ERROR: Not given back, damaged in the quarantine (1.bin missing): %s (%s:1)"),
        ]
        for i, (name, arrange, line) in enumerate(cases):
            with self.subTest(name):
                run = "20261216.1547%02d.3120" % i
                q = self.quarantine(run)
                q.keep(1, "worm-folder-file", path, b"kept bytes")
                arrange(q)
                before = self.m.path(path).read_bytes() if self.m.path(path).exists() else None
                manifest = q.manifest.read_bytes()
                r = self.give_back(run + ":1")
                self.assertEqual(r.code, 10, r.stdout[-2000:])
                line = line % (path, run)
                self.assertIn(line, r.messages)
                self.assertIn(line[len("ERROR: "):], r.stdout)
                after = self.m.path(path).read_bytes() if self.m.path(path).exists() else None
                self.assertEqual(after, before)
                self.assertEqual(q.manifest.read_bytes(), manifest)
                if self.m.path(path).exists():
                    self.m.path(path).unlink()

    # Every kind is something a rule judged the worm's: each asks, the question naming what the clean took it for.
    KINDS = [
        ("worm-shortcut", "E:\\Photos.lnk", "the worm's shortcut"),
        ("worm-script", "E:\\.Trashes\\123\\abcdef.js", "the worm's script"),
        ("script-host-copy", "E:\\tools\\wscript.exe", "a copy of the script host"),
        ("worm-folder-file", "E:\\abcdef\\abcdef.dat", "a file of the worm's folder"),
        ("startup-entry", "E:\\Startup\\Windows Explorer.lnk", "the worm's Startup entry"),
    ]

    def test_no_kind_comes_back_unattended_and_each_comes_back_forced(self):
        q = self.quarantine()
        data = {}
        for n, (kind, path, _) in enumerate(self.KINDS, 1):
            data[n] = ("kept %s bytes" % kind).encode()
            q.keep(n, kind, path, data[n])
        every = ["/giveback:%s:%d" % (self.RUN, n) for n in data]
        # Silent, and redirected output (which answers the run's other boxes yes): no, and nothing happens.
        for switches in (["/s"], []):
            with self.subTest(switches=switches):
                manifest = q.manifest.read_bytes()
                r = self.m.run(*(switches + every))
                self.assertEqual(r.code, 10, r.stdout[-2000:])
                self.assert_no_scan(r)
                self.assertEqual(sorted(p.name for p in self.m.drives["E"].iterdir()), [])
                self.assertEqual(q.manifest.read_bytes(), manifest)
                for n, (kind, path, judged) in enumerate(self.KINDS, 1):
                    self.assertTrue(q.bin(n).exists(), kind)
                    self.assertIn("WARNING: Not given back, declined: the clean judged it the worm's: "
                                  "%s (%s:%d stays kept)" % (path, self.RUN, n), r.messages)
                    shown = "%s was removed as %s. Bring it back? [NO]" % (path, judged) in r.stdout
                    self.assertEqual(shown, not switches, r.stdout[-2000:])
        r = self.m.run("/f", *every)
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        self.assert_no_scan(r)
        for n, (kind, path, _) in enumerate(self.KINDS, 1):
            self.assertEqual(self.m.path(path).read_bytes(), data[n], kind)
            self.assertFalse(q.bin(n).exists(), kind)

    def run_in_terminal(self, key, *args):
        """Runs the program on a terminal and answers its question with `key`; the exit code and what the terminal
        showed."""
        # A long text wraps, and the buttons with it.
        return harness.run_on_terminal(self.m, lambda seen: key if b"[Yes" in seen else None, args, timeout=120)

    def test_on_a_terminal_the_box_asks_before_a_worm_shortcut_comes_back(self):
        q = self.quarantine()
        shortcut = harness.worm_shortcut("Photos")
        q.keep(1, "worm-shortcut", "E:\Photos.lnk", shortcut)
        code, seen = self.run_in_terminal(b"n", "/giveback:%s:1" % self.RUN)
        self.assertEqual(code, 10, seen[-2000:])
        self.assertIn(b"Give back a file of the worm?", seen)
        self.assertFalse(self.m.path("E:\\Photos.lnk").exists())
        code, seen = self.run_in_terminal(b"y", "/giveback:%s:1" % self.RUN)
        self.assertEqual(code, 0, seen[-2000:])
        self.assertEqual(self.m.path("E:\\Photos.lnk").read_bytes(), shortcut)

    def test_on_a_terminal_every_kind_is_asked_for_by_what_it_was_taken_for(self):
        q = self.quarantine()
        for n, (kind, path, _) in enumerate(self.KINDS[1:], 1):
            q.keep(n, kind, path, ("kept %s bytes" % kind).encode())
        for n, (kind, path, judged) in enumerate(self.KINDS[1:], 1):
            with self.subTest(kind):
                code, seen = self.run_in_terminal(b"y", "/giveback:%s:%d" % (self.RUN, n))
                self.assertEqual(code, 0, seen[-2000:])
                screen = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", seen)
                self.assertIn(b"Give back a file of the worm?", screen)
                self.assertIn(("was removed as %s." % judged).encode(), screen)
                self.assertEqual(self.m.path(path).read_bytes(), ("kept %s bytes" % kind).encode())

    def test_the_kind_gives_back_only_entries_of_that_kind(self):
        q = self.quarantine()
        q.keep(1, "script-host-copy", "E:\\tools\\wscript.exe", harness.SCRIPT_HOST)
        q.keep(2, "worm-folder-file", "E:\\tools\\readme.txt", b"readme")
        q.keep(3, "worm-shortcut", "E:\\Photos.lnk", harness.worm_shortcut("Photos"))
        q.keep(4, "script-host-copy", "E:\\more\\wscript.exe", harness.SCRIPT_HOST + b"2")
        r = self.give_back(self.RUN + ":script-host-copy", "/f")
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        self.assertEqual(self.m.path("E:\\tools\\wscript.exe").read_bytes(), harness.SCRIPT_HOST)
        self.assertEqual(self.m.path("E:\\more\\wscript.exe").read_bytes(), harness.SCRIPT_HOST + b"2")
        self.assertFalse(self.m.path("E:\\tools\\readme.txt").exists())
        self.assertFalse(self.m.path("E:\\Photos.lnk").exists())
        self.assertEqual(sorted(p.name for p in q.manifest.parent.iterdir()), ["2.bin", "3.bin", "manifest.txt"])
        # Nothing of that kind is kept any more.
        r = self.give_back(self.RUN + ":script-host-copy", "/f")
        self.assertEqual(r.code, 2, r.stdout[-2000:])
        self.assertIn("INFO: Nothing of kind script-host-copy kept in run " + self.RUN, r.messages)

    def test_lists_each_run_and_each_entrys_state(self):
        older = self.quarantine("20261215.090000.77")
        older.keep(1, "startup-entry", "C:\\ProgramData\\Startup\\Windows Explorer.lnk", b"startup")
        q = self.quarantine()
        q.keep(1, "worm-shortcut", "E:\\Photos.lnk", b"shortcut")
        q.keep(2, "worm-script", "E:\\.Trashes\\123\\abcdef.js", b"// script")
        q.keep(3, "script-host-copy", "C:\\Users\\u\\tools\\wscript.exe", b"MZ")
        q.append(b"returned\t1\t2026-12-16T16:00:00.0000000Z\r\n")
        q.bin(1).unlink()
        q.bin(2).write_bytes(b"// Script")
        r = self.m.run("/quarantine")
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        self.assert_no_scan(r)
        msgs = r.messages
        self.assertIn("INFO: Quarantine: " + QUARANTINE, msgs)
        start = msgs.index("INFO: Quarantine run 20261215.090000.77: 1 entries")
        self.assertEqual(msgs[start + 1], "INFO:   20261215.090000.77:1 startup-entry 7 bytes, kept: "
                                          "C:\\ProgramData\\Startup\\Windows Explorer.lnk")
        start = msgs.index("INFO: Quarantine run %s: 3 entries" % self.RUN)
        self.assertEqual(msgs[start + 1:start + 4], [
            "INFO:   %s:1 worm-shortcut 8 bytes, given back: E:\\Photos.lnk" % self.RUN,
            "INFO:   %s:2 worm-script 9 bytes, damaged (SHA-1 differs): E:\\.Trashes\\123\\abcdef.js" % self.RUN,
            "INFO:   %s:3 script-host-copy 2 bytes, kept: C:\\Users\\u\\tools\\wscript.exe" % self.RUN,
        ])
        self.assertIn("%s:3 script-host-copy 2 bytes, kept: C:\\Users\\u\\tools\\wscript.exe" % self.RUN, r.stdout)

    def test_a_run_or_entry_that_is_not_in_the_quarantine_is_refused(self):
        q = self.quarantine()
        q.keep(1, "worm-folder-file", "E:\\x.txt", b"x")
        cases = [
            ("..\\" + self.RUN + ":1", "ERROR: Not a quarantine entry: /giveback:..\\%s:1" % self.RUN),
            ("C:\\Windows:1", "ERROR: Not a quarantine entry: /giveback:C:\\Windows:1"),
            (self.RUN + ":x.txt", "ERROR: Not a quarantine entry: /giveback:%s:x.txt" % self.RUN),
            ("20990101.000000.1:1", "ERROR: No such run in the quarantine: 20990101.000000.1"),
            (self.RUN + ":2", "ERROR: No such entry in the quarantine: %s:2" % self.RUN),
        ]
        for which, line in cases:
            with self.subTest(which):
                r = self.give_back(which)
                self.assertEqual(r.code, 1, r.stdout[-2000:])
                self.assertIn(line, r.messages)
                self.assertFalse(self.m.path("E:\\x.txt").exists())
                self.assertTrue(q.bin(1).exists())


class GiveBackWayTest(MachineTest):
    """Where a file comes back: never through a link on its way, only to the volume it was kept from, or into a
    folder the technician names."""

    RUN = "20261216.154724.3120"

    def give_back(self, which, *switches):
        # Every kind asks first; these cases are about where a file lands, so the answer is yes.
        return self.m.run(*(["/f"] + list(switches) + ["/giveback:" + which]))

    def system_folder(self):
        """A folder of the system the worm would have the cleaner write in, with what it holds."""
        fonts = self.m.windir + "\\Fonts"
        self.m.write(fonts + "\\arial.ttf", b"font")
        return self.m.path(fonts)

    def test_a_link_at_any_level_of_the_path_keeps_the_entry_and_writes_nothing_through_it(self):
        fonts = self.system_folder()
        path = "E:\\a\\b\\c\\notes.txt"
        for i, level in enumerate(["E:\\a", "E:\\a\\b", "E:\\a\\b\\c"]):
            with self.subTest(level=level):
                run = "20261216.1547%02d.3120" % i
                q = Quarantine(self.m, run)
                q.keep(1, "worm-folder-file", path, b"the user's notes")
                for folder in ("E:\\a", "E:\\a\\b", "E:\\a\\b\\c"):
                    self.m.mkdir(folder)
                host = self.m.path(level)
                os.rename(host, str(host) + ".moved")  # the folder, as the clean left it, moved aside
                os.symlink(fonts, host)
                r = self.give_back(run + ":1")
                self.assertEqual(r.code, 10, r.stdout[-2000:])
                line = "ERROR: Not given back, a link stands on its way: %s (%s:1 stays kept)" % (level, run)
                self.assertIn(line, r.messages)
                self.assertEqual(sorted(p.name for p in fonts.iterdir()), ["arial.ttf"])
                self.assertTrue(q.bin(1).exists())
                os.unlink(host)
                shutil.rmtree(str(host) + ".moved")
                shutil.rmtree(self.m.path("E:\\a"), ignore_errors=True)

    def test_another_volume_at_the_letter_is_refused_naming_both_and_a_named_folder_takes_the_file(self):
        # A clean records the volume each file was kept from.
        harness.infect_stick(self.m)
        self.m.write("E:\\backup.lnk", harness.worm_shortcut("backup") + b"the user's own bytes")
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        kept = {e["path"].lower(): e for e in harness.quarantine(self.m)}["e:\\backup.lnk"]
        self.assertIsNotNone(kept["volume"])
        here, other = kept["volume"], kept["volume"] ^ 0x5A5A5A5A

        q = Quarantine(self.m, self.RUN)
        q.keep(1, "worm-folder-file", "E:\\docs\\report.docx", b"report", volume=other)
        q.keep(2, "worm-folder-file", "E:\\old\\notes.txt", b"old notes")
        q.keep(3, "worm-folder-file", "E:\\docs\\plan.docx", b"plan", volume=here)
        r = self.give_back(self.RUN + ":1")
        self.assertEqual(r.code, 10, r.stdout[-2000:])
        serial = lambda s: "%04X-%04X" % (s >> 16, s & 0xFFFF)
        line = ("ERROR: Not given back, E:\\ now holds another volume (serial %s, kept from %s): "
                "E:\\docs\\report.docx (%s:1 stays kept)" % (serial(here), serial(other), self.RUN))
        self.assertIn(line, r.messages)
        self.assertIn(line[len("ERROR: "):], r.stdout)
        self.assertFalse(self.m.path("E:\\docs").exists())
        # The volume it was kept from takes it back; so does any for an entry written before entries named theirs.
        for n, path, data in ((3, "E:\\docs\\plan.docx", b"plan"), (2, "E:\\old\\notes.txt", b"old notes")):
            r = self.give_back("%s:%d" % (self.RUN, n))
            self.assertEqual(r.code, 0, r.stdout[-2000:])
            self.assertEqual(self.m.path(path).read_bytes(), data)
        # Where the technician says the stick's folder is now.
        r = self.give_back(self.RUN + ":1:E:\\Moved\\docs")
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        self.assertIn("INFO: Given back: E:\\Moved\\docs\\report.docx (%s:1)" % self.RUN, r.messages)
        self.assertEqual(self.m.path("E:\\Moved\\docs\\report.docx").read_bytes(), b"report")
        self.assertFalse(q.bin(1).exists())


@unittest.skipIf(is_wine(), "Wine holds a folder against Windows processes only, not against a Linux one")
class GiveBackRaceTest(MachineTest):
    RUN = "20261216.154724.3120"
    FILES = 300

    def test_a_folder_swapped_for_a_link_while_files_come_back_takes_nothing_elsewhere(self):
        """The user (the worm) exchanges their Tools folder with a link to a system folder again and again while
        an administrator's give-back brings 300 files back into it."""
        tools = self.m.profile + "\\Tools"
        self.m.mkdir(tools)
        self.m.hand_to(65534)
        fonts = self.m.windir + "\\Fonts"
        self.m.write(fonts + "\\arial.ttf", b"font")
        os.chown(self.m.path(self.m.windir), 0, 0)
        q = Quarantine(self.m, self.RUN)
        data = {n: b"tool %d " % n * 50 for n in range(1, self.FILES + 1)}
        for n, bytes_ in data.items():
            q.keep(n, "script-host-copy", "%s\\tool%03d.exe" % (tools, n), bytes_)
        link = str(self.m.path(tools)) + ".swap"
        os.symlink(self.m.path(fonts), link)
        os.lchown(link, 65534, 65534)
        with harness.swapping(self.m.path(tools), link, 65534) as swaps:
            r = self.m.run("/f", "/giveback:%s:script-host-copy" % self.RUN)
        exchanges = swaps.exchanges
        self.assertGreater(exchanges, 0, "the folder was never swapped")
        self.assertIn(r.code, (0, 10), r.stdout[-2000:])

        self.assertEqual(sorted(p.name for p in self.m.path(fonts).iterdir()), ["arial.ttf"])
        folder = self.m.path(tools)
        self.assertFalse(folder.is_symlink())
        manifest = q.manifest.read_bytes()
        back = {p.name for p in folder.iterdir()}
        for n, bytes_ in data.items():
            name = "tool%03d.exe" % n
            returned = b"\r\nreturned\t%d\t" % n in manifest
            with self.subTest(entry=n):
                if returned:
                    self.assertEqual((folder / name).read_bytes(), bytes_)
                    self.assertFalse(q.bin(n).exists())
                else:
                    self.assertNotIn(name, back)
                    self.assertEqual(q.bin(n).read_bytes(), bytes_)
        self.assertEqual(back - {"tool%03d.exe" % n for n in data}, set())
        # Nothing of it anywhere else on the machine.
        strays = [os.path.join(d, f) for d, _, files in os.walk(self.m.tmp) for f in files
                  if (f.startswith("tool") or f.startswith("~DrovikCleaner.")) and Path(d) != folder]
        self.assertEqual(strays, [])


@unittest.skipIf(is_wine(), "kills and faults are injected through the Linux layer")
class GiveBackKilledTest(MachineTest):
    RUN = "20261216.154724.3120"

    def test_a_kill_at_any_call_leaves_no_half_file_and_the_next_run_finishes(self):
        """The run killed at each of its calls in turn, then run again: the original path holds nothing or the
        whole file, never part of it; the second run ends with the file back, its entry given back once, its
        kept bytes gone and no temporary file."""
        data = b"tools folder copy " * 5000
        target = "E:\\gone\\tools\\wscript.exe"
        killed_at = 0
        for n in range(1, 2000):
            with self.subTest(kill_at=n):
                self.m.close()
                self.m = harness.Machine(self.drives, self.removable)
                q = Quarantine(self.m, self.RUN)
                q.keep(1, "script-host-copy", target, data)
                r = self.m.run("/f", "/giveback:%s:1" % self.RUN, extra_env={"WINCOMPAT_KILL_AT": str(n)})
                path = self.m.path(target)
                if r.code == 0:
                    break  # the run ends before its nth call: every call has been a kill point
                self.assertEqual(r.code, -9, r.stdout[-2000:])
                killed_at = n
                if path.exists():
                    self.assertEqual(path.read_bytes(), data)
                r = self.m.run("/f", "/giveback:%s:1" % self.RUN)
                self.assertIn(r.code, (0, 2), r.stdout[-2000:])
                self.assertEqual(path.read_bytes(), data)
                self.assertEqual(sorted(p.name for p in path.parent.iterdir()), ["wscript.exe"])
                self.assertEqual(q.manifest.read_bytes().count(b"\r\nreturned\t1\t"), 1)
                self.assertFalse(q.bin(1).exists())
        self.assertGreater(killed_at, 20)
        self.assertEqual(r.code, 0)

    def test_a_quarantine_that_cannot_be_named_ends_with_ten(self):
        for args in (["/quarantine"], ["/giveback:%s:1" % self.RUN]):
            with self.subTest(args=args):
                r = self.m.run(*args, extra_env={"WINCOMPAT_FAULTS": "SHGetFolderPathW:1:2:persistent"})
                self.assertEqual(r.code, 10, r.stdout[-2000:])
                self.assertIn("ERROR: The quarantine folder cannot be named.", r.messages)


class GiveBackAfterCleanTest(MachineTest):
    """What a rule took from a user, given back after a real clean: a copy of the script host in the user's own
    tools folder, and the user's shortcut that carries the worm's texts and stands for nothing in .Trashes."""

    def test_the_clean_keeps_what_a_rule_took_and_gives_it_back_byte_for_byte(self):
        harness.infect_stick(self.m)
        copy = self.m.profile + "\\Tools\\wscript.exe"
        self.m.write(copy, harness.SCRIPT_HOST)
        self.m.write(self.m.profile + "\\Tools\\notes.txt", b"the user's notes")
        shortcut = harness.worm_shortcut("backup") + b"the user's own bytes"
        self.m.write("E:\\backup.lnk", shortcut)
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertFalse(self.m.path(copy).exists())
        self.assertFalse(self.m.path("E:\\backup.lnk").exists())
        kept = {e["path"].lower(): e for e in harness.quarantine(self.m)}
        taken = kept[copy.lower()], kept["e:\\backup.lnk"]
        self.assertEqual([e["kind"] for e in taken], ["script-host-copy", "worm-shortcut"])
        run = taken[0]["run"]

        r = self.m.run("/f", "/giveback:%s:%d" % (run, taken[0]["n"]))
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertEqual(self.m.path(copy).read_bytes(), harness.SCRIPT_HOST)
        # An unattended run declines, a forced one gives it back.
        which = "/giveback:%s:%d" % (run, taken[1]["n"])
        self.assertEqual(self.m.run("/s", which).code, 10)
        self.assertFalse(self.m.path("E:\\backup.lnk").exists())
        r = self.m.run("/f", which)
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertEqual(self.m.path("E:\\backup.lnk").read_bytes(), shortcut)
        left = {e["path"].lower() for e in harness.quarantine(self.m)}
        self.assertNotIn(copy.lower(), left)
        self.assertNotIn("e:\\backup.lnk", left)
        self.assertEqual(self.m.path(self.m.profile + "\\Tools\\notes.txt").read_bytes(), b"the user's notes")


class QuarantineOwnerTest(MachineTest):
    RUN = "20261216.154724.3120"

    def test_a_quarantine_another_user_made_is_neither_given_back_nor_listed(self):
        """Any local user may make C:\\ProgramData\\DrovikCleaner\\ before the first clean and plant a run in it."""
        q = Quarantine(self.m, self.RUN)
        q.keep(1, "worm-folder-file", "E:\\app\\helper.dll", b"planted library")
        os.chown(self.m.path("C:\\ProgramData\\DrovikCleaner"), 65534, 65534)
        # Wine shows a file of another uid as owned by Anonymous (S-1-5-7).
        owner = "S-1-5-7" if is_wine() else "S-1-5-21-0-0-0-65534"
        # Natively the run is root's, an administrator's; under Wine it counts as the user's own.
        rule = ("only a folder that Administrators, SYSTEM or the user running the cleaner own is trusted" if is_wine()
                else "an administrator's run trusts only a folder that Administrators or SYSTEM own")
        line = ("ERROR: Quarantine folder not trusted (owned by %s; %s), nothing read from it: "
                "C:\\ProgramData\\DrovikCleaner\\" % (owner, rule))
        for args in (["/f", "/giveback:%s:1" % self.RUN], ["/quarantine"]):
            with self.subTest(args=args):
                r = self.m.run(*args)
                self.assertEqual(r.code, 10, r.stdout[-2000:])
                self.assertIn(line, r.messages)
                self.assertIn(line[len("ERROR: "):], r.stdout)
                self.assertNotIn("helper.dll", r.stdout)
                self.assertFalse(self.m.path("E:\\app").exists())
                self.assertTrue(q.bin(1).exists())

    @unittest.skipIf(is_wine(), "an ordinary user's run goes through the Linux layer")
    def test_a_quarantine_of_the_user_running_the_cleaner_is_trusted(self):
        q = Quarantine(self.m, self.RUN)
        q.keep(1, "worm-folder-file", "E:\\app\\notes.txt", b"the user's notes")
        self.m.hand_to(65534)
        r = self.m.run("/f", "/giveback:%s:1" % self.RUN, as_user=65534)
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        self.assertEqual(self.m.path("E:\\app\\notes.txt").read_bytes(), b"the user's notes")


if __name__ == "__main__":
    unittest.main()
