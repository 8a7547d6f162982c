"""Every profile of the PC, whoever runs the cleaner: a technician's account or SYSTEM on a PC where two users are
infected (one logged on, her roaming data redirected to drive D:, one logged off), and the same PC cleaned by an
infected user herself."""

import json
import os
import re
import shutil
import unittest
from pathlib import Path

import harness
from harness import MachineTest, is_wine

SUMMARY = re.compile(r"^INFO: Summary: verdict=(\w+) exit=(\d+)((?: \w+=\d+)*)$")
# Natively alice's SID is the Linux layer's for the uid that owns her redirect on D:; Wine names its own user as the
# owner of every file, so there her redirect lies inside her profile, the only place another user's can be hers.
ALICE_UID = 1001
ALICE = "S-1-5-21-0-0-0-%d" % ALICE_UID if not is_wine() else "S-1-5-21-1111-2222-3333-1001"
BOB, PLANTED = "S-1-5-21-1111-2222-3333-1002", "S-1-5-21-1111-2222-3333-1666"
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
        redirect = "D:\\Redirected\\alice" if not is_wine() else harness.USERS_ROOT + "\\alice\\Roaming elsewhere"
        self.alice, self.alice_roaming = m.add_profile("alice", ALICE, hive_loaded=True, roaming=redirect)
        if not is_wine():
            os.chown(str(m.path(redirect)), ALICE_UID, ALICE_UID)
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
        self.assertIn("INFO: Profile searched: %s (%s), roaming data: %s (hive loaded)"
                      % (self.alice, ALICE, self.alice_roaming), log)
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



def worm_entry(script):
    """The worm's Startup entry: cmd.exe starting the script host on its script."""
    return harness.shell_link("C:\\Windows\\System32\\cmd.exe", "/c start wscript.exe /e:javascript " + script)


def native_sid(uid):
    """The Linux layer's SID of a uid: what it names as a file's owner."""
    return "S-1-5-21-0-0-0-%d" % uid


class WhatAHiveMayName(MachineTest):
    """Hives the worm wrote: each value names a folder that is not the user's own, with the worm's files planted one
    level below it. Nothing outside the profiles' own folders goes; a real redirect she owns is searched."""
    drives = ("D", "E")
    removable = ("E",)

    def hive(self, sid, name, value, kind="REG_SZ"):
        self.m.registry_value("HKEY_USERS\\" + sid + harness.SHELL_FOLDERS, name, kind, value)

    def plant(self, folder):
        """The worm's copy and script one level below `folder`; returns both paths."""
        files = (folder + "\\Tools\\host.exe", folder + "\\Tools\\a1b2.js")
        self.m.write(files[0], harness.SCRIPT_HOST)
        self.m.write(files[1], b"// planted")
        return files

    def test_only_the_profiles_own_folders_lose_the_worm(self):
        m = self.m
        users = harness.USERS_ROOT
        bob, _ = m.add_profile("bob", "S-1-5-21-77-1002")
        windir = m.windir
        rows = [  # (AppData as the hive says it, where the worm's files lie one level below it)
            (users, users),
            (users + "\\", users),
            (users + "\\Public", users + "\\Public"),
            ("C:\\USERS\\.\\public\\", users + "\\Public"),
            ("C:\\ProgramData\\Vendor", "C:\\ProgramData\\Vendor"),
            (bob + "\\Documents", bob + "\\Documents"),
            ("C:\\\\" + windir[3:], windir),
            (windir + ". .", windir),
            ("\\\\?\\" + windir.upper() + "\\", windir),
        ]
        planted = {}
        for n, (value, below) in enumerate(rows):
            sid = "S-1-5-21-77-%d" % (2000 + n)
            m.add_profile("p%d" % n, sid)
            self.hive(sid, "AppData", value)
            planted[value] = self.plant(below) if below != windir else (windir + "\\system32\\wscript.exe",)
        # A real redirect on D: that the user owns (natively; Wine names its own user as every file's owner).
        owner = 1001
        sid = native_sid(owner) if not is_wine() else "S-1-5-21-77-1001"
        ann, _ = m.add_profile("ann", sid, hive_loaded=True, roaming="D:\\Redirected\\ann")
        os.chown(str(m.path("D:\\Redirected\\ann")), owner, owner)
        redirected = m.write("D:\\Redirected\\ann\\WinSvc\\svchost.exe", harness.SCRIPT_HOST)
        # A hive naming the worm's own folder as her Documents and her Startup folder.
        carol, carol_roaming = m.add_profile("carol", "S-1-5-21-77-1003", hive_loaded=True)
        worm_folder = carol_roaming + "\\WinSvc"
        self.hive("S-1-5-21-77-1003", "Personal", "%USERPROFILE%\\AppData\\Roaming\\WinSvc", "REG_EXPAND_SZ")
        self.hive("S-1-5-21-77-1003", "Startup", worm_folder)
        m.write(worm_folder + "\\svchost.exe", harness.SCRIPT_HOST)
        m.write(worm_folder + "\\a1b2.js", b"// the worm's script")
        m.write(worm_folder + "\\Windows Explorer.lnk", worm_entry(worm_folder + "\\a1b2.js"))
        # Her own shortcut to explorer.exe opening her Documents, under the same name in another profile's Startup.
        users_link = bob + "\\AppData\\Roaming" + STARTUP
        m.write(users_link, harness.shell_link(windir + "\\explorer.exe", "/n,/e," + bob + "\\Documents"))

        r = m.run("/f", "/norestart")
        log = r.messages
        for value, files in planted.items():
            for f in files:
                self.assertTrue(m.path(f).is_file(), "%s deleted for AppData=%r" % (f, value))
        self.assertEqual(m.path(windir + "\\system32\\wscript.exe").read_bytes(), harness.SCRIPT_HOST)
        for n, (value, _) in enumerate(rows):
            self.assertTrue(any(line.startswith("WARNING: Roaming data folder passed over (") and
                                line.endswith("S-1-5-21-77-%d '%s'" % (2000 + n, value)) for line in log),
                            (value, [line for line in log if "passed over" in line]))
        if is_wine():
            self.assertTrue(redirected.is_file())
            self.assertTrue(any(line.startswith("WARNING: Roaming data folder passed over (not owned by ") and
                                "'D:\\Redirected\\ann'" in line for line in log), log)
        else:
            self.assertFalse(redirected.exists(), "the real redirect was not searched")
            self.assertIn("INFO: Profile searched: %s (%s), roaming data: D:\\Redirected\\ann (hive loaded)"
                          % (ann, sid), log)
        # The hive's word keeps the folder, but not the worm's files in it; its Startup folder was searched.
        self.assertTrue(m.path(worm_folder).is_dir())
        for name in ("svchost.exe", "a1b2.js", "Windows Explorer.lnk"):
            self.assertFalse(m.path(worm_folder + "\\" + name).exists(), name)
        self.assertEqual(m.path(users_link).read_bytes()[:4], b"L\0\0\0")
        self.assertEqual(r.code, 0, "\n".join(log[-40:]))
        self.assertEqual(summary(log)["left"], "0")


def startup_lines(messages, lead):
    return [line[len(lead):] for line in messages if line.startswith(lead)]


class LinksInStartup(MachineTest):
    """A Startup entry that is a link, a Startup folder that is a link into her own folder, and one that leads into
    another user's: the link goes as itself, her own folder is searched, the other stays with an honest verdict."""

    def test_links_in_startup(self):
        m = self.m
        dave, dave_roaming = m.add_profile("dave", "S-1-5-21-77-1004", hive_loaded=True)
        erin, erin_roaming = m.add_profile("erin", "S-1-5-21-77-1005", hive_loaded=True)
        # dave's entry is a link to a file of his own: the link goes, the file it names stays.
        target = m.write(dave + "\\Links\\kept.lnk", worm_entry("a.js"))
        entry = m.path(dave_roaming + STARTUP)
        entry.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(str(target), str(entry))
        # erin's Startup folder is a link to a folder of her own, holding the worm's entry.
        own = m.mkdir(erin + "\\MyStartup")
        m.write(erin + "\\MyStartup\\Windows Explorer.lnk", worm_entry("b.js"))
        folder = m.path(erin_roaming + STARTUP).parent
        folder.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(str(own), str(folder))
        listed = startup_lines(m.run("/n", "/norestart").messages, "INFO: Startup entry to delete: ")
        for old in m.work.glob("*.log"):
            old.unlink()
        r = m.run("/f", "/norestart")
        log = r.messages
        # The list names each entry where the clean meets it, and only those the clean deletes.
        self.assertEqual(sorted(listed),
                         sorted(startup_lines(log, "INFO: Fake Windows Explorer startup entry deleted: ")))
        self.assertEqual(target.read_bytes(), worm_entry("a.js"))
        self.assertFalse((own / "Windows Explorer.lnk").exists())
        self.assertTrue(folder.is_symlink())
        if is_wine():
            # Wine shows a link to a file as the file itself: the entry stays, and the verdict says so.
            self.assertTrue(entry.is_symlink())
            self.assertIn("ERROR: Startup entry is a link shown as its target, not deleted: %s -> %s"
                          % (dave_roaming + STARTUP, dave + "\\Links\\kept.lnk"), log)
            self.assertNotEqual(r.code, 0)
            self.assertEqual((summary(log)["startup_entries"], summary(log)["left"]), ("1", "1"))
            return
        self.assertFalse(os.path.lexists(str(entry)), [line for line in log if "dave" in line])
        self.assertEqual(r.code, 0, "\n".join(log[-30:]))
        self.assertEqual((summary(log)["startup_entries"], summary(log)["left"]), ("2", "0"))

    def test_a_startup_folder_leading_into_another_users_folder_is_not_followed(self):
        m = self.m
        bob, _ = m.add_profile("bob", "S-1-5-21-77-1002")
        frank, frank_roaming = m.add_profile("frank", "S-1-5-21-77-1006", hive_loaded=True)
        theirs = m.write(bob + "\\Stuff\\Windows Explorer.lnk", worm_entry("c.js"))
        folder = m.path(frank_roaming + STARTUP).parent
        folder.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(str(theirs.parent), str(folder))
        # What the clean leaves there is not listed as going.
        self.assertEqual(startup_lines(m.run("/n", "/norestart").messages, "INFO: Startup entry to delete: "), [])
        for old in m.work.glob("*.log"):
            old.unlink()
        r = m.run("/f", "/norestart")
        self.assertEqual(theirs.read_bytes(), worm_entry("c.js"))
        self.assertTrue(any(line.startswith("ERROR: Startup folder is a link that leads out of its profile")
                            for line in r.messages), r.messages[-20:])
        self.assertNotEqual(r.code, 0)
        self.assertNotEqual(summary(r.messages)["left"], "0")


class OneProfileWhateverItsCase(MachineTest):
    def test_jose_is_one_profile(self):
        m = self.m
        folder = harness.USERS_ROOT + "\\José"
        m.mkdir(folder + "\\Documents")
        roaming = folder + "\\AppData\\Roaming"
        m.registry_value(harness.PROFILE_LIST + "\\S-1-5-21-77-1010", "ProfileImagePath", "REG_SZ", "C:\\USERS\\JOSÉ")
        m.registry_value(harness.PROFILE_LIST + "\\S-1-5-21-77-1011", "ProfileImagePath", "REG_SZ", "C:\\users\\José")
        m.write(roaming + STARTUP, worm_entry("%APPDATA%\\x.js"))
        m.write(folder + "\\Updater\\up.exe", harness.SCRIPT_HOST)
        r = m.run("/f", "/norestart")
        log = r.messages
        searched = [line for line in log if line.startswith("INFO: Profile searched: ") and "JOS" in line.upper()]
        self.assertEqual(len(searched), 1, searched)
        self.assertFalse([line for line in log if "KWTWOUL03" in line or "KWTC01" in line], log[-20:])
        self.assertFalse(m.path(roaming + STARTUP).exists())
        self.assertFalse(m.path(folder + "\\Updater").exists())
        fields = summary(log)
        self.assertEqual((fields["startup_entries"], fields["profile_dirs"], fields["left"]), ("1", "1", "0"))
        self.assertEqual(r.code, 0)


# Lena's SID is the Linux layer's SID of uid 1004 (natively, her redirect is that uid's).
LENA = native_sid(1004)


class ALoggedOffUsersOwnHive(MachineTest):
    """Lena is logged off: her hive is not under HKEY_USERS, and her NTUSER.DAT redirects her roaming data to D:."""
    # E: too: Wine's server, still running when the next module starts, keeps the drives it started with.
    drives = ("D", "E")
    removable = ("E",)

    def test_her_redirected_folders_are_searched_from_her_hive_file(self):
        m = self.m
        redirected = "D:\\Redirected\\lena"
        lena, _ = m.add_profile("lena", LENA, roaming=redirected, hive_file=True)
        # Her redirect is hers: the Linux layer names a uid's file that SID's.
        os.chown(str(m.path(redirected)), 1004, 1004)
        default = lena + "\\AppData\\Roaming"
        m.mkdir(default)
        # Under Wine the hive is not read: the worm is then looked for at the default layout.
        roaming = default if is_wine() else redirected
        m.write(roaming + "\\WinSvc\\svchost.exe", harness.SCRIPT_HOST)
        m.write(roaming + STARTUP, worm_entry(roaming + "\\WinSvc\\a1b2.js"))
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
        events = m.tmp / "events.jsonl"
        r = m.run("/n", "/norestart", extra_env={"WINCOMPAT_EVENTLOG": str(events)})
        self.assertEqual(r.code, 2, r.stdout[-3000:])
        self.assertIn("WARNING: Roaming data folder passed over (not on a local drive): %s '\\\\srv\\home\\lena'"
                      % LENA, r.messages)
        self.assertEqual(summary(r.messages).get("unsearched"), "1")
        # Not found, yet not a clean bill of health: the event is a warning (type 2, ID 2).
        event = json.loads(events.read_text(encoding="utf-8").splitlines()[-1])
        self.assertEqual((event["type"], event["id"]), (2, 2), event)
        # A worm-written hive that is no hive is said, and the run goes on at the default layout.
        m.write(lena + "\\NTUSER.DAT", b"regf" + b"\xff" * 9000)
        r = m.run("/n", "/norestart")
        self.assertEqual(r.code, 2, r.stdout[-3000:])
        self.assertIn("WARNING: User hive not read (not a hive), its folders are searched at the default layout: "
                      "%s\\NTUSER.DAT" % lena, r.messages)
        self.assertIn("INFO: Profile searched: %s (%s), roaming data: %s (default layout)" % (lena, LENA, roaming),
                      r.messages)


class AToggledWormFolder(MachineTest):
    """The worm (another uid) exchanges its folder of the profile with a link beside it, to a folder of the user's,
    for the length of each run: a run never says "removed" while the worm's files stay, and nothing the link leads
    to goes."""

    def test_no_removed_while_the_worm_stays(self):
        m = self.m
        nobody = 65534
        worm = m.profile + "\\WinSvc"
        # Wine holds a folder against Windows processes only, not against a Linux one (the worm here), and opens a
        # Linux link as its target even with FILE_OPEN_REPARSE_POINT: a swap landing between the check of a name and
        # its open is followed there, which Windows never does. So under Wine the link leads to an empty folder,
        # which loses nothing wherever it is followed, and the row shows the verdict alone.
        wine = is_wine()
        theirs = m.profile + ("\\Documents\\Empty" if wine else "\\Documents\\Keep")
        if wine:
            m.mkdir(theirs)
        else:
            m.write(theirs + "\\svchost.exe", harness.SCRIPT_HOST)
            m.write(theirs + "\\notes.js", b"the user's own script")
        m.hand_to(nobody)
        link = str(m.path(worm)) + ".swap"
        if wine:
            # Wine's profile lies in the shared prefix, beyond the machine's own folder: the worm's for this row.
            profile = m.path(m.profile)
            owner = profile.stat()
            os.chown(str(profile), nobody, nobody)
            self.addCleanup(os.chown, str(profile), owner.st_uid, owner.st_gid)
            self.addCleanup(self.remove_both, m.path(worm), Path(link))
        os.symlink(str(m.path(theirs)), link)
        os.lchown(link, nobody, nobody)
        for run in range(4):
            m.write(worm + "\\svchost.exe", harness.SCRIPT_HOST)
            m.write(worm + "\\a1b2.js", b"// the worm's script")
            with harness.swapping(m.path(worm), link, nobody) as swaps:
                r = m.run("/f", "/norestart")
            self.assertGreater(swaps.exchanges, 0)
            stays = [n for n in ("svchost.exe", "a1b2.js") if m.path(worm + "\\" + n).exists()]
            if r.code == 0:
                self.assertEqual(stays, [], "removed, but the worm's files stay: %s" % "\n".join(r.messages[-40:]))
            else:
                self.assertEqual(r.code, 10, r.messages[-20:])
            if not wine:
                self.assertEqual(m.path(theirs + "\\svchost.exe").read_bytes(), harness.SCRIPT_HOST)
                self.assertEqual(m.path(theirs + "\\notes.js").read_bytes(), b"the user's own script")
            if stays:
                # Named each way: swapped while the scan looked into it, a link at its name when the clean came, or
                # swapped while the clean listed it.
                self.assertTrue(any(line.startswith("ERROR: Folder changed while being looked into, not searched: ")
                                    or line in ("WARNING: A link, not deleted: %s\\" % worm,
                                                "WARNING: A link, not deleted: %s.swap\\" % worm,
                                                "ERROR: KWTWOUL04: %s\\ (could not be listed, nothing in it deleted)"
                                                % worm,
                                                "ERROR: KWTWOUL04: %s.swap\\ (could not be listed, nothing in it "
                                                "deleted)" % worm)
                                    for line in r.messages), r.messages[-20:])

    @staticmethod
    def remove_both(*places):
        for place in places:
            if place.is_symlink() or place.is_file():
                place.unlink()
            elif place.is_dir():
                shutil.rmtree(str(place), ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
