"""A Windows that is not running, cleaned from a Linux rescue system (/windows:<folder>): a real NTFS image (mkntfs,
mounted with ntfs-3g) holding a Windows 10 tree with three profiles and an infected .Trashes on its C:. Its profiles
come from its own SOFTWARE hive, each one's folders from its own NTUSER.DAT; what the clean removes is kept on that
Windows, in folders whose NTFS security descriptors that Windows trusts, and given back later when the same disk is
a running PC's C:.

Each case mounts an image (root) and unmounts it in its clean-up; it says why it is skipped where it cannot run."""

import os
import shutil
import struct
import subprocess
from pathlib import Path

import harness
from harness import MachineTest, is_wine
from test_profiles import STARTUP, summary, worm_entry

ANNA, BEN, CARL, DORA = ("S-1-5-21-4000-5000-6000-%d" % n for n in (1001, 1002, 1003, 1004))
CURRENT_VERSION = "Microsoft\\Windows NT\\CurrentVersion"
FOLDERS = harness.SHELL_FOLDERS.lstrip("\\")


def sid(authority, *subs):
    return struct.pack("<BB", 1, len(subs)) + struct.pack(">Q", authority)[2:] + b"".join(
        struct.pack("<I", s) for s in subs)


ADMINISTRATORS, SYSTEM, EVERYONE = sid(5, 32, 544), sid(5, 18), sid(1, 0)


def descriptor(owner, *allowed):
    """A self-relative NTFS security descriptor: `owner`, and a DACL allowing each SID full access."""
    aces = b"".join(struct.pack("<BBHI", 0, 3, 8 + len(s), 0x1F01FF) + s for s in allowed)
    acl = struct.pack("<BBHHH", 2, 0, 8 + len(aces), len(allowed), 0) + aces
    group = SYSTEM
    return struct.pack("<BBHIIII", 1, 0, 0x8004, 20, 20 + len(owner), 0, 20 + len(owner) + len(group)) + owner + \
        group + acl


def read_descriptor(path):
    """Owner and the SIDs the DACL allows, from ntfs-3g's system.ntfs_acl."""
    data = os.getxattr(str(path), "system.ntfs_acl", follow_symlinks=False)
    _, _, control, owner, _, _, dacl = struct.unpack_from("<BBHIIII", data)
    owner_sid = data[owner:owner + 8 + 4 * data[owner + 1]]
    allowed, at = [], dacl + 8
    for _ in range(struct.unpack_from("<H", data, dacl + 4)[0]):
        kind, _, size = struct.unpack_from("<BBH", data, at)
        if kind == 0:
            allowed.append(data[at + 8:at + size])
        at += size
    return owner_sid, sorted(allowed), control


def run_quiet(command):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)


def snapshot(root):
    state = {}
    for path in sorted(root.rglob("*")):
        state[str(path.relative_to(root))] = path.read_bytes() if path.is_file() else "dir"
    return state


class OfflineWindows10(MachineTest):
    drives = ()
    removable = ()

    def setUp(self):
        if is_wine():
            self.skipTest("the offline Windows is mapped by the Linux program only")
        if os.geteuid() != 0:
            self.skipTest("mounting an NTFS image needs root")
        if not shutil.which("mkntfs") or not shutil.which("ntfs-3g"):
            self.skipTest("mkntfs and ntfs-3g (Debian's ntfs-3g) are not installed")
        super().setUp()
        self.image = self.m.tmp / "windows.img"
        self.win = self.m.tmp / "win"
        self.win.mkdir()
        with open(self.image, "wb") as f:
            f.truncate(64 * 1024 * 1024)
        made = subprocess.run(["mkntfs", "-F", "-Q", "-q", str(self.image)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.mount()
        self.build_windows()

    def mount(self, *options):
        result = subprocess.run(["ntfs-3g", *options, str(self.image), str(self.win)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            self.fail("could not mount the image: %s" % result.stderr.decode(errors="replace"))
        self.mounted = True

    def unmount(self):
        if getattr(self, "mounted", False):
            if run_quiet(["umount", str(self.win)]).returncode != 0:
                run_quiet(["umount", "-l", str(self.win)])
            self.mounted = False

    def tearDown(self):
        self.unmount()
        if hasattr(self, "m"):
            super().tearDown()

    def c(self, windows_path):
        """The host path of a path on the offline Windows' C:."""
        assert windows_path[:3] == "C:\\", windows_path
        return self.win / windows_path[3:].replace("\\", "/")

    def put(self, windows_path, data):
        host = self.c(windows_path)
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(data)
        return host

    def build_windows(self):
        profiles = {"S-1-5-18": ("REG_EXPAND_SZ", "%systemroot%\\system32\\config\\systemprofile")}
        for name, who in (("anna", ANNA), ("ben", BEN), ("carl", CARL)):
            profiles[who] = ("REG_EXPAND_SZ", "%SystemDrive%\\Users\\" + name)
        # A profile on that PC's drive D:, which the run is not given.
        profiles[DORA] = ("REG_SZ", "D:\\Users\\dora")
        keys = {CURRENT_VERSION: {"ProductName": ("REG_SZ", "Windows 10 Pro"), "CurrentBuild": ("REG_SZ", "19045"),
                                  "SystemRoot": ("REG_SZ", "C:\\WINDOWS"), "CurrentVersion": ("REG_SZ", "6.3")},
                # Its shell keeps the all-users Startup folder somewhere of its own.
                "Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders": {
                    "Common Startup": ("REG_SZ", "C:\\Shared\\Startup")}}
        for who, value in profiles.items():
            keys[CURRENT_VERSION + "\\ProfileList\\" + who] = {"ProfileImagePath": value}
        self.put("C:\\Windows\\System32\\config\\SOFTWARE", b"")
        harness.hives.write_hive(self.c("C:\\Windows\\System32\\config\\SOFTWARE"), keys)
        self.put("C:\\Windows\\System32\\wscript.exe", harness.SCRIPT_HOST)
        (self.win / "Windows/System32/config/systemprofile").mkdir(parents=True)
        (self.win / "ProgramData").mkdir()
        # Anna's roaming data is redirected to another folder of C:, and infected there.
        self.roaming = "C:\\Daten\\anna"
        self.put("C:\\Users\\anna\\NTUSER.DAT", b"")
        harness.hives.write_hive(self.c("C:\\Users\\anna\\NTUSER.DAT"),
                                 {FOLDERS: {"AppData": ("REG_SZ", self.roaming)}})
        # Ben's hive names nothing; the worm sits one level below his profile.
        self.put("C:\\Users\\ben\\NTUSER.DAT", b"")
        harness.hives.write_hive(self.c("C:\\Users\\ben\\NTUSER.DAT"), {"Software\\Microsoft": {}})
        self.put("C:\\Users\\carl\\NTUSER.DAT", b"")
        harness.hives.write_hive(self.c("C:\\Users\\carl\\NTUSER.DAT"),
                                 {FOLDERS: {"AppData": ("REG_EXPAND_SZ", "%USERPROFILE%\\AppData\\Roaming")}})
        self.worm = {
            "anna folder": self.roaming + "\\WinSvc\\",
            "anna startup": self.roaming + STARTUP,
            "ben folder": "C:\\Users\\ben\\Updater\\",
            "all users startup": "C:\\Shared\\Startup\\Windows Explorer.lnk",
        }
        self.put(self.worm["all users startup"], worm_entry("C:\\Users\\ben\\Updater\\run.js"))
        self.put(self.worm["anna folder"] + "svchost.exe", harness.SCRIPT_HOST)
        self.put(self.worm["anna folder"] + "a1b2c3.js", b"// the worm's script")
        self.put(self.worm["anna startup"], worm_entry(self.roaming + "\\WinSvc\\a1b2c3.js"))
        # Folder redirection gives the user her redirected folder.
        self.give_anna(self.c(self.roaming))
        self.put(self.worm["ben folder"] + "up.exe", harness.SCRIPT_HOST)
        self.documents = {
            "C:\\Users\\anna\\Documents\\brief.docx": b"anna's letter",
            self.roaming + "\\Notes\\todo.txt": b"anna's notes",
            "C:\\Users\\ben\\Documents\\thesis.docx": b"ben's thesis",
            "C:\\Users\\carl\\AppData\\Roaming\\Game\\save.dat": b"carl's game",
            "C:\\Photos\\cat.jpg": None,  # given back from .Trashes
        }
        for path, data in self.documents.items():
            if data is not None:
                self.put(path, data)
        # The stick worm's work on C: itself.
        self.put("C:\\.Trashes\\Photos\\cat.jpg", b"cat photo")
        self.put("C:\\.Trashes\\123\\abcdef.js", b"// stand-in, does nothing")
        self.put("C:\\Photos.lnk", harness.worm_shortcut("Photos"))
        self.documents["C:\\Photos\\cat.jpg"] = b"cat photo"

    def give_anna(self, folder):
        os.setxattr(str(folder), "system.ntfs_acl", descriptor(sid(5, 21, 4000, 5000, 6000, 1001), SYSTEM,
                                                               ADMINISTRATORS))

    def run_offline(self, *args):
        return self.m.run("/windows:" + str(self.win), "/norestart", *args)

    def test_list_clean_and_give_back_on_the_repaired_pc(self):
        before = snapshot(self.win)
        r = self.run_offline("/n")
        self.assertEqual(r.code, 10, r.stdout[-3000:])
        self.assertIn("INFO: Offline Windows: Windows 10 Pro build 19045 at %s, its drive C:" % self.win, r.messages)
        listed = [line for line in r.stdout.splitlines() if "to delete: " in line]
        for expected in ("Startup entry to delete: " + self.worm["anna startup"],
                         "Startup entry to delete: " + self.worm["all users startup"],
                         "Directory to delete: " + self.worm["anna folder"],
                         "Directory to delete: " + self.worm["ben folder"]):
            self.assertIn(expected, listed)
        self.assertIn("INFO: Item to restore: 'C:\\.Trashes\\Photos' to 'C:\\Photos'", r.messages)
        for line in ("INFO: Profile searched: C:\\Users\\anna (%s), roaming data: %s (hive file read)" % (ANNA, self.roaming),
                     "INFO: Profile searched: C:\\Users\\ben (%s), roaming data: C:\\Users\\ben\\AppData\\Roaming "
                     "(hive file read)" % BEN):
            self.assertIn(line, r.messages)
        self.assertFalse([m for m in r.messages if "Process to stop" in m or "running user" in m], r.messages)
        self.assertIn("WARNING: Profile on a drive that is not given, not followed: %s D:\\Users\\dora" % DORA,
                      r.messages)
        self.assertEqual(snapshot(self.win), before, "the listing changed the offline Windows")

        # A folder planted where the quarantine goes, owned by Anna (the worm runs as her): set aside untouched.
        planted = self.win / "ProgramData" / "DrovikCleaner"
        planted.mkdir()
        (planted / "Quarantine").mkdir()
        (planted / "Quarantine" / "bait.txt").write_bytes(b"planted")
        os.setxattr(str(planted), "system.ntfs_acl", descriptor(sid(5, 21, 4000, 5000, 6000, 1001), EVERYONE))

        r = self.run_offline("/f")
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        for what, path in self.worm.items():
            self.assertFalse(self.c(path).exists(), what)
        self.assertFalse((self.win / ".Trashes").exists())
        self.assertFalse((self.win / "Photos.lnk").exists())
        for path, data in self.documents.items():
            self.assertEqual(self.c(path).read_bytes(), data, path)
        fields = summary(r.messages)
        self.assertEqual((fields["offline"], fields["left"], fields["profile_dirs"]), ("1", "0", "2"))
        self.assertEqual(fields["processes_stopped"], "0")
        aside = [p for p in (self.win / "ProgramData").iterdir() if p.name.startswith("DrovikCleaner.untrusted.")]
        self.assertEqual(len(aside), 1, sorted(p.name for p in (self.win / "ProgramData").iterdir()))
        self.assertEqual((aside[0] / "Quarantine" / "bait.txt").read_bytes(), b"planted")
        # Its own quarantine, in folders only Administrators and SYSTEM may enter, owned by Administrators.
        quarantine = self.win / "ProgramData" / "DrovikCleaner" / "Quarantine"
        for folder in (quarantine.parent, quarantine) + tuple(quarantine.iterdir()):
            owner, allowed, control = read_descriptor(folder)
            self.assertEqual((owner, allowed), (ADMINISTRATORS, sorted([ADMINISTRATORS, SYSTEM])), folder)
            self.assertTrue(control & 0x1000, "its DACL inherits nothing: %s" % folder)
        kept = {e["path"]: e for e in harness.quarantine(self.on_c())}
        for path in (self.worm["anna folder"] + "svchost.exe", self.worm["anna folder"] + "a1b2c3.js",
                     self.worm["anna startup"], self.worm["ben folder"] + "up.exe", "C:\\Photos.lnk",
                     self.worm["all users startup"]):
            self.assertIn(path, kept)

        # The repaired PC: the same disk is its C:; its quarantine is listed and gives an entry back.
        self.m.registry_value(harness.PROFILE_LIST + "\\" + ANNA, "ProfileImagePath", "REG_SZ", "C:\\Users\\anna")
        running = {"WINCOMPAT_DRIVES": "C=%s" % self.win}
        r = self.m.run("/quarantine", extra_env=running)
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertIn(self.worm["anna folder"] + "a1b2c3.js", r.stdout)
        script = kept[self.worm["anna folder"] + "a1b2c3.js"]
        r = self.m.run("/giveback:%s:%s" % (script["run"], script["n"]), "/f", extra_env=running)
        self.assertEqual(r.code, 0, "\n".join(r.messages[-15:]))
        self.assertEqual(self.c(self.worm["anna folder"] + "a1b2c3.js").read_bytes(), b"// the worm's script")

    def on_c(self):
        """The offline Windows as harness.quarantine reads a machine."""
        win = self.win

        class OnC:
            def c_path(self, windows_path):
                return win / windows_path[3:].replace("\\", "/")
        return OnC()

    def test_a_volume_mounted_read_only_lists_and_refuses_a_clean(self):
        self.unmount()
        self.mount("-o", "ro")
        before = snapshot(self.win)
        r = self.run_offline("/f")
        self.assertEqual(r.code, 10, r.stdout[-3000:])
        refusal = [m for m in r.messages if m.startswith("ERROR: Not cleaned: %s is mounted read-only" % self.win)]
        self.assertEqual(len(refusal), 1, r.messages)
        self.assertIn("shut it down fully (or turn off Fast Startup)", refusal[0])
        self.assertEqual(snapshot(self.win), before)
        r = self.run_offline("/n")
        self.assertEqual(r.code, 10, r.stdout[-3000:])
        self.assertIn("Directory to delete: " + self.worm["ben folder"], r.stdout)

    def test_a_run_that_names_nothing_names_the_mounted_windows_and_leaves_it(self):
        before = snapshot(self.win)
        # No drive named, mapped or found: the discovery reads this machine's mount table.
        r = self.m.run("/f", "/norestart", extra_env={"WINCOMPAT_DRIVES": "", "WINCOMPAT_SYSFS": str(self.m.tmp)})
        self.assertEqual(r.code, 1, r.stdout[-3000:])
        named = [m for m in r.messages if m.startswith("INFO: A Windows that is not running is mounted at %s "
                                                         % self.win)]
        self.assertEqual(len(named), 1, r.messages)
        self.assertTrue(named[0].endswith("; to clean it: %s /windows:%s" % (r.log_path.name.split("_")[0],
                                                                             self.win)), named[0])
        self.assertEqual(snapshot(self.win), before)

    def test_a_folder_that_holds_no_windows_is_refused(self):
        r = self.m.run("/windows:" + str(self.m.tmp / "work"), "/f")
        self.assertEqual(r.code, 1, r.stdout)
        self.assertIn("not a Windows that can be cleaned: no Windows\\System32\\config\\SOFTWARE there",
                      r.stderr)



class OfflineWindowsOnAFolderWithoutDescriptors(OfflineWindows10):
    """The same Windows tree in a plain Linux folder: no NTFS descriptor can be read or written there, so what the
    clean removes goes to the running user's own quarantine, and the run says so."""

    def setUp(self):
        if is_wine():
            self.skipTest("the offline Windows is mapped by the Linux program only")
        MachineTest.setUp(self)
        self.win = self.m.tmp / "win"
        self.win.mkdir()
        self.build_windows()

    def give_anna(self, folder):
        pass  # no descriptor here: her redirect is not hers, and stays unsearched

    def test_list_clean_and_give_back_on_the_repaired_pc(self):
        for path in (self.worm.pop("anna folder"), self.worm.pop("anna startup")):
            shutil.rmtree(self.c(path)) if path.endswith("\\") else self.c(path).unlink()
        data = self.m.tmp / "data"
        r = self.m.run("/windows:" + str(self.win), "/norestart", "/f", extra_env={"XDG_DATA_HOME": str(data)})
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        quarantine = data / "DrovikCleaner" / "Quarantine"
        warning = [m for m in r.messages if m.startswith("WARNING: No NTFS security descriptor can be read or "
                                                         "written at %s: " % self.win)]
        self.assertEqual(len(warning), 1, r.messages[:40])
        self.assertIn("Quarantine", warning[0])
        for what, path in self.worm.items():
            self.assertFalse(self.c(path).exists(), what)
        self.assertFalse((self.win / "ProgramData" / "DrovikCleaner").exists())
        self.assertEqual(len([p for p in quarantine.iterdir() if (p / "manifest.txt").is_file()]), 1)
        self.assertEqual(summary(r.messages)["offline"], "1")

    def test_a_volume_mounted_read_only_lists_and_refuses_a_clean(self):
        self.skipTest("a plain folder is not mounted read-only here")

    def test_a_run_that_names_nothing_names_the_mounted_windows_and_leaves_it(self):
        # A Windows tree in a folder that is no NTFS mount is not named.
        r = self.m.run("/n", extra_env={"WINCOMPAT_DRIVES": "", "WINCOMPAT_SYSFS": str(self.m.tmp)})
        self.assertEqual(r.code, 1, r.stdout[-3000:])
        self.assertFalse([m for m in r.messages if "A Windows that is not running" in m and str(self.win) in m])


class OfflineWindowsFromWindows(MachineTest):
    """The Windows program given a disk from another PC (/windows:F:\\): it checks the folder (a local drive, not its
    own system drive, a Windows there) and cleans that Windows instead of its own: its profiles, its Startup folders
    and its drive C: (F: here), keeping what it removes in that Windows' own quarantine with paths in that Windows'
    letters. Under Wine, whose RegLoadAppKeyW hands back a key that opens nothing, no hive of the Windows on F: can be
    read: the run must say so, search its profiles and Startup folders where its version puts them, and count each
    profile whose hive it could not read as unsearched. The running Windows (the prefix) and its stick E: are never
    touched."""

    drives = ("F", "E", "G")
    removable = ("E",)
    build_windows, c, put = OfflineWindows10.build_windows, OfflineWindows10.c, OfflineWindows10.put

    def setUp(self):
        if not is_wine():
            self.skipTest("the Windows program's own check; the Linux front's is OfflineWindows10's")
        # Run in a Wine session that earlier tests had used, F: was answered at times as a volume without
        # descriptors; a session of its own answers it from this machine's drives.
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=harness.wine_env(), check=False, timeout=120)
        super().setUp()
        self.win = self.m.drives["F"]
        self.build_windows()

    def give_anna(self, folder):
        pass  # Wine keeps no NTFS descriptor

    def refusal(self, r, folder, why):
        self.assertEqual(r.code, 1, r.stdout[-3000:])
        self.assertNotIn("INFO: Scanning for system infection...", r.messages)
        self.assertIn("ERROR: Not a Windows that can be cleaned: %s: %s (nothing was done)." % (folder, why),
                      r.messages)

    def test_its_hives_unread_under_wine_it_is_cleaned_by_its_layout_and_the_running_windows_is_not_touched(self):
        # Where its version puts them, since Wine reads none of its hives: the all-users and Carl's Startup entry.
        by_layout = {"all users startup": "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\"
                                          "Windows Explorer.lnk",
                     "carl startup": "C:\\Users\\carl\\AppData\\Roaming" + STARTUP}
        for path in by_layout.values():
            self.put(path, worm_entry("C:\\Users\\ben\\Updater\\run.js"))
        # The running Windows' own Startup entry and stick: a run for another Windows leaves them.
        running_entry = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Windows Explorer.lnk"
        self.m.write(running_entry, worm_entry("C:\\x\\run.js"))
        harness.infect_stick(self.m)
        running_quarantine = self.m.c_path(harness.QUARANTINE)
        running = (self.m.c_path(running_entry).read_bytes(), snapshot(self.m.drives["E"]),
                   snapshot(running_quarantine) if running_quarantine.is_dir() else None)
        before = snapshot(self.win)

        # A watch would sweep the running PC's sticks as they come: not with /windows:.
        r = self.m.run("/windows:F:\\", "/n", "/watch")
        self.assertEqual(r.code, 10, r.stdout[-3000:])
        self.assertIn("WARNING: /watch sweeps the drives of the Windows running here: not used with /windows:",
                      r.messages)
        self.assertIn("INFO: Offline Windows: (no product name) build (unknown) at F:\\, its drive C:", r.messages)
        self.assertIn("WARNING: Its SOFTWARE hive cannot be read here (its keys cannot be opened, error=6): its "
                      "profiles, and its all-users Startup folder, are searched where its version puts them",
                      r.messages)
        listed = [line for line in r.stdout.splitlines() if "to delete: " in line]
        for expected in ("Startup entry to delete: F:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\"
                         "Startup\\Windows Explorer.lnk",
                         "Startup entry to delete: F:\\Users\\carl\\AppData\\Roaming" + STARTUP,
                         "Directory to delete: F:\\Users\\ben\\Updater\\"):
            self.assertIn(expected, listed)
        self.assertIn("INFO: Item to restore: 'F:\\.Trashes\\Photos' to 'F:\\Photos'", r.messages)
        self.assertFalse([line for line in listed if "E:\\" in line or line.endswith(running_entry)], listed)
        self.assertFalse([m for m in r.messages if "Process to stop" in m or "running user" in m], r.messages)
        for name in ("anna", "ben", "carl"):
            self.assertIn("INFO: Profile searched: F:\\Users\\%s, roaming data: F:\\Users\\%s\\AppData\\Roaming "
                          "(default layout)" % (name, name), r.messages)
            self.assertIn("WARNING: User hive not read (its keys cannot be opened, error=6), its folders are searched "
                          "at the default layout: F:\\Users\\%s\\NTUSER.DAT" % name, r.messages)
        self.assertEqual(snapshot(self.win), before, "the listing changed the offline Windows")

        r = self.m.run("/windows:F:\\", "/norestart", "/f")
        self.assertEqual(r.code, 0, "\n".join(r.messages[-30:]))
        self.assertFalse([m for m in r.messages if m.startswith("WARNING: No NTFS security descriptor")], r.messages)
        for what, path in dict(by_layout, ben=self.worm["ben folder"], shortcut="C:\\Photos.lnk").items():
            self.assertFalse(self.c(path).exists(), what)
        self.assertFalse((self.win / ".Trashes").exists())
        self.assertEqual(self.c("C:\\Photos\\cat.jpg").read_bytes(), b"cat photo")
        for path, data in self.documents.items():
            self.assertEqual(self.c(path).read_bytes(), data, path)
        # Anna's redirected roaming data is where only her unread hive names it: left, and counted as unsearched.
        self.assertTrue(self.c(self.worm["anna startup"]).exists())
        fields = summary(r.messages)
        self.assertEqual((fields["offline"], fields["unsearched"], fields["profiles"], fields["processes_stopped"]),
                         ("1", "3", "3", "0"))
        self.assertEqual((self.m.c_path(running_entry).read_bytes(), snapshot(self.m.drives["E"]),
                          snapshot(running_quarantine) if running_quarantine.is_dir() else None), running,
                         "the running Windows' own Startup entry, stick or quarantine was touched")

        # Its own quarantine, each path in its own letters, for a give-back once it runs again.
        on_f = self.on_f()
        kept = {e["path"]: e for e in harness.quarantine(on_f)}
        for path in (self.worm["ben folder"] + "up.exe", "C:\\Photos.lnk", by_layout["carl startup"],
                     by_layout["all users startup"]):
            self.assertIn(path, kept)
        self.assertFalse([p for p in kept if not p.startswith("C:\\")], sorted(kept))
        copy = kept[self.worm["ben folder"] + "up.exe"]
        r = self.m.run("/windows:F:\\", "/quarantine")
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertIn(self.worm["ben folder"] + "up.exe", r.stdout)
        r = self.m.run("/windows:F:\\", "/giveback:%s:%s" % (copy["run"], copy["n"]), "/f")
        self.assertEqual(r.code, 0, "\n".join(r.messages[-15:]))
        self.assertEqual(self.c(self.worm["ben folder"] + "up.exe").read_bytes(), harness.SCRIPT_HOST)

    def on_f(self):
        """The Windows on F: as harness.quarantine reads a machine."""
        win = self.win

        class OnF:
            def c_path(self, windows_path):
                return win / windows_path[3:].replace("\\", "/")
        return OnF()

    def test_folders_that_are_no_windows_to_clean_here(self):
        rows = [
            ("C:\\", "it is the system drive of the Windows running here (a plain run cleans that one)"),
            ("c:\\windows\\..", "it is the system drive of the Windows running here (a plain run cleans that one)"),
            ("G:\\", "no Windows\\System32\\config\\SOFTWARE there"),
            # A folder of a drive would be swept as the drive that holds it.
            ("F:\\Users", "not a drive's root (name the drive of that disk, F:\\; a Windows in a folder is cleaned "
                          "from Linux)"),
            ("F:\\nowhere", "no such folder"),
            ("F:\\Windows\\System32\\config\\SOFTWARE", "no such folder"),
            ("Q:\\", "no such drive"),
            ("\\\\server\\share", "not a folder on a local drive (name a drive's root, F:\\)"),
        ]
        before = snapshot(self.win)
        for folder, why in rows:
            with self.subTest(folder=folder):
                self.refusal(self.m.run("/windows:" + folder, "/f"), folder, why)
        # Naming no folder is no run of this PC either.
        r = self.m.run("/windows:", "/f")
        self.assertEqual(r.code, 1, r.stdout[-3000:])
        self.assertNotIn("INFO: Scanning for system infection...", r.messages)
        self.assertIn("ERROR: Not a Windows that can be cleaned: /windows: names no folder (nothing was done).",
                      r.messages)
        self.assertEqual(snapshot(self.win), before)


if __name__ == "__main__":
    import unittest
    unittest.main()
