"""Infected drives end to end: detection changes nothing, cleaning gives every item back, and the drive's odd cases."""

import shutil
import subprocess
import sys
import unittest

import harness
from harness import HIDDEN, READONLY, SYSTEM, MachineTest, is_wine
from test_run import SCAN, after, snapshot


class InfectedStickTest(MachineTest):
    def infect(self, nested=True):
        m = self.m
        m.mkdir("E:\\.Trashes", attributes=HIDDEN | SYSTEM)
        m.write("E:\\.Trashes\\Photos\\beach.jpg", b"beach photo bytes")
        m.write("E:\\.Trashes\\Photos\\2019\\snow.jpg", b"snow photo bytes")
        m.mkdir("E:\\.Trashes\\Photos", attributes=HIDDEN | READONLY)
        m.write("E:\\.Trashes\\plan.docx", b"the plan", attributes=HIDDEN)
        if nested:
            m.write("E:\\.Trashes\\work\\report.txt", b"the report")
        m.write("E:\\.Trashes\\123\\tmxbwq.js", b"// stand-in, does nothing")
        m.write("E:\\Photos.lnk", harness.worm_shortcut("Photos"))
        m.write("E:\\plan.docx.lnk", harness.worm_shortcut("plan.docx"))
        if nested:
            m.mkdir("E:\\work")
            m.write("E:\\work\\report.txt.lnk", harness.worm_shortcut("report.txt"))
        m.write("E:\\notes.txt", b"the user's own file, never touched")
        m.write("E:\\mine.lnk", harness.user_shortcut())

    def test_silent_detection_changes_nothing(self):
        self.infect()
        before = snapshot(self.m.drives["E"])
        r = self.m.run("/s")
        self.assertEqual(r.code, 10)
        tail = after(r.messages, SCAN)
        self.assertIn("INFO: Processing 'E:\\'...", tail)
        finding = [m for m in tail if m.startswith("INFO: Found malicious file: E:\\") or
                   m == "INFO: Malware's infectious file: E:\\.Trashes\\123\\tmxbwq.js"]
        self.assertEqual(len(finding), 1, tail)
        self.assertEqual(tail[-3:], ["INFO: JS/Drovik found", "INFO: Cleaning canceled by user", "End"])
        self.assertEqual(snapshot(self.m.drives["E"]), before)

    def test_clean_gives_every_item_back(self):
        self.infect(nested=False)
        r = self.m.run()
        self.assertEqual(r.code, 0, r.stdout)
        e = self.m.drives["E"]
        self.assertEqual((e / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")
        self.assertEqual((e / "Photos" / "2019" / "snow.jpg").read_bytes(), b"snow photo bytes")
        self.assertEqual((e / "plan.docx").read_bytes(), b"the plan")
        self.assertEqual((e / "notes.txt").read_bytes(), b"the user's own file, never touched")
        self.assertTrue((e / "mine.lnk").exists())
        self.assertEqual(sorted(p.name for p in e.rglob("*.lnk")), ["mine.lnk"])
        self.assertFalse((e / ".Trashes").exists())
        self.assertEqual((harness.dos_attributes(e / "Photos") or 0) & (HIDDEN | READONLY), 0)
        tail = after(r.messages, "INFO: JS/Drovik found")
        for lnk, hidden, target in (("E:\\Photos.lnk", "E:\\.Trashes\\Photos", "E:\\Photos"),
                                    ("E:\\plan.docx.lnk", "E:\\.Trashes\\plan.docx", "E:\\plan.docx")):
            i = tail.index("INFO: Processing file: '%s'" % lnk)
            self.assertEqual(tail[i + 1], "INFO: Cleaning: '%s' with the: '%s'" % (hidden, target))
        drive = tail[tail.index("INFO: Drovik's script directory cleaned."):]
        self.assertEqual(drive[:3], ["INFO: Drovik's script directory cleaned.",
                                     "INFO: Directory removed: 'E:\\.Trashes'",
                                     "INFO: Drive disinfected successfully: E:\\"])
        self.assertNotIn("ERROR: KWTC02", tail)

    @unittest.skipIf(is_wine(), "the reported Windows version is chosen through the Linux layer")
    def test_on_windows_2000_the_stick_is_found_through_its_drive_letter(self):
        self.infect(nested=False)
        windows2000 = {"WINCOMPAT_VERSION": "5.0.2195.1"}
        r = self.m.run("/s", extra_env=windows2000)
        self.assertTrue([m for m in r.messages if m.startswith("INFO: OS: 5.0.2195")], r.messages)
        self.assertEqual(r.code, 10, r.stdout)
        r = self.m.run(extra_env=windows2000)
        self.assertEqual(r.code, 0, r.stdout)
        self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertEqual((self.m.drives["E"] / "plan.docx").read_bytes(), b"the plan")
        self.assertFalse((self.m.drives["E"] / ".Trashes").exists())

    def test_items_of_subfolders_come_back_and_their_emptied_folders_go(self):
        self.infect(nested=True)
        r = self.m.run()
        self.assertEqual(r.code, 0, r.stdout)
        e = self.m.drives["E"]
        self.assertEqual((e / "work" / "report.txt").read_bytes(), b"the report")
        self.assertFalse((e / "work" / "report.txt.lnk").exists())
        i = r.messages.index("INFO: Processing file: 'E:\\work\\report.txt.lnk'")
        self.assertEqual(r.messages[i + 1],
                         "INFO: Cleaning: 'E:\\.Trashes\\work\\report.txt' with the: 'E:\\work\\report.txt'")
        # The folder the worm made for it in .Trashes is left empty: it goes, and .Trashes after it.
        self.assertFalse((e / ".Trashes").exists())
        self.assertLess(r.messages.index("INFO: Directory removed: 'E:\\.Trashes\\work'"),
                        r.messages.index("INFO: Directory removed: 'E:\\.Trashes'"))
        self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)

    def test_existing_target_is_never_overwritten(self):
        self.infect()
        self.m.write("E:\\plan.docx", b"a newer plan the user made meanwhile")
        r = self.m.run()
        e = self.m.drives["E"]
        self.assertEqual((e / "plan.docx").read_bytes(), b"a newer plan the user made meanwhile")
        self.assertEqual((e / ".Trashes" / "plan.docx").read_bytes(), b"the plan")
        self.assertTrue((e / "plan.docx.lnk").exists())
        self.assertEqual(r.code, 10)
        self.assertIn("ERROR: KWTDBF02: a='E:\\.Trashes\\plan.docx', b='E:\\plan.docx'", r.messages)
        self.assertIn("WARNING: Trashes directory not empty. Most likely the user had got such dir before infection",
                      r.messages)
        self.assertEqual((harness.dos_attributes(e / ".Trashes") or 0) & (HIDDEN | READONLY), 0)
        # The log agrees with the verdict: the drive is not called disinfected.
        self.assertNotIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertIn("WARNING: Drive not fully disinfected: E:\\ (a user's item stays hidden in .Trashes)",
                      r.messages)


class DriveEdgeTest(MachineTest):
    def test_empty_trashes(self):
        self.m.mkdir("E:\\.Trashes", attributes=HIDDEN | SYSTEM)
        r = self.m.run()
        self.assertEqual(r.code, 2)
        self.assertIn("ERROR: KWTPDC02: E:\\.Trashes", after(r.messages, SCAN))
        self.assertTrue(self.m.path("E:\\.Trashes").is_dir())
        r = self.m.run("/f")
        self.assertEqual(r.code, 0)
        tail = after(r.messages, "INFO: JS/Drovik forced clean")
        self.assertIn("INFO: Directory removed: 'E:\\.Trashes'", tail)
        self.assertIn("INFO: Drive disinfected successfully: E:\\", tail)
        self.assertFalse(self.m.path("E:\\.Trashes").exists())

    def test_infection_after_a_clean_first_subdirectory_is_found(self):
        self.m.write("E:\\System Volume Information\\IndexerVolumeGuid", b"{guid}")
        self.m.write("E:\\Aaa\\deep\\file.txt", b"nothing of the worm")
        self.m.mkdir("E:\\.Trashes", attributes=HIDDEN | SYSTEM)
        self.m.write("E:\\.Trashes\\doc.txt", b"doc")
        self.m.write("E:\\zzz\\doc.txt.lnk", harness.worm_shortcut("doc.txt"))
        r = self.m.run("/s")
        self.assertEqual(r.code, 10)
        self.assertIn("INFO: Found malicious file: E:\\zzz\\doc.txt.lnk", r.messages)

    def test_trashes_link_leading_off_the_drive_is_left_alone(self):
        outside = self.m.tmp / "outside"
        outside.mkdir()
        (outside / "precious.txt").write_bytes(b"not on the stick")
        (self.m.drives["E"] / ".Trashes").symlink_to(outside, target_is_directory=True)
        self.m.write("E:\\precious.txt.lnk", harness.worm_shortcut("precious.txt"))
        r = self.m.run("/f")
        self.assertEqual((outside / "precious.txt").read_bytes(), b"not on the stick")
        self.assertFalse((self.m.drives["E"] / "precious.txt").exists())
        self.assertTrue((self.m.drives["E"] / ".Trashes").is_symlink())
        self.assertNotIn("INFO: Drive disinfected successfully: E:\\", r.messages)


class UnlistedVolumesTest(MachineTest):
    """A detection that cannot list the machine's volumes has not looked at its drives: a worm on the stick may be
    there, and the run never says it is not."""

    def test_a_detection_without_the_volume_list_is_no_not_found(self):
        harness.infect_stick(self.m)
        if is_wine():
            # Wine's volume service left out: its volume list cannot be read, as in a session where it is not up.
            cases = [("no volume service", {"WINEDLLOVERRIDES": "mscoree,mshtml,mountmgr.sys="},
                      "ERROR: KWTSRD01: err: ")]
        else:
            cases = [("volume list refused", {"WINCOMPAT_FAULTS": "FindFirstVolumeW:1:5"},
                      "ERROR: KWTSRD01: err: 00000005"),
                     ("volume list cut short before the stick", {"WINCOMPAT_FAULTS": "FindNextVolumeW:1:31"},
                      "ERROR: KWTSRD04: 0000001F")]
        e = self.m.drives["E"]
        before = snapshot(e)
        for what, env, line in cases:
            with self.subTest(what):
                for args, said in ((["/s"], "INFO: Detection failed"), (["/n"], None)):
                    if is_wine():
                        # A session of an earlier run may still be up, with its volume service: each run starts one.
                        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=harness.wine_env(), check=False,
                                       timeout=120)
                    try:
                        r = self.m.run(*args, extra_env=env)
                    finally:
                        if is_wine():
                            # Nor may a later test join this session, which has no volume service.
                            subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=harness.wine_env(), check=False,
                                           timeout=120)
                    self.assertEqual(r.code, 10, r.messages)
                    self.assertTrue([m for m in after(r.messages, SCAN) if m.startswith(line)], r.messages)
                    self.assertNotIn("INFO: JS/Drovik not found", r.messages)
                    if said:
                        self.assertIn(said, r.messages)
                self.assertEqual(snapshot(e), before)


class ShellWrittenShortcutsTest(MachineTest):
    """Shortcuts as the shell-link API writes them: the worm's for items whose names run from 1 to 200 characters
    (files and folders, with and without a working directory, icon path in upper case) and the user's own, which
    carry some of the same texts."""

    def setUp(self):
        super().setUp()
        self.links = harness.shell_link_fixtures()
        self.worm = [(n, k, i, b) for n, k, i, b in self.links if k != "user"]
        self.user = [(n, k, i, b) for n, k, i, b in self.links if k == "user"]
        self.assertEqual((len(self.worm), len(self.user)), (16, 3))

    def place(self, links, script=True):
        m = self.m
        m.mkdir("E:\\.Trashes", attributes=HIDDEN | SYSTEM)
        if script:
            m.write("E:\\.Trashes\\123\\tmxbwq.js", b"// stand-in, does nothing")
        for _, kind, item, data in links:
            if kind == "folder":
                m.write("E:\\.Trashes\\%s\\inside.txt" % item, item.encode())
                m.mkdir("E:\\.Trashes\\" + item, attributes=HIDDEN)
            else:
                # A user's shortcut gets an item of the user's own by its name in .Trashes, which must stay.
                m.write("E:\\.Trashes\\" + item, item.encode(), attributes=HIDDEN)
            if data is not None:
                m.write("E:\\%s.lnk" % item, data)

    @unittest.skipIf(harness.FLAVOUR == "wine32",
                     "open fault: in a whole ctest run of the wine32 flavour one fixture (a 40-character item) is "
                     "at times not found (exit 2); alone, or after test_deployment only, it passes; cause not found yet")
    def test_each_worm_shortcut_is_found_alone(self):
        e = self.m.drives["E"]
        for name, _, item, _ in self.worm:
            with self.subTest(fixture=name):
                for entry in e.iterdir():
                    shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
                # Each run's own log, or none: a run that never started shows no earlier run's.
                for log in self.m.work.glob("*.log"):
                    log.unlink()
                self.place([link for link in self.worm if link[0] == name], script=False)
                before = snapshot(e)
                r = self.m.run("/s")
                self.assertEqual(r.code, 10, "\n".join([r.stdout, r.stderr] + (r.messages if r.log_path else [])))
                self.assertIn("INFO: Found malicious file: E:\\%s.lnk" % item, r.messages)
                self.assertEqual(snapshot(e), before)

    def test_list_then_clean_restores_every_item_and_keeps_the_users_shortcuts(self):
        self.place(self.worm + self.user)
        e = self.m.drives["E"]
        before = snapshot(e)
        r = self.m.run("/n")
        self.assertEqual(r.code, 10, r.stdout)
        listed = [m[len("INFO: "):] for m in r.messages if "to delete: E:" in m or "to restore:" in m]
        expected = []
        for _, _, item, _ in self.worm:
            expected += ["Shortcut to delete: E:\\%s.lnk" % item,
                         "Item to restore: 'E:\\.Trashes\\%s' to 'E:\\%s'" % (item, item)]
        self.assertEqual(sorted(listed), sorted(expected + ["Script directory to delete: E:\\.Trashes\\123\\"]))
        self.assertEqual(snapshot(e), before)

        r = self.m.run()
        self.assertEqual(r.code, 0, r.stdout)
        for name, kind, item, _ in self.worm:
            restored = e / item / "inside.txt" if kind == "folder" else e / item
            self.assertEqual(restored.read_bytes(), item.encode(), name)
            self.assertFalse((e / (item + ".lnk")).exists(), name)
        for name, _, item, data in self.user:
            self.assertEqual((e / (item + ".lnk")).read_bytes(), data, name)
            self.assertEqual((e / ".Trashes" / item).read_bytes(), item.encode(), name)
        self.assertEqual(sorted(p.name for p in (e / ".Trashes").iterdir()), sorted(i for _, _, i, _ in self.user))
        self.assertNotIn("INFO: Processing file: 'E:\\Command prompt.lnk'", r.messages)
        self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)

    @unittest.skipUnless(is_wine(), "the shell-link API that writes the links is Wine's")
    def test_links_the_shell_writes_now_are_judged_alike(self):
        # The checked-in bytes could drift from what the API writes today: write some afresh in this prefix.
        sys.path.insert(0, str(harness.SHELL_LINKS))
        import make_fixtures
        chosen = ("worm-200-folder-upper.lnk", "worm-090-file.lnk", "user-script-in-trashes.lnk", "user-cmd.lnk")
        cases = [c for c in make_fixtures.cases() if c["fixture"] in chosen]
        self.place([(c["fixture"], c["kind"], c["item"], None) for c in cases])
        e = self.m.drives["E"]
        (e / "make.vbs").write_text(make_fixtures.script([("E:\\%s.lnk" % c["item"], c) for c in cases]),
                                    encoding="ascii")
        # Wine's cscript does nothing beside the machine's stand-in script host: the prefix's own are back meanwhile,
        # System32's and, in a WoW64 prefix, SysWOW64's, where a 32-bit cscript finds it.
        hosts = [self.m.windir + "\\%s\\wscript.exe" % folder for folder in ("system32", "syswow64")]
        stand_ins = {host: self.m.path(host).read_bytes() for host in hosts
                     if self.m.original_bytes(host) is not None and self.m.path(host).is_file()}
        for host in stand_ins:
            self.m.path(host).write_bytes(self.m.original_bytes(host))
        try:
            subprocess.run([harness.WINE, "cscript", "//nologo", "E:\\make.vbs"], env=harness.wine_env(),
                           cwd=str(self.m.work), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                           check=True)
        finally:
            for host, stand_in in stand_ins.items():
                self.m.path(host).write_bytes(stand_in)
        (e / "make.vbs").unlink()
        for c in cases:
            self.assertGreater((e / (c["item"] + ".lnk")).stat().st_size, 400, c["fixture"])
        r = self.m.run("/n")
        listed = sorted(m for m in r.messages if m.startswith("INFO: Shortcut to delete: "))
        self.assertEqual(listed, sorted("INFO: Shortcut to delete: E:\\%s.lnk" % c["item"]
                                        for c in cases if c["kind"] != "user"))

    def test_users_shortcuts_alone_are_no_infection(self):
        self.place(self.user, script=False)
        e = self.m.drives["E"]
        before = snapshot(e)
        r = self.m.run("/s")
        self.assertEqual(r.code, 2, r.stdout)
        self.assertIn("ERROR: KWTPDC02: E:\\.Trashes", r.messages)
        r = self.m.run("/n")
        self.assertFalse([m for m in r.messages if "Shortcut to delete" in m or "Item to restore" in m], r.messages)
        self.assertEqual(snapshot(e), before)


@unittest.skipIf(is_wine(), "a stick pulled at a chosen call needs the Linux layer")
class PulledStickTest(MachineTest):
    """A stick of 1,000 shortcuts pulled out during the run's own sweep (no /watch): once a call finds it gone,
    nothing more is tried on it and the log names it once, in one WARNING; nothing of the user's is lost, and the
    run does not call it clean."""

    def big_stick(self, worm=True):
        m = self.m
        m.mkdir("E:\\.Trashes", attributes=HIDDEN | SYSTEM)
        m.write("E:\\.Trashes\\123\\abcdef.js", b"// stand-in, does nothing")
        for i in range(1000):
            m.write("E:\\.Trashes\\doc%04d.txt" % i, b"the user's file %d" % i)
            m.write("E:\\doc%04d.txt.lnk" % i,
                    harness.worm_shortcut("doc%04d.txt" % i) if worm else harness.user_shortcut())

    def pulled_run(self, args, pull, worm=True):
        self.big_stick(worm)
        stick = self.m.drives["E"]
        before = snapshot(stick)
        r = self.m.run(*args, "/norestart", extra_env={"WINCOMPAT_PULL_AFTER": pull})
        # KWTC03: the PC's own Startup step, which finds no entry on this machine.
        said = [x for x in after(r.messages, SCAN) if x.startswith(("WARNING: ", "ERROR: ")) and x != "ERROR: KWTC03"]
        summary = [x for x in r.messages if x.startswith("INFO: Summary: ")]
        return r, said, summary[0] if summary else "", before, stick.with_name(stick.name + ".pulled")

    def test_pulled_mid_clean_leaves_one_warning_and_loses_nothing(self):
        r, said, summary, _, pulled = self.pulled_run(["/f"], "ZwSetInformationFile:10:E")
        self.assertEqual(r.code, 10, r.stdout)
        # The ten shortcuts are kept in the quarantine's batch, durably, and not yet deleted when the stick goes
        # (the tenth from the bytes the walk read through its handle before the stick left): the next run deletes
        # them without a second copy.
        self.assertEqual(said, ["WARNING: Drive removed while being cleaned: E:\\ (10 items restored, "
                                "0 shortcuts and 0 scripts removed before it left; nothing is lost: plug it in "
                                "again and run the cleaner again)"])
        kept = harness.quarantine(self.m)
        self.assertEqual(len(kept), 10, kept)
        self.assertTrue(all(e["bin_sha1"] == e["sha1"] and e["kind"] == "worm-shortcut" for e in kept), kept)
        # The tenth restore is the last call that found the drive (its shortcut stays): none after it is tried.
        self.assertEqual(len([x for x in r.messages if x.startswith("INFO: Processing file: ")]), 10)
        self.assertNotIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertIn("verdict=still_present exit=10 ", summary)
        # Nothing lost: every file of the user's is back or still hidden, whole.
        files = {p.name: p.read_bytes() for p in pulled.rglob("doc*.txt")}
        self.assertEqual(files, {"doc%04d.txt" % i: b"the user's file %d" % i for i in range(1000)})

    def test_pulled_while_checked_or_listed_is_named_once_and_never_found_clean(self):
        # Detection reads the user's 1,000 shortcuts before it comes to the script; the listing names each of the
        # worm's shortcuts it reads. Pulled while checked, the stick is not there for the clean: not cleaned.
        # KWTC02 is the PC's drive step that cleaned no drive, as on a PC without a stick: it names none.
        rows = [
            (["/s"], False, "Drive removed while being checked: E:\\", [],
             "INFO: Summary: verdict=detection_failed exit=10"),
            (["/f"], False, "Drive removed while being checked: E:\\", ["ERROR: KWTC02"],
             "INFO: Summary: verdict=still_present exit=10 drives=0 "),
            (["/n"], True, "Drive removed while being listed: E:\\", [], "INFO: Summary: verdict=listed exit=10"),
        ]
        for i, (args, worm, warning, also, verdict) in enumerate(rows):
            if i:
                self.tearDown()
                self.setUp()
            with self.subTest(args=args):
                r, said, summary, before, pulled = self.pulled_run(args, "ReadFile:500:E", worm)
                self.assertEqual(r.code, 10, r.stdout)
                self.assertEqual(said, ["WARNING: " + warning + " (nothing was changed on it; plug it in again and "
                                        "run the cleaner again)"] + also)
                self.assertTrue(summary.startswith(verdict), summary)
                self.assertLess(len([x for x in r.messages if x.startswith("INFO: Shortcut to delete: ")]), 500)
                self.assertEqual(snapshot(pulled), before)


@unittest.skipIf(is_wine(), "volumes without a drive letter are declared through the Linux layer")
class LetterlessVolumeTest(MachineTest):
    def test_volume_without_letter_before_the_stick_is_skipped(self):
        self.m.add_letterless_volume()
        self.m.mkdir("E:\\.Trashes", attributes=HIDDEN | SYSTEM)
        self.m.write("E:\\.Trashes\\a.txt", b"a")
        self.m.write("E:\\a.txt.lnk", harness.worm_shortcut("a.txt"))
        r = self.m.run()
        self.assertEqual(r.code, 0)
        self.assertIn("ERROR: KWTSRD03c", r.messages)
        self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertEqual((self.m.drives["E"] / "a.txt").read_bytes(), b"a")


if __name__ == "__main__":
    unittest.main()
