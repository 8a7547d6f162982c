"""Real sticks seen from Linux: the infected drive is an NTFS or FAT file system image, its Windows attributes set
where that file system keeps them, and the Linux build detects, lists and cleans it through WINCOMPAT_DRIVES.
Afterwards the restored folders have read-only and hidden cleared in the file system's own attributes, files keep
theirs, no user.* xattr (on NTFS an alternate data stream) was added and .Trashes is gone.

A drive whose file system keeps no DOS attributes at all (ramfs here) is cleaned too, with one warning in the run log.

Each case mounts a file system (root), unmounts it in its clean-up, and says why it is skipped where it cannot run.
"""

import fcntl
import os
import shutil
import struct
import subprocess
import unittest
from pathlib import Path

import harness
from harness import HIDDEN, READONLY, SYSTEM, MachineTest, is_wine
from test_run import SCAN, after

DIRECTORY, ARCHIVE = 0x10, 0x20
DOS = DIRECTORY | HIDDEN | SYSTEM | READONLY
FAT_IOCTL_GET_ATTRIBUTES = 0x80047210  # _IOR('r', 0x10, __u32)
FAT_IOCTL_SET_ATTRIBUTES = 0x40047211  # _IOW('r', 0x11, __u32)


def kernel_has(fs_type):
    with open("/proc/filesystems") as table:
        return any(line.split()[-1] == fs_type for line in table if line.strip())


def ntfs_get(path):
    return struct.unpack(">I", os.getxattr(str(path), "system.ntfs_attrib_be", follow_symlinks=False))[0]


def ntfs_set(path, attributes):
    os.setxattr(str(path), "system.ntfs_attrib_be", struct.pack(">I", attributes), follow_symlinks=False)


def fat_get(path):
    fd = os.open(str(path), os.O_RDONLY)
    try:
        return struct.unpack("I", fcntl.ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, b"\0" * 4))[0]
    finally:
        os.close(fd)


def fat_set(path, attributes):
    fd = os.open(str(path), os.O_RDONLY)
    try:
        fcntl.ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, struct.pack("I", attributes))
    finally:
        os.close(fd)


def user_xattrs(root):
    """Every user.* xattr below `root` (and on it), by relative path."""
    found = {}
    for path in [root] + sorted(root.rglob("*")):
        names = [n for n in os.listxattr(str(path), follow_symlinks=False) if n.startswith("user.")]
        if names:
            found[str(path.relative_to(root))] = names
    return found


def run_quiet(command):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)


class FileSystemImage:
    """The stick E: is a file system image mounted on the drive's folder (mixed into a MachineTest)."""

    get = set = None

    def skip_reason(self):
        raise NotImplementedError

    def make_and_mount(self, image, at):
        raise NotImplementedError

    def setUp(self):
        if is_wine():
            self.skipTest("Wine reads DOS attributes only from user.DOSATTRIB; this is the Linux layer's reading")
        if os.geteuid() != 0:
            self.skipTest("mounting a file system image needs root")
        reason = self.skip_reason()
        if reason:
            self.skipTest(reason)
        super().setUp()
        self.mounted = None
        e = self.m.drives["E"]
        image = self.m.tmp / "stick.img"
        with open(image, "wb") as f:
            f.truncate(32 * 1024 * 1024)
        result = self.make_and_mount(image, e)
        if result.returncode != 0:
            self.fail("could not mount the image: %s" % result.stderr.decode(errors="replace"))
        self.mounted = e

    def tearDown(self):
        if getattr(self, "mounted", None):
            if run_quiet(["umount", str(self.mounted)]).returncode != 0:
                run_quiet(["umount", "-l", str(self.mounted)])
        if hasattr(self, "m"):
            super().tearDown()

    def attrs(self, windows_path):
        return self.get(self.m.path(windows_path))

    def infect(self):
        m = self.m
        m.mkdir("E:\\.Trashes")
        m.write("E:\\.Trashes\\Photos\\beach.jpg", b"beach photo bytes")
        m.write("E:\\.Trashes\\Photos\\2019\\snow.jpg", b"snow photo bytes")
        m.write("E:\\.Trashes\\plan.docx", b"the plan")
        m.write("E:\\.Trashes\\Photos\\Private\\me.jpg", b"private photo bytes")
        m.write("E:\\.Trashes\\Old\\a.txt", b"an old note")
        m.write("E:\\.Trashes\\123\\tmxbwq.js", b"// stand-in, does nothing")
        m.write("E:\\Photos.lnk", harness.worm_shortcut("Photos"))
        m.write("E:\\plan.docx.lnk", harness.worm_shortcut("plan.docx"))
        m.write("E:\\Old.lnk", harness.worm_shortcut("Old"))
        m.write("E:\\notes.txt", b"the user's own file, never touched")
        m.write("E:\\mine.lnk", harness.user_shortcut())
        # As the worm leaves them under Windows.
        self.set(m.path("E:\\.Trashes"), DIRECTORY | HIDDEN | SYSTEM)
        self.set(m.path("E:\\.Trashes\\Photos"), DIRECTORY | ARCHIVE | HIDDEN | READONLY)
        self.set(m.path("E:\\.Trashes\\Photos\\Private"), DIRECTORY | HIDDEN | READONLY)
        self.set(m.path("E:\\.Trashes\\Photos\\2019\\snow.jpg"), ARCHIVE | HIDDEN)
        self.set(m.path("E:\\.Trashes\\Old"), DIRECTORY | HIDDEN | SYSTEM | READONLY)
        self.set(m.path("E:\\.Trashes\\plan.docx"), ARCHIVE | HIDDEN | READONLY)

    def test_detect_list_and_clean(self):
        self.infect()
        e = self.m.drives["E"]
        xattrs_before = user_xattrs(e)

        r = self.m.run("/s")
        self.assertEqual(r.code, 10, r.stdout)
        finding = [x for x in after(r.messages, SCAN) if x.startswith("INFO: Found malicious file: E:\\") or
                   x == "INFO: Malware's infectious file: E:\\.Trashes\\123\\tmxbwq.js"]
        self.assertEqual(len(finding), 1, r.messages)
        self.assertEqual(self.attrs("E:\\.Trashes\\Photos") & (HIDDEN | READONLY), HIDDEN | READONLY)

        r = self.m.run("/n")
        self.assertEqual(r.code, 10, r.stdout)
        listed = [m for m in r.messages if m.startswith("INFO: ") and ("to restore" in m or "to remove" in m)]
        self.assertIn("INFO: Item to restore: 'E:\\.Trashes\\Photos' to 'E:\\Photos'", listed)
        self.assertIn("INFO: Directory to remove when empty: E:\\.Trashes", listed)
        self.assertTrue((e / ".Trashes" / "Photos").is_dir())

        r = self.m.run()
        self.assertEqual(r.code, 0, r.stdout)
        self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertIn("INFO: Directory removed: 'E:\\.Trashes'", r.messages)
        self.assertFalse([m for m in r.messages if "Hidden attributes cannot be read" in m])
        self.assertFalse((e / ".Trashes").exists())
        self.assertEqual((e / "Photos" / "2019" / "snow.jpg").read_bytes(), b"snow photo bytes")
        self.assertEqual((e / "Old" / "a.txt").read_bytes(), b"an old note")
        self.assertEqual((e / "Photos" / "Private" / "me.jpg").read_bytes(), b"private photo bytes")
        self.assertEqual((e / "notes.txt").read_bytes(), b"the user's own file, never touched")
        self.assertEqual(sorted(p.name for p in e.rglob("*.lnk")), ["mine.lnk"])
        self.assertEqual(self.attrs("E:\\notes.txt") & DOS, 0)
        # Restored folders come back visible and writable, the rest of their attributes kept; a restored file
        # and everything inside a restored folder keep theirs.
        # (Archive is the file system's own bookkeeping: a rename may set it.)
        self.assertEqual(self.attrs("E:\\Photos") & DOS, DIRECTORY)
        self.assertEqual(self.attrs("E:\\Old") & DOS, DIRECTORY | SYSTEM)
        self.assertEqual(self.attrs("E:\\plan.docx") & DOS, HIDDEN | READONLY)
        self.assertEqual(self.attrs("E:\\Photos\\Private") & DOS, DIRECTORY | HIDDEN | READONLY)
        self.assertEqual(self.attrs("E:\\Photos\\2019\\snow.jpg") & DOS, HIDDEN)
        self.assertEqual(user_xattrs(e), xattrs_before, "no user.* xattr (alternate data stream) was added")


@unittest.skipIf(shutil.which("mkntfs") is None or shutil.which("ntfs-3g") is None,
                 "ntfs-3g is not installed (scripts/setup.sh installs it)")
class Ntfs3gStickTest(FileSystemImage, MachineTest):
    get, set = staticmethod(ntfs_get), staticmethod(ntfs_set)

    def skip_reason(self):
        if not os.path.exists("/dev/fuse") or not (kernel_has("fuse") or kernel_has("fuseblk")):
            return "FUSE is not available on this host"
        return None

    def make_and_mount(self, image, at):
        made = run_quiet(["mkntfs", "-F", "-Q", "-q", str(image)])
        return made if made.returncode != 0 else run_quiet(["ntfs-3g", str(image), str(at)])


@unittest.skipIf(shutil.which("mkntfs") is None, "mkntfs is not installed (scripts/setup.sh installs ntfs-3g)")
class Ntfs3StickTest(FileSystemImage, MachineTest):
    get, set = staticmethod(ntfs_get), staticmethod(ntfs_set)

    def skip_reason(self):
        return None if kernel_has("ntfs3") else "the kernel has no ntfs3 driver"

    def make_and_mount(self, image, at):
        made = run_quiet(["mkntfs", "-F", "-Q", "-q", str(image)])
        return made if made.returncode != 0 else run_quiet(["mount", "-t", "ntfs3", "-o", "loop", str(image), str(at)])


@unittest.skipIf(shutil.which("mkfs.vfat") is None, "mkfs.vfat is not installed (scripts/setup.sh installs dosfstools)")
class VfatStickTest(FileSystemImage, MachineTest):
    get, set = staticmethod(fat_get), staticmethod(fat_set)

    def skip_reason(self):
        return None if kernel_has("vfat") else "the kernel has no vfat driver"

    def make_and_mount(self, image, at):
        made = run_quiet(["mkfs.vfat", str(image)])
        return made if made.returncode != 0 else run_quiet(["mount", "-t", "vfat", "-o", "loop", str(image), str(at)])


class NoAttributesStickTest(MachineTest):
    """A drive whose file system keeps no DOS attributes: cleaned all the same, and the run log says once that
    hidden attributes cannot be read or changed there."""

    def setUp(self):
        if is_wine():
            self.skipTest("the warning comes from the Linux layer")
        if os.geteuid() != 0:
            self.skipTest("mounting ramfs needs root")
        super().setUp()
        self.mounted = None
        e = self.m.drives["E"]
        result = run_quiet(["mount", "-t", "ramfs", "none", str(e)])
        if result.returncode != 0:
            self.skipTest("ramfs cannot be mounted here: %s" % result.stderr.decode(errors="replace"))
        self.mounted = e

    def tearDown(self):
        if self.mounted and run_quiet(["umount", str(self.mounted)]).returncode != 0:
            run_quiet(["umount", "-l", str(self.mounted)])
        super().tearDown()

    def test_clean_warns_once(self):
        m = self.m
        m.write("E:\\.Trashes\\Photos\\beach.jpg", b"beach photo bytes")
        m.write("E:\\.Trashes\\keep\\mine.txt", b"the user's own")
        m.write("E:\\.Trashes\\123\\tmxbwq.js", b"// stand-in")
        m.write("E:\\Photos.lnk", harness.worm_shortcut("Photos"))
        r = m.run()
        self.assertEqual(r.code, 0, r.stdout)
        e = m.drives["E"]
        self.assertEqual((e / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")
        warnings = [x for x in r.messages if "Hidden attributes cannot be read or changed on E:\\" in x]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].startswith("WARNING: "), warnings[0])
        tail = after(r.messages, "INFO: Processing 'E:\\'...")
        self.assertLess(tail.index(warnings[0]), tail.index("INFO: Drive disinfected successfully: E:\\"))


if __name__ == "__main__":
    unittest.main()
