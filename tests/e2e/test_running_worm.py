"""A running worm: its profile copy and the system script host on a worm script are stopped before the clean
deletes what they run from; what stays locked is deleted at the next restart.

The machine's script host is a real small program built by the project that sleeps until it is killed: under
Wine a mingw exe placed as System32's wscript.exe, natively a Linux program standing in the same place."""

import os
import pty
import re
import select
import shutil
import subprocess
import time
import unittest
from pathlib import Path

import harness
from harness import MachineTest, is_wine

STAND_IN = Path(os.environ.get("DROVIK_SCRIPT_HOST", harness.EXE.parent / "tests" /
                               ("script_host_stand_in.exe" if is_wine() else "script_host_stand_in")))
SCAN = "INFO: Scanning for system infection..."
WORM_SCRIPT = "E:\\.Trashes\\123\\abc.js"


class RunningWorm(MachineTest):
    """A machine whose worm runs: the profile copy, the script host on a worm script, and a bystander."""

    def setUp(self):
        super().setUp()
        m = self.m
        self.processes = []
        host = STAND_IN.read_bytes()
        self.assertLess(len(host), 0x40000, "the stand-in must be small enough to be hashed")
        m.write(m.windir + "\\system32\\wscript.exe", host)
        if is_wine() and m.c_path(m.windir + "\\syswow64\\wscript.exe").exists():
            m.write(m.windir + "\\syswow64\\wscript.exe", host)
        self.worm_dir = m.profile + "\\WinSvc"
        self.copy = self.worm_dir + "\\svchost.exe"
        m.write(self.copy, host)
        m.write(self.worm_dir + "\\settings.dat", b"the worm's own data")
        self.bystander_image = "C:\\Tools\\helper.exe"
        m.write(self.bystander_image, host)
        m.write(m.startup_folders()[2] + "Windows Explorer.lnk", harness.worm_shortcut("explorer"))
        m.mkdir("E:\\.Trashes", attributes=harness.HIDDEN | harness.SYSTEM)
        m.write("E:\\.Trashes\\Photos\\a.jpg", b"photo")
        m.write(WORM_SCRIPT, b"// stand-in")
        m.write("E:\\Photos.lnk", harness.worm_shortcut("Photos"))
        self.system_host = m.windir + "\\system32\\wscript.exe"

    def tearDown(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        super().tearDown()

    def start(self, image, *args):
        """Starts `image` (a Windows path on the machine) detached from this test's pipes, so that it outlives
        the launching command while the cleaner runs; it is killed in the clean-up."""
        if is_wine():
            # The stand-in placed as System32's wscript.exe must run as itself, not as Wine's own script host.
            env = self.m.env({"WINEDLLOVERRIDES": "mscoree,mshtml=;wscript.exe=n"})
            command = [harness.WINE, image] + list(args)
        else:
            env = self.m.env()
            command = [str(self.m.path(image))] + list(args)
        proc = subprocess.Popen(command, env=env, cwd=str(self.m.work), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.processes.append(proc)
        return proc

    def start_worm(self):
        self.copy_proc = self.start(self.copy)
        self.script_proc = self.start(self.system_host, WORM_SCRIPT)
        self.bystander = self.start(self.bystander_image, "C:\\Tools\\notes.txt")
        self.wait_running()

    def wait_running(self):
        """Under Wine a process is a Windows process once the loader has put the image's path in its command
        line; natively it is one as soon as it exists."""
        deadline = time.time() + 60
        while time.time() < deadline:
            if all(self.started(p) for p in self.processes):
                return
            time.sleep(0.2)
        self.fail("the worm's processes did not start")

    @staticmethod
    def started(proc):
        if proc.poll() is not None:
            return False
        if not is_wine():
            return True
        try:
            return Path("/proc/%d/cmdline" % proc.pid).read_bytes()[:3].upper() == b"C:\\"
        except OSError:
            return False

    def gone(self, proc, timeout=30):
        try:
            proc.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stopped_line(self, proc, image):
        """The log line of a stopped process: natively the pid is the Linux one; Wine numbers its own."""
        pid = str(proc.pid) if not is_wine() else r"\d+"
        return re.compile("^INFO: Worm process stopped: %s '%s'$" % (pid, re.escape(image)), re.I)


class StopTest(RunningWorm):
    def test_forced_clean_stops_the_worm_and_spares_the_bystander(self):
        self.start_worm()
        r = self.m.run("/f")
        msgs = r.messages
        self.assertTrue(self.gone(self.copy_proc), "the profile copy still runs")
        self.assertTrue(self.gone(self.script_proc), "the script host on the worm script still runs")
        self.assertIsNone(self.bystander.poll(), "the bystander was stopped")
        for proc, image in ((self.copy_proc, self.copy), (self.script_proc, self.system_host)):
            pattern = self.stopped_line(proc, image)
            self.assertEqual(len([x for x in msgs if pattern.match(x)]), 1, (image, msgs))
        self.assertEqual(len([x for x in msgs if "Worm process stopped" in x]), 2, msgs)
        self.assertFalse(self.m.path(self.worm_dir).exists(), msgs)
        self.assertIn("INFO: Malicious directories had been cleaned.", msgs)
        self.assertNotIn("ERROR: KWTC01", msgs)
        self.assertTrue((self.m.drives["E"] / "Photos" / "a.jpg").exists())
        self.assertTrue(self.m.path(self.bystander_image).exists())
        self.assertEqual(r.code, 0, msgs)
        self.assertIn("INFO: Cleaning status: 0", msgs)

    def test_list_only_names_the_processes_and_stops_nothing(self):
        self.start_worm()
        r = self.m.run("/n")
        msgs = r.messages
        listed = [x for x in msgs if x.startswith("INFO: Process to stop: ")]
        self.assertEqual(len(listed), 2, msgs)
        joined = "\n".join(listed).lower()
        self.assertIn("'%s'" % self.copy.lower(), joined)
        self.assertIn("'%s'" % self.system_host.lower(), joined)
        for line in listed:
            self.assertIn(line[len("INFO: "):] + "\n", r.stdout)
        self.assertEqual(r.code, 10)
        self.assertTrue(all(p.poll() is None for p in self.processes), "a list-only run stopped a process")
        self.assertTrue(self.m.path(self.copy).exists())

    def test_silent_run_stops_nothing(self):
        self.start_worm()
        r = self.m.run("/s")
        self.assertEqual(r.code, 10)
        self.assertTrue(all(p.poll() is None for p in self.processes), "a silent run stopped a process")
        self.assertFalse([x for x in r.messages if "Worm process" in x or "Process to stop" in x])


if __name__ == "__main__":
    unittest.main()
