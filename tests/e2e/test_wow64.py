"""The shipped 32-bit exe as a WoW64 process (flavour wine32 only): System32 and SysWOW64 hold different script
host stand-ins, so the reference checksums show whether redirection was off while hashing. With it wrongly on,
the System32 name would reach SysWOW64's file and both lines would carry the same digest."""

import hashlib
import unittest

import harness
from harness import MachineTest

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


if __name__ == "__main__":
    unittest.main()
