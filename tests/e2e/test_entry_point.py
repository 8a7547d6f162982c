"""The entry point as a real process: run log framing, crash path, a log that cannot be created."""

import os
import subprocess
import unittest
from pathlib import Path

from harness import MachineTest, expected_log_bytes, is_wine, timestamps_blanked

PROBE = Path(os.environ.get("DROVIK_CRASH_PROBE", ""))
CRASH_LINES = ["Begin", "ERROR: Fatal error occured, consult support.", "End (crash)"]


class EntryPointTest(MachineTest):
    def test_run_is_framed_by_begin_and_end(self):
        r = self.m.run("ok", exe=PROBE)
        self.assertEqual(r.code, 0)
        self.assertEqual(timestamps_blanked(r.log_bytes), expected_log_bytes(["Begin", "End"]))

    def test_faults_end_in_the_crash_lines(self):
        for fault in ("throw", "access-violation"):
            with self.subTest(fault=fault):
                for old in self.m.work.iterdir():
                    old.unlink()
                r = self.m.run(fault, exe=PROBE)
                self.assertEqual(r.code, 255, r.stderr[-2000:])
                self.assertIn("Fatal error occured, consult support.", r.stdout)
                self.assertEqual(timestamps_blanked(r.log_bytes), expected_log_bytes(CRASH_LINES))

    def test_fault_that_a_system_function_handles_is_no_crash(self):
        # IsBadReadPtr reads the address and takes its own access violation; nothing escapes the run.
        if not is_wine():
            self.skipTest("needs a Windows API that meets and handles an access violation itself")
        r = self.m.run("handled-fault", exe=PROBE)
        self.assertEqual(r.code, 0, r.stdout + r.stderr[-2000:])
        self.assertNotIn("Fatal error", r.stdout)
        self.assertEqual(timestamps_blanked(r.log_bytes), expected_log_bytes(["Begin", "End"]))

    def test_log_that_cannot_be_created(self):
        subprocess.run(["chattr", "+i", str(self.m.work)], check=True)
        try:
            r = self.m.run("ok", exe=PROBE)
        finally:
            subprocess.run(["chattr", "-i", str(self.m.work)], check=True)
        self.assertEqual(r.code, 3)
        self.assertEqual(r.stdout, "Couldn't create log file!")
        self.assertEqual(list(self.m.work.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
