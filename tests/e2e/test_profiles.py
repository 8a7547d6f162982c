"""Every profile of the PC, whoever runs the cleaner: a technician's account or SYSTEM on a PC where two users are
infected (one logged on, her roaming data redirected to drive D:, one logged off), and the same PC cleaned by an
infected user herself."""

import re
import unittest

import harness
from harness import MachineTest, is_wine

SUMMARY = re.compile(r"^INFO: Summary: verdict=(\w+) exit=(\d+)((?: \w+=\d+)*)$")
ALICE, BOB, PLANTED = "S-1-5-21-1111-2222-3333-1001", "S-1-5-21-1111-2222-3333-1002", "S-1-5-21-1111-2222-3333-1666"
STARTUP = "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Windows Explorer.lnk"


def summary(messages):
    for m in messages:
        match = SUMMARY.match(m)
        if match:
            return dict(f.split("=") for f in match.group(3).split())
    raise AssertionError("no summary line")


class TwoInfectedUsers(MachineTest):
    drives = ("D", "E")
    removable = ("E",)

    def setUp(self):
        super().setUp()
        m = self.m
        self.alice, self.alice_roaming = m.add_profile("alice", ALICE, hive_loaded=True,
                                                       roaming="D:\\Redirected\\alice")
        self.bob, self.bob_roaming = m.add_profile("bob", BOB)
        # A planted profile list row naming the drive root must not widen the search to C:\'s folders.
        m.registry_value(harness.PROFILE_LIST + "\\" + PLANTED, "ProfileImagePath", "REG_SZ", "C:\\")
        self.outside = m.write("C:\\Tools\\host.exe", harness.SCRIPT_HOST)
        self.worm = {
            "alice folder": self.alice_roaming + "\\WinSvc\\",
            "alice startup": self.alice_roaming + STARTUP,
            "bob folder": self.bob + "\\Updater\\",
            "bob startup": self.bob_roaming + STARTUP,
        }
        m.write(self.worm["alice folder"] + "svchost.exe", harness.SCRIPT_HOST)
        m.write(self.worm["alice folder"] + "a1b2c3.js", b"// the worm's script")
        m.write(self.worm["bob folder"] + "up.exe", harness.SCRIPT_HOST)
        m.write(self.worm["alice startup"], harness.worm_shortcut("explorer"))
        m.write(self.worm["bob startup"], harness.worm_shortcut("explorer"))
        self.documents = {
            self.alice + "\\Documents\\report.docx": b"alice's report",
            self.alice_roaming + "\\Notes\\todo.txt": b"alice's notes",
            self.bob + "\\Documents\\thesis.docx": b"bob's thesis",
            self.bob + "\\Projects\\plan.txt": b"bob's plan",
        }
        for path, data in self.documents.items():
            m.write(path, data)

    def run_as(self, profile, appdata, *args):
        if is_wine():
            return self.m.run(*args)  # Wine's own user stands for the technician
        self.m.profile, self.m.appdata = profile, appdata
        self.m.mkdir(appdata)
        return self.m.run(*args)

    def check_listing(self, r):
        self.assertEqual(r.code, 10, r.stdout[-3000:])
        listed = [line for line in r.stdout.splitlines() if "to delete: " in line]
        for expected in ("Startup entry to delete: " + self.worm["alice startup"],
                         "Startup entry to delete: " + self.worm["bob startup"],
                         "Directory to delete: " + self.worm["alice folder"],
                         "Directory to delete: " + self.worm["bob folder"]):
            self.assertIn(expected, listed)
        self.assertNotIn("C:\\Tools", r.stdout)
        log = r.messages
        self.assertIn("INFO: Profile searched: %s (%s), roaming data: D:\\Redirected\\alice (hive loaded)"
                      % (self.alice, ALICE), log)
        self.assertIn("INFO: Profile searched: %s (%s), roaming data: %s (default layout)"
                      % (self.bob, BOB, self.bob_roaming), log)
        self.assertIn("WARNING: Profile passed over (a drive root): %s 'C:\\'" % PLANTED, log)

    def check_clean(self, r):
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        for what, path in self.worm.items():
            self.assertFalse(self.m.path(path).exists(), what)
        for path, data in self.documents.items():
            self.assertEqual(self.m.path(path).read_bytes(), data, path)
        self.assertTrue(self.outside.is_file(), "a copy outside every profile was touched")
        fields = summary(r.messages)
        self.assertEqual((fields["left"], fields["startup_entries"], fields["profile_dirs"]), ("0", "2", "2"))
        self.assertEqual(fields["profiles"], "3")
        kept = {(e["kind"], e["path"]) for e in harness.quarantine(self.m)}
        for path in (self.worm["alice folder"] + "svchost.exe", self.worm["alice folder"] + "a1b2c3.js",
                     self.worm["bob folder"] + "up.exe", self.worm["alice startup"], self.worm["bob startup"]):
            self.assertIn(path, {p for _, p in kept})

    def test_a_technicians_run_lists_and_removes_both_users_worm(self):
        tech = harness.USERS_ROOT + "\\tech"
        before = {p: self.m.path(p).read_bytes() for p in self.documents}
        r = self.run_as(tech, tech + "\\AppData\\Roaming", "/n", "/norestart")
        self.check_listing(r)
        for what, path in self.worm.items():
            self.assertTrue(self.m.path(path).exists(), "the listing changed " + what)
        self.assertEqual({p: self.m.path(p).read_bytes() for p in self.documents}, before)
        self.check_clean(self.run_as(tech, tech + "\\AppData\\Roaming", "/f", "/norestart"))

    @unittest.skipIf(is_wine(), "Wine names its own user's profile whatever the environment says")
    def test_a_run_as_system_removes_both_users_worm(self):
        system = "C:\\Windows\\System32\\config\\systemprofile"
        self.m.registry_value(harness.PROFILE_LIST + "\\S-1-5-18", "ProfileImagePath", "REG_EXPAND_SZ",
                              "%SystemRoot%\\System32\\config\\systemprofile")
        r = self.run_as(system, system + "\\AppData\\Roaming", "/f", "/norestart")
        self.check_clean(r)
        self.assertIn("INFO: Profile searched: %s (running user, S-1-5-18), roaming data: %s\\AppData\\Roaming"
                      % (system, system), r.messages)


class TheInfectedUserHerself(MachineTest):
    def test_her_own_run_cleans_as_before_and_names_her_profile_once(self):
        m = self.m
        # The profile list names her folder too, in another case, with her hive loaded.
        sid = "S-1-5-21-1111-2222-3333-1003"
        m.registry_value(harness.PROFILE_LIST + "\\" + sid, "ProfileImagePath", "REG_SZ", m.profile.upper())
        m.registry_value("HKEY_USERS\\" + sid + harness.SHELL_FOLDERS, "AppData", "REG_EXPAND_SZ",
                         "%USERPROFILE%\\AppData\\Roaming")
        m.write(m.profile + "\\x\\host.exe", harness.SCRIPT_HOST)
        m.write(m.profile + "\\x\\a1b2.js", b"// the worm's script")
        m.write(m.appdata + STARTUP, harness.worm_shortcut("explorer"))
        m.write(m.profile + "\\Documents\\letter.txt", b"her letter")
        r = m.run("/f", "/norestart")
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertFalse(m.path(m.profile + "\\x").exists())
        self.assertFalse(m.path(m.appdata + STARTUP).exists())
        self.assertEqual(m.path(m.profile + "\\Documents\\letter.txt").read_bytes(), b"her letter")
        searched = [line for line in r.messages if line.startswith("INFO: Profile searched: ")]
        # Under Wine her own row of the profile list comes first and gives its SID.
        mine = [line for line in searched if m.profile.lower() in line.lower()]
        self.assertEqual(len(mine), 1, searched)
        self.assertRegex(mine[0], r"^INFO: Profile searched: %s \(running user, S-1-5-21-[0-9-]+\), roaming data: %s$"
                         % (re.escape(m.profile), re.escape(m.appdata)))
        fields = summary(r.messages)
        self.assertEqual((fields["left"], fields["profile_dirs"], fields["startup_entries"]), ("0", "1", "1"))
        self.assertEqual(fields["profiles"], str(len(searched)))


LENA = "S-1-5-21-1111-2222-3333-1004"


class ALoggedOffUsersOwnHive(MachineTest):
    """Lena is logged off: her hive is not under HKEY_USERS, and her NTUSER.DAT redirects her roaming data to D:."""
    drives = ("D",)
    removable = ()

    def test_her_redirected_folders_are_searched_from_her_hive_file(self):
        m = self.m
        redirected = "D:\\Redirected\\lena"
        lena, _ = m.add_profile("lena", LENA, roaming=redirected, hive_file=True)
        default = lena + "\\AppData\\Roaming"
        m.mkdir(default)
        # Under Wine the hive is not read: the worm is then looked for at the default layout.
        roaming = default if is_wine() else redirected
        m.write(roaming + "\\WinSvc\\svchost.exe", harness.SCRIPT_HOST)
        m.write(roaming + STARTUP, harness.worm_shortcut("explorer"))
        m.write(redirected + "\\Notes\\todo.txt", b"lena's notes")
        r = m.run("/f", "/norestart")
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertFalse(m.path(roaming + "\\WinSvc").exists())
        self.assertFalse(m.path(roaming + STARTUP).exists())
        self.assertEqual(m.path(redirected + "\\Notes\\todo.txt").read_bytes(), b"lena's notes")
        searched = [line for line in r.messages if line.startswith("INFO: Profile searched: %s " % lena)]
        if is_wine():
            # Wine's RegLoadAppKeyW answers a dummy key that every later call refuses.
            self.assertIn("WARNING: User hive not read (its keys cannot be opened, error=6), its folders are "
                          "searched at the default layout: %s\\NTUSER.DAT" % lena, r.messages)
            self.assertEqual(searched, ["INFO: Profile searched: %s (%s), roaming data: %s (default layout)"
                                        % (lena, LENA, default)])
        else:
            self.assertEqual(searched, ["INFO: Profile searched: %s (%s), roaming data: %s (hive file read)"
                                        % (lena, LENA, redirected)])
        fields = summary(r.messages)
        self.assertEqual((fields["left"], fields["profile_dirs"], fields["startup_entries"]), ("0", "1", "1"))

    def test_a_hive_that_names_a_share_is_said_and_counted(self):
        m = self.m
        lena, roaming = m.add_profile("lena", LENA, hive_file=True)
        if is_wine():
            self.skipTest("Wine reads no hive file")
        m.write_hive(lena + "\\NTUSER.DAT", {harness.SHELL_FOLDERS: {"AppData": ("REG_SZ", "\\\\srv\\home\\lena")}})
        r = m.run("/n", "/norestart")
        self.assertEqual(r.code, 2, r.stdout[-3000:])
        self.assertIn("WARNING: Roaming data folder passed over (not on a local drive): %s '\\\\srv\\home\\lena'"
                      % LENA, r.messages)
        self.assertEqual(summary(r.messages).get("unsearched"), "1")
        # A worm-written hive that is no hive is said, and the run goes on at the default layout.
        m.write(lena + "\\NTUSER.DAT", b"regf" + b"\xff" * 9000)
        r = m.run("/n", "/norestart")
        self.assertEqual(r.code, 2, r.stdout[-3000:])
        self.assertIn("WARNING: User hive not read (not a hive), its folders are searched at the default layout: "
                      "%s\\NTUSER.DAT" % lena, r.messages)
        self.assertIn("INFO: Profile searched: %s (%s), roaming data: %s (default layout)" % (lena, LENA, roaming),
                      r.messages)


if __name__ == "__main__":
    unittest.main()
