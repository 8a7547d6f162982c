"""The entry point as a real process: run log framing, crash path, a log that cannot be created."""

import os
import subprocess
import unittest
from pathlib import Path

import harness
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

    def test_the_run_log_is_always_a_new_file(self):
        # Something planted at the very name the run log will take (the run's
        # folder may be the user's Downloads): it stays as it was, the log goes
        # beside it under the next free name, and the console says so.
        outside = self.m.tmp / "outside.txt"  # a file the worm wants overwritten, such as hosts
        outside.write_bytes(b"127.0.0.1 localhost\n")
        plants = [
            ("a link to a file outside", lambda at: os.symlink(str(outside), str(at))),
            ("a dangling link", lambda at: os.symlink(str(self.m.tmp / "made-through-the-link"), str(at))),
            ("a file", lambda at: at.write_bytes(b"the user's own file")),
            ("a folder", lambda at: at.mkdir()),
        ]
        for folder in ("", "logs"):
            for what, plant in plants:
                with self.subTest(what=what, folder=folder or "current"):
                    where = self.m.work / folder
                    where.mkdir(exist_ok=True)
                    for old in where.iterdir():
                        if not old.is_dir() or old.is_symlink():
                            old.unlink()
                        else:
                            old.rmdir()
                    args = ["plant-wait"] + (["/log:" + folder] if folder else [])
                    command = ([harness.WINE, str(PROBE)] if is_wine() else [str(PROBE)]) + args
                    proc = subprocess.Popen(command, cwd=str(self.m.work), env=self.m.env(), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    name = proc.stdout.readline().decode().strip()
                    self.assertTrue(name.endswith(".log"), name)
                    taken = self.m.work / name.replace("\\", "/")
                    plant(taken)
                    out, err = proc.communicate(b"go\n", timeout=120)
                    self.assertEqual(proc.returncode, 0, err.decode(errors="replace")[-2000:])
                    second = name[:-len(".log")] + ".2.log"
                    logged = self.m.work / second.replace("\\", "/")
                    self.assertEqual(timestamps_blanked(logged.read_bytes()), expected_log_bytes([
                        "Begin", "WARNING: Something already stands at the run log's name %s, this run logs to: %s"
                        % (name, second), "End"]))
                    self.assertIn("Something already stands at the run log's name %s, this run logs to: %s"
                                  % (name, second), out.decode(errors="replace"))
                    self.assertEqual(outside.read_bytes(), b"127.0.0.1 localhost\n")
                    self.assertFalse(os.path.lexists(str(self.m.tmp / "made-through-the-link")))
                    if "link" in what:
                        self.assertTrue(taken.is_symlink())
                    elif what == "a file":
                        self.assertEqual(taken.read_bytes(), b"the user's own file")
                    else:
                        self.assertEqual(list(taken.iterdir()), [])
                    self.assertEqual(sorted(p.name for p in where.iterdir()), sorted([taken.name, logged.name]))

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
