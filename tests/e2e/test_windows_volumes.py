"""Drives as Windows lays them out, cleaned by an ordinary user so that Linux refuses what Windows refuses an elevated
administrator: System Volume Information and other users' $RECYCLE.BIN folders cannot be listed, a drive's root may
not be readable. Such a folder is the system's, never the worm's (it runs as the user): it is named in the run log,
and neither stops the clean nor changes the verdict. What the worm can hide in, .Trashes, is another matter.

The machine is the user's (uid 65534); what Windows denies an administrator is root's, mode 700. Natively only:
Wine refuses a prefix that another user owns, and the Wine flavour runs as root, whom no folder is denied.
"""

import os
import shutil
import unittest

import harness
from harness import MachineTest, is_wine

USER = 65534
THREAT_REMOVED = "Threat Removed"
STILL_PRESENT = "Threat Still Present"


def can_switch_user():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


@unittest.skipIf(is_wine(), "Wine refuses a prefix owned by another user, and as root no folder is denied")
@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run the cleaner as an ordinary user")
class DeniedFoldersTest(MachineTest):
    drives = ("E", "F")
    removable = ("E",)

    def deny(self, windows_path, content=b"the system's own"):
        """A folder only the system may list, as NTFS keeps them."""
        folder = self.m.path(windows_path)
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "inside.dat").write_bytes(content)
        for path in (folder, folder / "inside.dat"):
            os.lchown(str(path), 0, 0)
        folder.chmod(0o700)
        return folder

    def assert_stick_cleaned(self, r):
        e = self.m.drives["E"]
        self.assertEqual((e / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")
        self.assertEqual((e / "plan.docx").read_bytes(), b"the plan")
        self.assertFalse((e / "Photos.lnk").exists())
        self.assertFalse((e / ".Trashes" / "123").exists())
        self.assertIn("INFO: Drovik's script directory cleaned.", r.messages)

    def test_ntfs_stick_with_system_folders_is_cleaned_and_called_clean(self):
        harness.infect_stick(self.m)
        self.m.hand_to(USER)
        svi = self.deny("E:\\System Volume Information")
        other = self.deny("E:\\$RECYCLE.BIN\\S-1-5-21-1004336348-1177238915-682003330-1001")
        # A junction-like link whose target denies listing: never entered either way.
        os.symlink(str(svi), str(self.m.drives["E"] / "Documents and Settings"))
        r = self.m.run(as_user=USER)
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertIn(THREAT_REMOVED, r.stdout)
        self.assert_stick_cleaned(r)
        self.assertFalse((self.m.drives["E"] / ".Trashes").exists())
        self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        for folder in ("E:\\System Volume Information",
                       "E:\\$RECYCLE.BIN\\S-1-5-21-1004336348-1177238915-682003330-1001"):
            self.assertIn("WARNING: KWTWD01: %s (cannot be listed, error 5)" % folder, r.messages)
        # No startup entry to delete (KWTC03) is the only failure line.
        self.assertEqual([line for line in r.messages if line.startswith("ERROR: KWT")], ["ERROR: KWTC03"])
        for folder in (svi, other):
            self.assertEqual(os.stat(str(folder)).st_mode & 0o777, 0o700)
            self.assertEqual((folder / "inside.dat").read_bytes(), b"the system's own")

    def test_a_folder_of_trashes_that_cannot_be_listed_keeps_the_verdict_honest(self):
        harness.infect_stick(self.m)
        self.m.hand_to(USER)
        hidden = self.deny("E:\\.Trashes\\S-1-5-21-1001", b"maybe a user's item")
        r = self.m.run(as_user=USER)
        self.assertEqual(r.code, 10, r.stdout[-3000:])
        self.assertIn(STILL_PRESENT, r.stdout)
        # Everything the run could reach is cleaned all the same.
        self.assert_stick_cleaned(r)
        self.assertIn("ERROR: KWTWD01: E:\\.Trashes\\S-1-5-21-1001 (cannot be listed, error 5)", r.messages)
        self.assertIn("WARNING: Drive not fully disinfected: E:\\ (a folder of .Trashes could not be looked into)",
                      r.messages)
        self.assertNotIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertEqual((hidden / "inside.dat").read_bytes(), b"maybe a user's item")

    def test_a_folder_inside_a_hidden_item_counts_only_while_the_item_stays_hidden(self):
        # The user's folder holds a subfolder another account locked: once the
        # folder is back where the user sees it, the subfolder is the user's.
        # (restored, exit code, the folder as the log names it, its level)
        rows = [
            (True, 0, "E:\\Backup\\Private", "WARNING"),
            (False, 10, "E:\\.Trashes\\Backup\\Private", "ERROR"),  # its place is taken: the item stays hidden
        ]
        for restored, code, named, level in rows:
            with self.subTest(restored=restored):
                self.tearDown()
                self.setUp()
                harness.infect_stick(self.m)
                self.m.write("E:\\.Trashes\\Backup\\notes.txt", b"the user's notes")
                self.m.write("E:\\Backup.lnk", harness.worm_shortcut("Backup"))
                if not restored:
                    self.m.write("E:\\Backup\\other.txt", b"a folder the user made since")
                self.m.hand_to(USER)
                private = self.deny("E:\\.Trashes\\Backup\\Private", b"another account's")
                r = self.m.run(as_user=USER)
                self.assertEqual(r.code, code, r.stdout[-3000:])
                self.assertIn(THREAT_REMOVED if restored else STILL_PRESENT, r.stdout)
                self.assert_stick_cleaned(r)
                unseen = [line for line in r.messages if "KWTWD" in line]
                self.assertEqual(unseen, ["%s: KWTWD01: %s (cannot be listed, error 5)" % (level, named)])
                e = self.m.drives["E"]
                if restored:
                    self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)
                    self.assertEqual((e / "Backup" / "notes.txt").read_bytes(), b"the user's notes")
                    private = e / "Backup" / "Private"
                else:
                    self.assertIn("WARNING: Drive not fully disinfected: E:\\ (a user's item stays hidden in "
                                  ".Trashes, a folder of .Trashes could not be looked into)", r.messages)
                    self.assertTrue((e / ".Trashes" / "Backup" / "notes.txt").is_file())
                self.assertEqual(os.stat(str(private)).st_mode & 0o777, 0o700)
                self.assertEqual((private / "inside.dat").read_bytes(), b"another account's")

    def test_a_worm_script_the_run_may_not_read_stays_and_the_verdict_says_so(self):
        # Windows may let an administrator delete a file it may not read (a
        # private ACL, EFS): its bytes cannot be kept, so it is not deleted.
        harness.infect_stick(self.m)
        self.m.hand_to(USER)
        script = self.m.path("E:\\.Trashes\\123\\abcdef.js")
        os.lchown(str(script), 0, 0)
        script.chmod(0o600)
        r = self.m.run(as_user=USER)
        self.assertEqual(r.code, 10, r.stdout[-3000:])
        self.assertIn(STILL_PRESENT, r.stdout)
        self.assertEqual(script.read_bytes(), b"// stand-in, does nothing")
        self.assertTrue([line for line in r.messages if line.startswith(
            "ERROR: KWTQK01: E:\\.Trashes\\123\\abcdef.js (not kept in the quarantine: ")], r.messages)
        self.assertNotIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertTrue([line for line in r.messages if line.startswith("WARNING: Drive not fully disinfected: E:\\")],
                        r.messages)
        # The user's items are back all the same, their shortcuts kept and gone.
        e = self.m.drives["E"]
        self.assertEqual((e / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")
        self.assertEqual((e / "plan.docx").read_bytes(), b"the plan")
        self.assertFalse((e / "Photos.lnk").exists())

    def test_unreadable_drive_beside_a_profile_infection(self):
        m = self.m
        copy = m.write(m.profile + "\\WinSvc\\svchost.exe", harness.SCRIPT_HOST)
        m.mkdir("F:\\.Trashes")
        m.hand_to(USER)
        f = m.drives["F"]
        os.lchown(str(f), 0, 0)
        f.chmod(0o700)  # a root the run cannot read: a locked volume
        r = m.run(as_user=USER)
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertIn(THREAT_REMOVED, r.stdout)
        self.assertFalse(copy.exists())
        self.assertIn("WARNING: Drive not ready or not readable, passed over: F:\\ (error 5)", r.messages)
        self.assertFalse([line for line in r.messages if line.startswith("ERROR: KWTPDC02")], r.messages)


if __name__ == "__main__":
    unittest.main()
