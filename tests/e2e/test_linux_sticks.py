"""A stick cleaned on a Linux machine, with no Windows around it: no drive C:, no script host, no profile. The
stick is named as a folder on the command line (or mapped by WINCOMPAT_DRIVES, the older form); the run checks the
drives only, keeps what it removes in the user's own XDG data folder, lists and gives back from there. Run as root
and as an ordinary user (uid 65534, with a HOME of its own). The Linux build alone: under Wine there is always a C:.
"""

import os
import shutil
import stat
import subprocess
import types
import unittest

import harness
import test_real_filesystems as real
from harness import MachineTest, is_wine
from test_run import snapshot

NOBODY = 65534
# The option that lists the quarantine, and the one that gives back: one place to change when they are renamed.
LIST_QUARANTINE = "/quarantine"
GIVE_BACK = "/giveback:"
DRIVES_ONLY = ("INFO: No drive C: here: no profile, Startup folder or script host to look at; only the drives are "
               "checked.")


def linux_env(m, home, extra=None):
    """The environment of a Linux user's shell: none of the Windows variables, a HOME of its own."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("WINCOMPAT_DRIVES", "USERPROFILE", "APPDATA", "WINDIR", "SYSTEMDRIVE", "XDG_DATA_HOME")}
    env.update(HOME=str(home), WINCOMPAT_RUNTIME_DIR=str(m.tmp / "run"))
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env.update(extra or {})
    return env


@unittest.skipIf(is_wine(), "the Linux build's own front: Wine always has a drive C:")
class LinuxStickTest(MachineTest):
    def setUp(self):
        super().setUp()
        self.stick = self.m.drives["E"]
        self.home = self.m.tmp / "home"
        self.home.mkdir()

    def run_linux(self, *args, as_user=None, extra=None):
        command = [str(harness.EXE)] + list(args)
        if as_user is not None:
            command = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user, "--clear-groups", "--"] + command
        proc = subprocess.run(command, cwd=str(self.m.work), env=linux_env(self.m, self.home, extra),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return harness.Result(proc, self.m.work, harness.EXE.name)

    def as_user(self, uid):
        self.m.hand_to(uid)

    def kept(self, data_home):
        folder = data_home / "DrovikCleaner" / "Quarantine"
        return folder, harness.quarantine(types.SimpleNamespace(c_path=lambda _: folder))

    def check_cleaned(self, r, data_home, uid):
        self.assertEqual(r.code, 0, "\n".join(r.messages[-30:]) + r.stderr)
        self.assertEqual(r.messages.count(DRIVES_ONLY), 1, r.messages)
        self.assertNotIn("ERROR: Couldn't initialize the cleaner!", r.messages)
        self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertEqual((self.stick / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")
        self.assertEqual((self.stick / "plan.docx").read_bytes(), b"the plan")
        self.assertEqual(sorted(p.name for p in self.stick.rglob("*.lnk")), [])
        self.assertFalse((self.stick / ".Trashes").exists())
        folder, entries = self.kept(data_home)
        self.assertEqual(sorted((e["path"], e["kind"]) for e in entries),
                         [("E:\\.Trashes\\123\\abcdef.js", "worm-script"), ("E:\\Photos.lnk", "worm-shortcut"),
                          ("E:\\plan.docx.lnk", "worm-shortcut")])
        self.assertTrue(all(e["bin_sha1"] == e["sha1"] for e in entries), entries)
        # The user's own folders, made for that user alone.
        for each in [folder.parent, folder] + list(folder.iterdir()):
            info = os.lstat(each)
            self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o700, uid), each)

    def test_a_stick_named_as_a_folder_is_cleaned_into_the_users_quarantine(self):
        rows = [
            # (who runs it, XDG_DATA_HOME or None for the default ~/.local/share, how the stick is named)
            (0, "data", "folder"),
            (NOBODY, None, "folder"),
            (NOBODY, None, "relative folder"),
            (0, None, "mapping"),
        ]
        for uid, data, form in rows:
            with self.subTest(uid=uid, data=data, form=form):
                for old in list(self.m.work.iterdir()) + list(self.home.iterdir()) + list(self.stick.iterdir()):
                    shutil.rmtree(old) if old.is_dir() else old.unlink()
                harness.infect_stick(self.m)
                data_home = self.home / data if data else self.home / ".local" / "share"
                extra = {"XDG_DATA_HOME": str(data_home)} if data else {}
                args = ["/f"]
                if form == "folder":
                    args.append(str(self.stick))
                elif form == "relative folder":
                    args.append(os.path.relpath(str(self.stick), str(self.m.work)))
                else:
                    extra["WINCOMPAT_DRIVES"] = "E=%s:removable" % self.stick
                if uid:
                    self.as_user(uid)
                r = self.run_linux(*args, as_user=uid or None, extra=extra)
                self.check_cleaned(r, data_home, uid)
                if form != "mapping":
                    self.assertIn("INFO: E:\\ is the folder %s" % self.stick, r.messages)

    def test_the_sticks_mounted_here_are_found_and_named_before_the_question(self):
        # A sysfs and mount table as the kernel gives them: the stick on a removable disk, a USB disk enclosure
        # that says it is not removable (mounted at a folder whose name holds a tab and a byte that is no UTF-8),
        # another infected folder on a fixed disk.
        sys_root = self.m.tmp / "sys"
        usb = sys_root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb2" / "2-1"
        for number, parent, disk, removable in (("8:1", sys_root / "devices" / "pci0000:00" / "ata1", "sda", "0"),
                                                ("8:17", usb.parent / "usb1", "sdb", "1"),
                                                ("8:33", usb / "2-1:1.0" / "host6", "sdc", "0")):
            part = parent / "block" / disk / (disk + "1")
            part.mkdir(parents=True)
            (part / "partition").write_text("1\n")
            (part.parent / "removable").write_text(removable + "\n")
            (sys_root / "dev" / "block").mkdir(parents=True, exist_ok=True)
            os.symlink(str(part), str(sys_root / "dev" / "block" / number))
        (sys_root / "bus" / "usb").mkdir(parents=True)
        os.symlink("../../../../bus/usb", str(usb / "subsystem"))
        fixed = self.m.tmp / "fixed"
        enclosure = self.m.tmp / "USB\tDISK\udcff"
        harness.infect_stick(self.m)
        for folder in (fixed, enclosure):
            folder.mkdir()
            shutil.copytree(str(self.stick), str(folder), dirs_exist_ok=True)
        fixed_before = snapshot(fixed)
        none = "No removable stick is mounted here; name its folder: %s FOLDER" % harness.EXE_NAME
        mountinfo = self.m.tmp / "mountinfo"
        fixed_line = "22 1 8:1 / %s rw - ext4 /dev/sda1 rw\n" % fixed
        stick_line = "41 22 8:17 / %s rw,nosuid - vfat /dev/sdb1 rw\n" % self.stick
        enclosure_line = "52 22 8:33 / %s rw - ntfs3 /dev/sdc1 rw\n" % str(enclosure).replace("\t", "\\011")
        shown_enclosure = str(enclosure).replace("\t", "\\x09").replace("\udcff", "\\xFF")
        rows = [
            # (mount table, option, exit code, the drives named before the question)
            ("", "/f", 1, None),
            ("", "/n", 1, None),
            (fixed_line, "/f", 1, None),
            (fixed_line + stick_line + enclosure_line, None, 0,
             ["E:\\ is the folder %s (removable, found mounted: /dev/sdb1, vfat)" % self.stick,
              "F:\\ is the folder %s (hot-pluggable, found mounted: /dev/sdc1, ntfs3)"
              % shown_enclosure]),
        ]
        for table, option, code, named in rows:
            with self.subTest(table=table, option=option):
                mountinfo.write_bytes(os.fsencode(table))
                r = self.run_linux(*([option] if option else []),
                                   extra={"WINCOMPAT_MOUNTINFO": str(mountinfo), "WINCOMPAT_SYSFS": str(sys_root)})
                self.assertEqual(r.code, code, r.stdout[-3000:])
                if named is None:
                    self.assertIn(none, r.stdout)
                    self.assertIn("ERROR: %s (nothing was cleaned)" % none, r.messages)
                    self.assertNotIn("INFO: Scanning for system infection...", r.messages)
                    self.assertTrue((self.stick / ".Trashes").exists())
                    continue
                for text in named:
                    self.assertIn("INFO: " + text, r.messages)
                    self.assertLess(r.stdout.index(text), r.stdout.index("Do you want to remove it ?"))
                for folder in (self.stick, enclosure):
                    self.assertFalse((folder / ".Trashes").exists(), folder)
                    self.assertEqual((folder / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")
                self.assertEqual(snapshot(fixed), fixed_before)

    def test_a_folder_that_is_not_there_touches_nothing(self):
        harness.infect_stick(self.m)
        (self.m.tmp / "a-file").write_bytes(b"not a folder")
        before = snapshot(self.stick)
        for wrong, why in (("/nonexistent/dir", "no such folder"), (str(self.m.tmp / "a-file"), "not a folder"),
                           ("missing-stick", "no such folder")):
            with self.subTest(wrong=wrong):
                r = self.run_linux("/f", str(self.stick), wrong)
                self.assertEqual(r.code, 1, r.stdout)
                self.assertIn("%s: %s" % (wrong, why), r.stderr)
                self.assertEqual(r.log_names, [])
                self.assertEqual(snapshot(self.stick), before)
                self.assertEqual(list(self.home.iterdir()), [])

    def test_list_only_changes_nothing_not_even_the_data_folder(self):
        harness.infect_stick(self.m)
        before = snapshot(self.stick)
        r = self.run_linux("/n", str(self.stick))
        self.assertEqual(r.code, 10, r.stdout)
        self.assertIn("INFO: Item to restore: 'E:\\.Trashes\\Photos' to 'E:\\Photos'", r.messages)
        self.assertIn("INFO: A clean would keep 3 files in the quarantine.", r.messages)
        self.assertEqual(snapshot(self.stick), before)
        self.assertEqual(list(self.home.iterdir()), [])

    def test_the_users_quarantine_is_listed_and_gives_back(self):
        harness.infect_stick(self.m)
        self.as_user(NOBODY)
        self.assertEqual(self.run_linux("/f", str(self.stick), as_user=NOBODY).code, 0)
        data_home = self.home / ".local" / "share"
        folder, entries = self.kept(data_home)
        run = entries[0]["run"]
        r = self.run_linux(LIST_QUARANTINE, as_user=NOBODY)
        self.assertEqual(r.code, 0, r.stdout)
        self.assertIn("Quarantine: Z:%s\\" % str(folder).replace("/", "\\"), r.stdout)
        self.assertIn("Quarantine run %s: 3 entries" % run, r.stdout)
        shortcut = next(e for e in entries if e["path"] == "E:\\Photos.lnk")
        # The stick named again, so that E: is the same stick; the worm's shortcut comes back only on yes (/f).
        r = self.run_linux("/f", "%s%s:%d" % (GIVE_BACK, run, shortcut["n"]), str(self.stick), as_user=NOBODY)
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertEqual((self.stick / "Photos.lnk").read_bytes(), harness.worm_shortcut("Photos"))
        self.assertIn("INFO: Given back: E:\\Photos.lnk (%s:%d)" % (run, shortcut["n"]), r.messages)

    def planted_quarantine_is_set_aside(self, how):
        """A folder at the quarantine's place that is not the user's own real folder is never used: it is moved aside
        untouched, and the clean keeps what it removes in a new folder of the user's own."""
        data_home = self.home / ".local" / "share"
        planted = data_home / "DrovikCleaner"
        elsewhere = self.m.tmp / "elsewhere"
        harness.infect_stick(self.m)
        self.as_user(NOBODY)
        data_home.mkdir(parents=True)
        os.chown(str(self.home / ".local"), NOBODY, NOBODY)
        os.chown(str(data_home), NOBODY, NOBODY)
        if how == "a link":
            elsewhere.mkdir()
            os.chown(str(elsewhere), NOBODY, NOBODY)
            os.symlink(str(elsewhere), str(planted))
        else:
            planted.mkdir(mode=0o777)
            os.chmod(str(planted), 0o777)  # root's, open to all: the run could make its folders in it
        r = self.run_linux("/f", str(self.stick), as_user=NOBODY)
        self.check_cleaned(r, data_home, NOBODY)
        aside = [p for p in data_home.iterdir() if p.name.startswith("DrovikCleaner.untrusted.")]
        self.assertEqual(len(aside), 1, list(data_home.iterdir()))
        self.assertTrue([x for x in r.messages if x.startswith("WARNING: Quarantine folder not trusted (") and
                         "moved aside untouched" in x], r.messages)
        # What was planted is as it was, only under another name; nothing was written through it.
        if how == "a link":
            self.assertTrue(aside[0].is_symlink())
            self.assertEqual(os.readlink(str(aside[0])), str(elsewhere))
            self.assertEqual(list(elsewhere.rglob("*")), [])
        else:
            self.assertFalse(aside[0].is_symlink())
            self.assertEqual(aside[0].stat().st_uid, 0)
            self.assertEqual(list(aside[0].iterdir()), [])
        self.assertFalse(planted.is_symlink())
        self.assertEqual(planted.stat().st_uid, NOBODY)

    def test_another_users_quarantine_folder_is_set_aside(self):
        self.planted_quarantine_is_set_aside("another user's")

    def test_a_link_at_the_quarantine_folder_is_set_aside(self):
        self.planted_quarantine_is_set_aside("a link")


@unittest.skipIf(is_wine(), "the Linux build's own front: Wine always has a drive C:")
@unittest.skipIf(shutil.which("mkntfs") is None or shutil.which("ntfs-3g") is None,
                 "ntfs-3g is not installed (scripts/setup.sh installs it)")
class NtfsStickFolderTest(real.FileSystemImage, MachineTest):
    """A real NTFS stick through ntfs-3g, named as a folder: what comes back is visible to Windows."""

    get, set = staticmethod(real.ntfs_get), staticmethod(real.ntfs_set)
    skip_reason = real.Ntfs3gStickTest.skip_reason
    make_and_mount = real.Ntfs3gStickTest.make_and_mount
    test_detect_list_and_clean = None  # test_real_filesystems runs it through the mapping

    def test_restored_items_are_visible_on_ntfs(self):
        self.infect()
        e = self.m.drives["E"]
        home = self.m.tmp / "home"
        home.mkdir()
        proc = subprocess.run([str(harness.EXE), "/f", str(e)], cwd=str(self.m.work), env=linux_env(self.m, home),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        r = harness.Result(proc, self.m.work, harness.EXE.name)
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        self.assertIn(DRIVES_ONLY, r.messages)
        self.assertFalse((e / ".Trashes").exists())
        self.assertEqual(sorted(p.name for p in e.rglob("*.lnk")), ["mine.lnk"])
        self.assertEqual(self.attrs("E:\\Photos") & real.DOS, real.DIRECTORY)
        self.assertEqual(self.attrs("E:\\Old") & real.DOS, real.DIRECTORY | harness.SYSTEM)
        self.assertEqual(self.attrs("E:\\Photos\\2019\\snow.jpg") & real.DOS, harness.HIDDEN)
        self.assertEqual((e / "Photos" / "Private" / "me.jpg").read_bytes(), b"private photo bytes")
        kept = home / ".local" / "share" / "DrovikCleaner" / "Quarantine"
        self.assertEqual(len(harness.quarantine(types.SimpleNamespace(c_path=lambda _: kept))), 4)


if __name__ == "__main__":
    unittest.main()
