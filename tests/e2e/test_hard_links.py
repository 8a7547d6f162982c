"""The worm's script as another name of a system file (a hard link, which a user may make to any file it can read):
the clean deletes the worm's name and nothing about the file itself changes. Its other name keeps its bytes, its
attributes (read-only, hidden, system, where the file system keeps them) and, on Linux, its mode bits. Rows: a
stick's script folder, the worm's profile folder, a stick named as a Linux folder (a shadow file of mode 0400 and a
file of mode 0600), and an NTFS stick (ntfs-3g) whose own attributes hold the bits.
"""

import os
import shutil
import stat
import subprocess
import unittest

import harness
import test_real_filesystems as real
from harness import HIDDEN, READONLY, SYSTEM, MachineTest, is_wine

RHS = READONLY | HIDDEN | SYSTEM
SYSTEM_BYTES = b"127.0.0.1 localhost (the system's own)"


def draw_system_file(path, attributes, mode):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(SYSTEM_BYTES)
    if attributes is not None:
        harness.set_dos_attributes(path, attributes)
    os.chmod(str(path), mode)


def seen_attributes(path):
    """The attributes as the flavour's Windows side reads them. Natively the Linux layer's store, exactly as it stands
    (no xattr where there was none); Wine takes hidden and system from user.DOSATTRIB and read-only from the write
    bits alone, and leaves read-only out of the xattr it writes."""
    attributes = harness.dos_attributes(path)
    if not is_wine():
        return attributes
    writable = os.lstat(str(path)).st_mode & 0o222
    return ((attributes or 0) & (HIDDEN | SYSTEM)) | (0 if writable else READONLY)


def state(path, attributes=seen_attributes):
    """What a file is apart from its names: bytes, attributes (as its file system keeps them) and mode."""
    info = os.lstat(str(path))
    return path.read_bytes(), attributes(path), stat.S_IMODE(info.st_mode)


class HardLinkTest(MachineTest):
    def check_unchanged(self, other, before, worm_names, r, attributes=seen_attributes):
        self.assertEqual(state(other, attributes), before)
        self.assertEqual(os.lstat(str(other)).st_nlink, 1, "a worm's name still stands")
        for name in worm_names:
            self.assertFalse(os.path.lexists(str(name)), name)
        self.assertFalse([m for m in r.messages if m.startswith("WARNING: Deleted, but")], r.messages)

    def test_a_script_on_a_stick(self):
        # Outside the stick but on its file system, as a system file is on a PC's disk.
        hosts = self.m.tmp / "system" / "hosts"
        draw_system_file(hosts, RHS, 0o444)
        before = state(hosts)
        harness.infect_stick(self.m)
        script = self.m.path("E:\\.Trashes\\123\\abcdef.js")
        script.unlink()
        os.link(str(hosts), str(script))
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, "\n".join(r.messages[-30:]))
        self.assertIn("INFO: Drovik's script directory cleaned.", r.messages)
        self.check_unchanged(hosts, before, [script], r)

    def test_a_script_in_the_worms_profile_folder(self):
        # The profile's worm folder goes whole; its script is another name of a read-only, hidden, system file of
        # the Windows folder, as win.ini may be.
        system = self.m.windir + "\\drovik-test-win.ini"
        self.m.write(system, SYSTEM_BYTES)
        ini = self.m.path(system)
        draw_system_file(ini, RHS, 0o444)
        before = state(ini)
        folder = self.m.profile + "\\x"
        self.m.write(folder + "\\host.exe", harness.SCRIPT_HOST)
        script = self.m.path(folder + "\\a1b2.js")
        os.link(str(ini), str(script))
        try:
            r = self.m.run("/f")
            self.assertEqual(r.code, 0, "\n".join(r.messages[-30:]))
            self.assertIn("INFO: Malicious directories had been cleaned.", r.messages)
            self.assertFalse(self.m.path(folder).exists())
            self.check_unchanged(ini, before, [script], r)
        finally:
            if os.path.lexists(str(script)):
                os.unlink(str(script))
            os.chmod(str(ini), 0o644)

    @unittest.skipIf(is_wine(), "the Linux build's own front: a stick named as a folder")
    def test_scripts_on_a_linux_stick_folder(self):
        etc = self.m.tmp / "etc"
        shadow, other = etc / "shadow", etc / "subuid"
        draw_system_file(shadow, None, 0o400)
        draw_system_file(other, None, 0o600)
        before = {shadow: state(shadow), other: state(other)}
        stick = self.m.drives["E"]
        harness.infect_stick(self.m)
        scripts = [stick / ".Trashes" / "123" / "abcdef.js", stick / ".Trashes" / "123" / "ghijkl.js"]
        scripts[0].unlink()
        os.link(str(shadow), str(scripts[0]))
        os.link(str(other), str(scripts[1]))
        env = {k: v for k, v in os.environ.items() if k not in ("WINCOMPAT_DRIVES", "USERPROFILE", "APPDATA")}
        env.update(WINCOMPAT_RUNTIME_DIR=str(self.m.tmp / "run"), HOME=str(self.m.tmp),
                   XDG_DATA_HOME=str(self.m.tmp / "data"))
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        proc = subprocess.run([str(harness.EXE), "/f", str(stick)], cwd=str(self.m.work), env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        r = harness.Result(proc, self.m.work, harness.EXE_NAME)
        self.assertEqual(r.code, 0, "\n".join(r.messages[-30:]))
        for path in (shadow, other):
            # No attribute was stored where the mode says it all.
            self.assertEqual(os.listxattr(str(path)), [], path)
            self.check_unchanged(path, before[path], scripts, r)


@unittest.skipIf(shutil.which("mkntfs") is None or shutil.which("ntfs-3g") is None,
                 "ntfs-3g is not installed (scripts/setup.sh installs it)")
class NtfsHardLinkTest(real.FileSystemImage, MachineTest):
    """The same on an NTFS stick (ntfs-3g): the attributes are NTFS's own, the hard link a real one."""

    get, set = staticmethod(real.ntfs_get), staticmethod(real.ntfs_set)
    skip_reason = real.Ntfs3gStickTest.skip_reason
    make_and_mount = real.Ntfs3gStickTest.make_and_mount
    test_detect_list_and_clean = None  # the stick test of test_real_filesystems, not this one

    def test_a_script_on_an_ntfs_stick(self):
        harness.infect_stick(self.m)
        e = self.m.drives["E"]
        hosts = e / "Windows" / "hosts"
        hosts.parent.mkdir()
        hosts.write_bytes(SYSTEM_BYTES)
        self.set(hosts, real.ARCHIVE | RHS)
        before = state(hosts, self.get)
        script = e / ".Trashes" / "123" / "abcdef.js"
        script.unlink()
        os.link(str(hosts), str(script))
        xattrs_before = os.listxattr(str(hosts))
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, "\n".join(r.messages[-30:]))
        self.assertIn("INFO: Drovik's script directory cleaned.", r.messages)
        HardLinkTest.check_unchanged(self, hosts, before, [script], r, self.get)
        # Nor a user.* xattr, which NTFS would keep as an alternate data stream.
        self.assertEqual(os.listxattr(str(hosts)), xattrs_before)


if __name__ == "__main__":
    unittest.main()
