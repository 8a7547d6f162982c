"""Whole runs of the real program on synthetic machines, with output redirected (boxes answer yes)."""

import os
import pty
import select
import subprocess
import time
import unittest

import harness
from harness import MachineTest, is_wine

SCAN = "INFO: Scanning for system infection..."
RULE = "-" * 80


def after(messages, line):
    """The lines after the first occurrence of `line`."""
    return messages[messages.index(line) + 1:]


class RunStartTest(MachineTest):
    def test_log_starts_with_banner_report_and_checksum(self):
        r = self.m.run()
        msgs = r.messages
        self.assertEqual(msgs[0], "Begin")
        banner = msgs[1:11]
        self.assertEqual(banner[0], "")
        self.assertTrue(all(set(row[:43]) <= set(" .:ILVO") for row in banner[1:]), banner)
        self.assertIn("JS/Drovik", banner[3])
        self.assertIn("Version: 1.0.0.0", banner[4])
        self.assertIn("Built: ", banner[5])
        self.assertEqual(msgs[11:14], ["", RULE, ""])
        self.assertTrue(msgs[14].startswith("INFO: OS: "), msgs[14])
        self.assertTrue(msgs[15].startswith("INFO: Product Type: "), msgs[15])
        self.assertEqual(msgs[16], "INFO: WoW64: %s" % harness.WOW64)
        self.assertTrue(msgs[17].startswith("INFO: Machine guid: "), msgs[17])
        self.assertEqual(msgs[18], "")
        digest = [m for m in msgs if m.startswith("INFO: Checksum2: ")]
        self.assertEqual(len(digest), 1, msgs)
        self.assertRegex(digest[0], r"^INFO: Checksum2: [0-9a-f]{40}$")
        self.assertEqual(msgs[-1], "End")

    def test_clean_machine(self):
        r = self.m.run()
        self.assertEqual(r.code, 2, r.stdout)
        msgs = r.messages
        tail = after(msgs, SCAN)
        self.assertEqual(tail[:2], [RULE, ""])
        self.assertIn("INFO: Processing 'E:\\'...", tail)
        self.assertEqual(tail[-2:], ["INFO: JS/Drovik not found", "End"])
        self.assertIn("Threat Not Found\nYou don't have JS/Drovik in your system. [YES]\n", r.stdout)

    def test_usage_request_ends_before_the_lock_and_the_scan(self):
        r = self.m.run("/s", "/?")
        self.assertEqual(r.code, 1)
        msgs = r.messages
        self.assertNotIn(SCAN, msgs)
        start = msgs.index("WARNING: SilentMode Enabled")
        self.assertEqual(msgs[start - 1], RULE)
        self.assertEqual(msgs[start + 1:start + 3], [RULE, ""])
        usage = msgs[start + 3:-1]
        exe = "DrovikCleaner.exe" if is_wine() else "DrovikCleaner"
        self.assertEqual(usage, ["", "Usage:", exe + " [options] <filename(s) or directory name(s)>", "",
                                 "Options:", "  /s - Silent mode.", "  /f - Forced clean.", "  /d - Debug mode.",
                                 "  /n - Only list files for cleaning (don't clean).",
                                 "  /log:<folder> - Write the run log in this folder, named with the computer's name.",
                                 "  /norestart - Never restart; exit with 3010 when a restart is needed.",
                                 "  /watch - After the run, clean every drive plugged in, until Esc or q is pressed.",
                                 "  /quarantine - List the quarantine: each run, each entry and its state (nothing is "
                                 "cleaned).",
                                 "  /giveback:<run>:<n> - Give back entry n of that run of the quarantine (nothing is "
                                 "cleaned).",
                                 "  /giveback:<run>:<n>:<folder> - Give it back into this folder instead of where it was.",
                                 "  /giveback:<run>:<kind> - Give back every kept entry of that kind in that run: "
                                 "worm-shortcut,",
                                 "      worm-script, script-host-copy, worm-folder-file or startup-entry.",
                                 "  /h or /? - Show usage.",
                                 "", ""])

    def test_windows_option_names_a_windows_that_is_not_running(self):
        if is_wine():
            # The Windows program checks the folder and cleans no Windows that is not running itself.
            r = self.m.run("/windows:E:\\", "/f")
            self.assertEqual(r.code, 1, r.stdout[-2000:])
            self.assertNotIn(SCAN, r.messages)
            self.assertIn("ERROR: Not a Windows that can be cleaned: E:\\: no Windows\\System32\\config\\SOFTWARE "
                          "there (nothing was done).", r.messages)
            return
        # The Linux front checks the folder before any run log is made.
        r = self.m.run("/windows:" + str(self.m.tmp / "nowhere"), "/f")
        self.assertEqual((r.code, r.log_path), (1, None), r.stderr)
        self.assertIn("nowhere: no such folder (nothing was done)", r.stderr)

    def test_forced_clean_of_a_clean_machine(self):
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, r.stdout)
        tail = after(r.messages, SCAN)
        self.assertIn("INFO: JS/Drovik forced clean", tail)
        clean = after(tail, "INFO: JS/Drovik forced clean")
        self.assertEqual(clean[0], "INFO: No sign of malicious user profile directory.")
        self.assertIn("ERROR: KWTC02", clean)
        self.assertEqual(clean[-3:], ["ERROR: KWTC03", "INFO: Cleaning status: 0", "End"])
        self.assertNotIn("[YES]", r.stdout)  # forced: no box is shown

    def test_an_installers_quiet_switches_are_free_names_and_the_clean_runs(self):
        """/quiet, -q (msiexec's habit), /g and /qx only start like the quarantine's words: no effect."""
        harness.infect_stick(self.m)
        r = self.m.run("/f", "/quiet", "-q", "/g", "/qx")
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        self.assertIn(SCAN, r.messages)
        self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertFalse(self.m.path("E:\\.Trashes").exists())
        self.assertEqual(self.m.path("E:\\plan.docx").read_bytes(), b"the plan")
        self.assertFalse([m for m in r.messages if m.startswith("INFO: Quarantine run ")])


class StartupEntryTest(MachineTest):
    def test_entries_in_folders_one_and_three(self):
        folders = self.m.startup_folders()
        first = folders[0] + "Windows Explorer.lnk"
        third = folders[2] + "Windows Explorer.lnk"
        self.m.write(first, harness.worm_shortcut("explorer"))
        self.m.write(third, harness.worm_shortcut("explorer"))
        self.m.mkdir(folders[1] + "Windows Explorer.lnk")  # a directory of that name is not an entry
        r = self.m.run()
        self.assertEqual(r.code, 0, r.stdout)
        tail = after(r.messages, SCAN)
        self.assertEqual(tail[2], "INFO: Found fake Windows Explorer startup entry: " + first)
        self.assertEqual(tail[3], "INFO: JS/Drovik found")
        deleted = [m for m in tail if "startup entry deleted" in m]
        self.assertEqual(deleted, ["INFO: Fake Windows Explorer startup entry deleted: " + first,
                                   "INFO: Fake Windows Explorer startup entry deleted: " + third])
        self.assertIn("ERROR: KWTC02", tail)
        self.assertNotIn("ERROR: KWTC03", tail)
        self.assertFalse(self.m.path(first).exists())
        self.assertFalse(self.m.path(third).exists())
        self.assertTrue(self.m.path(folders[1] + "Windows Explorer.lnk").is_dir())
        self.assertIn("JS/Drovik found in your system.\nDo you want to remove it ? [YES]\n", r.stdout)
        self.assertIn("Threat Removed\n", r.stdout)

    def test_entry_that_cannot_be_deleted(self):
        folder = self.m.startup_folders()[0]
        entry = folder + "Windows Explorer.lnk"
        self.m.write(entry, harness.worm_shortcut("explorer"), attributes=harness.READONLY)
        try:
            r = self.m.run()
        finally:
            harness.set_dos_attributes(self.m.path(entry), 0)
        tail = after(r.messages, SCAN)
        self.assertIn("INFO: KWTCODEFL01: " + entry, tail)
        self.assertIn("ERROR: KWTC03", tail)
        self.assertTrue(self.m.path(entry).exists())

    def test_the_systems_own_explorer_shortcut_is_the_users(self):
        """A shortcut to explorer.exe from the Windows folder, dragged into Startup, is not the worm's."""
        entry = self.m.startup_folders()[2] + "Windows Explorer.lnk"
        target = self.m.windir + "\\explorer.exe"
        data = (harness.LNK_HEADER + bytes(56) + target.encode("ascii") + b"\0" +
                ("..\\..\\..\\..\\..\\Windows\\explorer.exe").encode("utf-16-le") + b"\0\0")
        self.m.write(entry, data)
        listed = self.m.run("/n")
        self.assertIn("INFO: Startup entry kept, not the worm's: " + entry, listed.messages)
        self.assertEqual(listed.code, 2, listed.messages)
        r = self.m.run("/f")
        self.assertIn("INFO: Startup entry is the user's, kept: " + entry, r.messages)
        self.assertEqual(self.m.path(entry).read_bytes(), data)
        self.assertEqual(r.code, 0, r.messages)
        self.assertIn("INFO: Cleaning status: 0", r.messages)
        self.assertEqual(self.m.run().code, 2)


class ProfileCopyTest(MachineTest):
    def test_worm_folder_with_its_copy_and_script_goes_whole(self):
        self.m.write(self.m.profile + "\\x\\host.exe", harness.SCRIPT_HOST)
        self.m.write(self.m.profile + "\\x\\a1b2.js", b"// the worm's script")
        r = self.m.run()
        self.assertEqual(r.code, 0, r.stdout)
        tail = after(r.messages, SCAN)
        self.assertIn("INFO: Indicator of compromise has been found: " + self.m.profile + "\\x\\host.exe", tail)
        self.assertIn("INFO: Malicious directories had been cleaned.", tail)
        self.assertFalse(self.m.path(self.m.profile + "\\x").exists())

    def test_users_folder_keeps_the_document_and_loses_the_copy(self):
        folder = self.m.profile + "\\My Papers"
        self.m.write(folder + "\\wscript.exe", harness.SCRIPT_HOST)
        self.m.write(folder + "\\thesis.docx", b"the user's thesis")
        listed = self.m.run("/n")
        self.assertIn("INFO: Script host copy to delete: " + folder + "\\wscript.exe", listed.messages)
        self.assertIn("INFO: Folder kept: " + folder + "\\", listed.messages)
        self.assertNotIn("INFO: Directory to delete: " + folder + "\\", listed.messages)
        r = self.m.run()
        self.assertEqual(r.code, 0, r.messages)
        self.assertIn("WARNING: Folder kept, it holds other files: " + folder + "\\", r.messages)
        self.assertFalse(self.m.path(folder + "\\wscript.exe").exists())
        self.assertEqual(self.m.path(folder + "\\thesis.docx").read_bytes(), b"the user's thesis")
        self.assertEqual(self.m.run().code, 2)

    def test_copies_in_documents_go_however_the_worm_marked_them(self):
        """Two copies, one read-only, hidden and system: both go in one run, with no restart."""
        docs = self.m.profile + "\\Documents"
        self.m.write(docs + "\\letter.txt", b"the user's letter")
        self.m.write(docs + "\\a.exe", harness.SCRIPT_HOST,
                     attributes=harness.READONLY | harness.HIDDEN | harness.SYSTEM)
        self.m.write(docs + "\\b.exe", harness.SCRIPT_HOST)
        r = self.m.run("/f", extra_env={"WINCOMPAT_RESTART_RECORD": str(self.m.tmp / "restart.txt")})
        self.assertEqual(r.code, 0, r.messages)
        self.assertIn("INFO: Cleaning status: 0", r.messages)
        self.assertFalse([x for x in r.messages if "Marked for deletion" in x], r.messages)
        self.assertFalse(self.m.path(docs + "\\a.exe").exists())
        self.assertFalse(self.m.path(docs + "\\b.exe").exists())
        self.assertEqual(self.m.path(docs + "\\letter.txt").read_bytes(), b"the user's letter")

    def test_copies_at_depth_zero_and_two_are_not_found(self):
        self.m.write(self.m.profile + "\\host.exe", harness.SCRIPT_HOST)
        self.m.write(self.m.profile + "\\x\\y\\host.exe", harness.SCRIPT_HOST)
        r = self.m.run()
        self.assertEqual(r.code, 2, r.stdout)
        self.assertTrue(self.m.path(self.m.profile + "\\x\\y\\host.exe").exists())


class SecondInstanceTest(MachineTest):
    """Two real processes: the first waits at the removal question in a terminal, the second starts meanwhile."""

    def test_second_instance_ends_with_six_before_the_scan(self):
        folder = self.m.startup_folders()[0]
        self.m.write(folder + "Windows Explorer.lnk", harness.worm_shortcut("explorer"))
        first_dir = self.m.tmp / "first"
        first_dir.mkdir()
        master, slave = pty.openpty()
        command = ([harness.WINE, str(harness.EXE)] if is_wine() else [str(harness.EXE)])
        first = subprocess.Popen(command, cwd=str(first_dir), env=self.m.env(), stdin=slave, stdout=slave,
                                 stderr=subprocess.DEVNULL, close_fds=True)
        os.close(slave)
        try:
            seen = b""
            deadline = time.time() + 120
            while b"Yes / No" not in seen and time.time() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    try:
                        seen += os.read(master, 65536)
                    except OSError:
                        break
            self.assertIn(b"Yes / No", seen, "the first instance never asked")
            r = self.m.run()
            self.assertEqual(r.code, 6)
            self.assertNotIn(SCAN, r.messages)
            self.assertIn("Another Instance Running\nAnother instance of the cleaner is already running. [YES]\n",
                          r.stdout)
            # Answer no, then acknowledge "Threat Still Present", draining the terminal meanwhile. A key that
            # arrives before the program flushes its input is discarded, as it should be: so keys are repeated.
            deadline = time.time() + 120
            while first.poll() is None and time.time() < deadline:
                os.write(master, b"x" if b"Press Any Key" in seen else b"n")
                ready, _, _ = select.select([master], [], [], 0.5)
                if ready:
                    try:
                        seen += os.read(master, 65536)
                    except OSError:
                        break
            self.assertEqual(first.wait(timeout=30), 10)
        finally:
            if first.poll() is None:
                first.kill()
            os.close(master)


if __name__ == "__main__":
    unittest.main()


@unittest.skipIf(is_wine(), "the version answer is chosen through the Linux layer")
class UnsupportedWindowsTest(MachineTest):
    def test_unsupported_version_ends_after_the_report(self):
        for version in ("6.3.9600.1", "10.0.19045.1", "4.0.1381.1"):
            with self.subTest(version=version):
                for old in self.m.work.iterdir():
                    old.unlink()
                r = self.m.run("/?", extra_env={"WINCOMPAT_VERSION": version})
                self.assertEqual(r.code, 8)
                msgs = r.messages
                major, minor, build = version.split(".")[:3]
                self.assertEqual(msgs[14], "INFO: OS: %s.%s.%s SP0" % (major, minor, build))
                self.assertEqual(msgs[-2:], ["ERROR: Sorry but this Windows version is not supported!", "End"])
                self.assertNotIn("Usage:", msgs)
                self.assertIn("Sorry but this Windows version is not supported!", r.stdout)

    def test_unreadable_version_ends_with_eight_and_no_output(self):
        r = self.m.run(extra_env={"WINCOMPAT_FAULTS": "GetVersionExW:1:5"})
        self.assertEqual(r.code, 8)
        self.assertEqual(r.messages, ["Begin", "End"])
        self.assertEqual(r.stdout, "")


def snapshot(root):
    """Every entry below `root`: kind, content and DOS attributes."""
    state = {}
    for path in sorted(root.rglob("*")):
        rel = str(path.relative_to(root))
        if path.is_symlink():
            state[rel] = ("link", os.readlink(path))
        elif path.is_dir():
            state[rel] = ("dir", harness.dos_attributes(path))
        else:
            state[rel] = ("file", path.read_bytes(), harness.dos_attributes(path))
    return state


class ListOnlyTest(MachineTest):
    def infect(self):
        m = self.m
        self.entry = m.startup_folders()[2] + "Windows Explorer.lnk"
        m.write(self.entry, harness.worm_shortcut("explorer"))
        m.write(m.profile + "\\x\\host.exe", harness.SCRIPT_HOST)
        m.mkdir("E:\\.Trashes", attributes=harness.HIDDEN | harness.SYSTEM)
        m.write("E:\\.Trashes\\Photos\\a.jpg", b"photo")
        m.write("E:\\.Trashes\\123\\abcdef.js", b"// stand-in")
        m.write("E:\\Photos.lnk", harness.worm_shortcut("Photos"))
        m.write("E:\\Gone.lnk", harness.worm_shortcut("Gone"))  # its item is not in .Trashes

    def test_lists_everything_a_clean_would_touch_and_changes_nothing(self):
        self.infect()
        before = (snapshot(self.m.drives["E"]), snapshot(self.m.c_path(self.m.profile)))
        for args in (("/n",), ("/n", "/f")):
            with self.subTest(args=args):
                for old in self.m.work.iterdir():
                    old.unlink()
                r = self.m.run(*args)
                self.assertEqual(r.code, 10, r.stdout)
                listed = [m[len("INFO: "):] for m in after(r.messages, SCAN)
                          if m.startswith("INFO: ") and ("to delete" in m or "to restore" in m or "to remove" in m)]
                # Startup entries and profile directories first; a drive's shortcuts come in the directory's
                # own order, each item right after its shortcut, then the drive's script directory and .Trashes.
                self.assertEqual(listed[:2], ["Startup entry to delete: " + self.entry,
                                              "Directory to delete: " + self.m.profile + "\\x\\"])
                self.assertEqual(listed[-2:], ["Script directory to delete: E:\\.Trashes\\123\\",
                                               "Directory to remove when empty: E:\\.Trashes"])
                self.assertEqual(sorted(listed[2:-2]), ["Item to restore: 'E:\\.Trashes\\Photos' to 'E:\\Photos'",
                                                        "Shortcut to delete: E:\\Gone.lnk",
                                                        "Shortcut to delete: E:\\Photos.lnk"])
                photos = listed.index("Shortcut to delete: E:\\Photos.lnk")
                self.assertEqual(listed[photos + 1], "Item to restore: 'E:\\.Trashes\\Photos' to 'E:\\Photos'")
                self.assertEqual(len(listed), 7, listed)
                self.assertEqual(r.messages[-2], "INFO: Items listed for cleaning: 7. Nothing was changed.")
                for line in listed:
                    self.assertIn(line + "\n", r.stdout)
                self.assertNotIn("INFO: Cleaning status: 0", r.messages)
                self.assertIn("WARNING: NoCleaningMode Enabled", r.messages)
                self.assertEqual((snapshot(self.m.drives["E"]), snapshot(self.m.c_path(self.m.profile))), before)

    def test_a_script_folder_holding_a_users_file_is_listed_as_the_clean_treats_it(self):
        self.infect()
        self.m.write("E:\\.Trashes\\123\\notes.txt", b"the user's notes")
        r = self.m.run("/n")
        self.assertEqual(r.code, 10, r.stdout)
        scripts = [m for m in r.messages if m.startswith("INFO: Script")]
        self.assertEqual(scripts, ["INFO: Script to delete: E:\\.Trashes\\123\\abcdef.js"])
        r = self.m.run()
        self.assertEqual(r.code, 0, r.stdout)
        self.assertIn("WARNING: Drovik's script directory kept, it holds files that are not the worm's: "
                      "E:\\.Trashes\\123\\", r.messages)
        self.assertFalse((self.m.drives["E"] / ".Trashes" / "123" / "abcdef.js").exists())
        self.assertEqual((self.m.drives["E"] / ".Trashes" / "123" / "notes.txt").read_bytes(), b"the user's notes")

    def test_clean_machine_lists_nothing(self):
        r = self.m.run("/n")
        self.assertEqual(r.code, 2)
        self.assertEqual(r.messages[-2], "INFO: Items listed for cleaning: 0. Nothing was changed.")
