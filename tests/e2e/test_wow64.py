"""The shipped 32-bit exe as a WoW64 process (flavour wine32 only): System32 and SysWOW64 hold different script
host stand-ins, so the reference checksums show whether redirection was off while hashing. With it wrongly on,
the System32 name would reach SysWOW64's file and both lines would carry the same digest."""

import hashlib
import os
import subprocess
import time
import unittest
from pathlib import Path

import harness
from harness import MachineTest

def wine_has_wow64_query():
    """Wine 8's 32-bit ntdll exports NtWow64ReadVirtualMemory64 but not NtWow64QueryInformationProcess64."""
    for ntdll in Path("/usr/lib").glob("*/wine/i386-windows/ntdll.dll"):
        return b"NtWow64QueryInformationProcess64" in ntdll.read_bytes()
    return False


# The 64-bit twin's stand-in of the script host: a real 64-bit program that sleeps until it is killed.
STAND_IN_64 = Path(os.environ.get("DROVIK_SCRIPT_HOST_64",
                                  harness.REPO / "build" / "windows-x64" / "tests" / "script_host_stand_in.exe"))

NATIVE_HOST = b"MZ" + b"System32 stand-in of the script host\0" * 48
WOW_HOST = b"MZ" + b"SysWOW64 stand-in of the script host\0" * 48


def sha1(data):
    return hashlib.sha1(data).hexdigest()


class Wow64Test(MachineTest):
    def setUp(self):
        if harness.FLAVOUR != "wine32":
            self.fail("test_wow64 needs the wine32 flavour (a WoW64 process)")
        super().setUp()
        self.m.write(self.m.windir + "\\system32\\wscript.exe", NATIVE_HOST)
        self.m.write(self.m.windir + "\\syswow64\\wscript.exe", WOW_HOST)

    def test_both_script_hosts_are_told_apart_and_their_copies_removed(self):
        native_copy = self.m.profile + "\\tools"
        wow_copy = self.m.appdata + "\\helper"
        self.m.write(native_copy + "\\svc.exe", NATIVE_HOST)
        self.m.write(wow_copy + "\\svc.exe", WOW_HOST)
        r = self.m.run()  # output redirected: the removal question answers yes
        msgs = r.messages
        self.assertIn("INFO: WoW64: True", msgs)
        self.assertIn("INFO: Checksum1: " + sha1(WOW_HOST), msgs)
        self.assertIn("INFO: Checksum2: " + sha1(NATIVE_HOST), msgs)
        self.assertIn("INFO: Indicator of compromise has been found: " + native_copy + "\\svc.exe", msgs)
        self.assertIn("INFO: Indicator of compromise has been found: " + wow_copy + "\\svc.exe", msgs)
        self.assertFalse(self.m.c_path(native_copy).exists(), msgs)
        self.assertFalse(self.m.c_path(wow_copy).exists(), msgs)
        self.assertIn("INFO: Malicious directories had been cleaned.", msgs)
        self.assertEqual(r.code, 0, r.stdout)
        # Both stand-ins are still where they were: only copies are removed.
        self.assertEqual(self.m.c_path(self.m.windir + "\\system32\\wscript.exe").read_bytes(), NATIVE_HOST)
        self.assertEqual(self.m.c_path(self.m.windir + "\\syswow64\\wscript.exe").read_bytes(), WOW_HOST)

    def test_a_64_bit_script_host_on_a_worm_script_is_stopped(self):
        """On 64-bit Windows the worm's shortcut starts the 64-bit script host; the 32-bit run reads its command
        line through ntdll's WoW64 calls."""
        if not STAND_IN_64.is_file():
            self.skipTest("no 64-bit stand-in (build the windows-x64 preset): %s" % STAND_IN_64)
        m = self.m
        host = m.write(m.windir + "\\system32\\wscript.exe", STAND_IN_64.read_bytes())
        host.chmod(0o755)
        m.mkdir("E:\\.Trashes", attributes=harness.HIDDEN | harness.SYSTEM)
        m.write("E:\\.Trashes\\123\\abc.js", b"// stand-in")
        env = m.env({"WINEDLLOVERRIDES": "mscoree,mshtml=;wscript.exe=n"})
        proc = subprocess.Popen(["/usr/lib/wine/wine64", m.windir + "\\system32\\wscript.exe",
                                 "E:\\.Trashes\\123\\abc.js"], env=env, cwd=str(m.work),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            self.check_stopped(m, proc)
        finally:
            # Ended before tearDown puts the prefix's own script host back.
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=30)

    def check_stopped(self, m, proc):
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                if Path("/proc/%d/cmdline" % proc.pid).read_bytes()[:3].upper() == b"C:\\":
                    break
            except OSError:
                pass
            time.sleep(0.2)
        r = m.run("/f")
        msgs = r.messages
        self.assertIn("INFO: WoW64: True", msgs)
        image = (m.windir + "\\system32\\wscript.exe").lower()
        if not wine_has_wow64_query():
            # No way works here: the technician is told which script host may still run the worm.
            self.assertTrue([x for x in msgs if x.startswith("WARNING: Script host's command line could not be read")
                             and x.lower().endswith("'%s'" % image)], msgs)
            self.assertIsNone(proc.poll(), "a process whose command line was not read was stopped")
            self.skipTest("this Wine's 32-bit ntdll has no NtWow64QueryInformationProcess64: the stop cannot be "
                          "shown, the WARNING that names the process was")
        self.assertTrue([x for x in msgs if x.startswith("INFO: Worm process stopped: ") and
                         x.lower().endswith("'%s'" % (m.windir + "\\system32\\wscript.exe").lower())], msgs)
        self.assertFalse([x for x in msgs if "command line could not be read" in x], msgs)
        proc.wait(timeout=30)


if __name__ == "__main__":
    unittest.main()
