"""A running worm: its profile copy and the system script host on a worm script are stopped before the clean
deletes what they run from; what stays locked is deleted at the next restart.

The machine's script host is a real small program built by the project that sleeps until it is killed: under
Wine a mingw exe placed as System32's wscript.exe, natively a Linux program standing in the same place."""

import os
import re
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
        self.write_program(m.windir + "\\system32\\wscript.exe", host)
        if is_wine() and m.c_path(m.windir + "\\syswow64\\wscript.exe").exists():
            self.write_program(m.windir + "\\syswow64\\wscript.exe", host)
        self.worm_dir = m.profile + "\\WinSvc"
        self.copy = self.worm_dir + "\\svchost.exe"
        self.write_program(self.copy, host)
        m.write(self.worm_dir + "\\a1b2c3.js", b"// the worm's script")
        self.bystander_image = "C:\\Tools\\helper.exe"
        self.write_program(self.bystander_image, host)
        m.write(m.startup_folders()[2] + "Windows Explorer.lnk", harness.worm_shortcut("explorer"))
        m.mkdir("E:\\.Trashes", attributes=harness.HIDDEN | harness.SYSTEM)
        m.write("E:\\.Trashes\\Photos\\a.jpg", b"photo")
        m.write(WORM_SCRIPT, b"// stand-in")
        m.write("E:\\Photos.lnk", harness.worm_shortcut("Photos"))
        self.system_host = m.windir + "\\system32\\wscript.exe"

    def write_program(self, path, data):
        self.m.write(path, data).chmod(0o755)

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
        proc.image = image
        self.processes.append(proc)
        return proc

    def start_worm(self):
        self.copy_proc = self.start(self.copy)
        self.script_proc = self.start(self.system_host, WORM_SCRIPT)
        self.bystander = self.start(self.bystander_image, "C:\\Tools\\notes.txt")
        self.wait_running()

    def wait_running(self):
        """Under Wine a process is a Windows process once the loader has put the image's path in its command
        line (under qemu-user, where the command line stays qemu's, once it has mapped its image and kernel32);
        natively it is one as soon as it exists."""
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
            cmdline = Path("/proc/%d/cmdline" % proc.pid).read_bytes()
            if not cmdline.split(b"\0")[0].rsplit(b"/", 1)[-1].startswith(b"qemu-i386"):
                return cmdline[:3].upper() == b"C:\\"
            # The image is mapped before the process is set up; kernel32 once its loader has run. WoW64 may map
            # the image from another folder than the one named: its file name tells.
            name = proc.image.rsplit("\\", 1)[-1].lower().encode()
            maps = Path("/proc/%d/maps" % proc.pid).read_bytes().lower().splitlines()
            return all(any(line.endswith(b"/" + f) for line in maps) for f in (name, b"kernel32.dll"))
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


@unittest.skipIf(is_wine(), "faults are injected through the Linux layer")
class UnstoppableTest(RunningWorm):
    def test_a_process_that_cannot_be_stopped(self):
        self.start_worm()
        record = self.m.tmp / "restart.txt"
        r = self.m.run("/f", extra_env={"WINCOMPAT_FAULTS": "TerminateProcess:1:5:persistent",
                                        "WINCOMPAT_RESTART_RECORD": str(record)})
        msgs = r.messages
        for proc, image in ((self.copy_proc, self.copy), (self.script_proc, self.system_host)):
            self.assertIn("ERROR: KWTPS01: %d '%s' error=0005" % (proc.pid, image), msgs)
        self.assertTrue(all(p.poll() is None for p in self.processes))
        # The clean went on: here the image of a running program can be deleted, and nothing of the user's is lost.
        self.assertFalse(self.m.path(self.worm_dir).exists())
        self.assertTrue((self.m.drives["E"] / "Photos" / "a.jpg").exists())
        self.assertFalse(self.m.path(self.m.startup_folders()[2] + "Windows Explorer.lnk").exists())
        # What still runs has nothing left to run from: a restart ends it.
        self.assertIn("INFO: Cleaning status: 3", msgs)
        self.assertEqual(r.code, 5, msgs)
        self.assertIn("reboot=1", record.read_text())


@unittest.skipIf(is_wine(), "the race is staged through the Linux layer")
class RaceTest(RunningWorm):
    def test_processes_that_end_between_the_list_and_the_stop(self):
        """Each worm process ends by itself just before it would be terminated: stopped, no restart."""
        self.start_worm()
        record = self.m.tmp / "restart.txt"
        r = self.m.run("/f", extra_env={"WINCOMPAT_FAULTS": "ProcessEndsBeforeTerminate:1:5:persistent",
                                        "WINCOMPAT_RESTART_RECORD": str(record)})
        msgs = r.messages
        for proc, image in ((self.copy_proc, self.copy), (self.script_proc, self.system_host)):
            self.assertIn("INFO: Worm process had already ended: %d '%s'" % (proc.pid, image), msgs)
            self.assertTrue(self.gone(proc))
        self.assertFalse([x for x in msgs if "KWTPS01" in x], msgs)
        self.assertIsNone(self.bystander.poll(), "the bystander was stopped")
        self.assertFalse(self.m.path(self.worm_dir).exists())
        self.assertIn("INFO: Cleaning status: 0", msgs)
        self.assertEqual(r.code, 0, msgs)
        self.assertFalse(record.exists())

    def test_a_script_host_whose_command_line_cannot_be_read_is_named(self):
        self.start_worm()
        r = self.m.run("/n", extra_env={"WINCOMPAT_FAULTS": "NtQueryInformationProcess:1:5:persistent"})
        line = ("WARNING: Script host's command line could not be read, it may run the worm: %d '%s'"
                % (self.script_proc.pid, self.system_host))
        self.assertIn(line, r.messages)
        self.assertTrue(all(p.poll() is None for p in self.processes))


def pending_deletes(m):
    """The deletions marked for the next restart: Wine keeps them in the registry, the Linux layer in a file."""
    if not is_wine():
        record = m.tmp / "pending.txt"
        return record.read_text().splitlines() if record.exists() else []
    out = subprocess.run([harness.WINE, "reg", "query", SESSION_MANAGER, "/v", "PendingFileRenameOperations"],
                         env=m.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout
    text = out.decode("utf-8", "replace")
    return [p for p in re.split(r"\\0|\r?\n|\s{2,}", text) if p.startswith("\\??\\")]


SESSION_MANAGER = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager"


class LockedFileTest(RunningWorm):
    """A file of the worm's directory that stays locked after its processes are stopped."""

    def setUp(self):
        super().setUp()
        self.locked = self.worm_dir + "\\a1b2c3.js"
        self.addCleanup(self.forget_pending)
        if is_wine():
            # A second process holds it open without delete sharing.
            self.holder = subprocess.Popen([harness.WINE, str(hold_open_program()), self.locked], env=self.m.env(),
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
            self.addCleanup(self.release)
            self.assertEqual(self.holder.stdout.readline().strip(), b"held")
        else:
            # Here no other process can hold a file against deletion: the directory refuses changes instead.
            subprocess.run(["chattr", "+i", str(self.m.path(self.worm_dir))], check=True)
            self.addCleanup(subprocess.run, ["chattr", "-i", str(self.m.path(self.worm_dir))],
                            stderr=subprocess.DEVNULL, check=False)

    def release(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.holder.kill()
        self.holder.stdout.close()

    def forget_pending(self):
        if is_wine():
            subprocess.run([harness.WINE, "reg", "delete", SESSION_MANAGER, "/v", "PendingFileRenameOperations",
                            "/f"], env=self.m.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=120)

    def env(self):
        return {"WINCOMPAT_RESTART_RECORD": str(self.m.tmp / "restart.txt"),
                "WINCOMPAT_PENDING_DELETES": str(self.m.tmp / "pending.txt")}

    def check_marked(self, r):
        msgs = r.messages
        self.assertTrue(any(x.startswith("ERROR: KWTWOUL03: error=") for x in msgs), msgs)
        self.assertIn("ERROR: KWTC01", msgs)
        marked = [x for x in msgs if x.startswith("INFO: Marked for deletion at restart: ")]
        self.assertIn("INFO: Marked for deletion at restart: " + self.locked, marked)
        self.assertEqual(marked[-1], "INFO: Marked for deletion at restart: " + self.worm_dir)
        pending = "\n".join(pending_deletes(self.m)).lower()
        self.assertIn(self.locked.lower(), pending)
        self.assertIn(self.worm_dir.lower(), pending)
        self.assertTrue(self.m.path(self.locked).exists())  # only marked: the restart deletes it
        self.assertIn("INFO: Cleaning status: 3", msgs)
        self.assertTrue((self.m.drives["E"] / "Photos" / "a.jpg").exists())

    def test_forced_clean_marks_it_and_restarts(self):
        self.start_worm()
        r = self.m.run("/f", extra_env=self.env())
        self.check_marked(r)
        self.assertTrue(self.gone(self.copy_proc))
        self.assertEqual(r.code, 5, r.messages)

    def test_restart_question_answered_no(self):
        self.start_worm()
        code, screen, r = run_in_terminal(self, answer=b"n", extra_env=self.env())
        self.check_marked(r)
        self.assertIn(b"Restart the PC now", screen)
        self.assertIn(b"Please restart", screen)
        self.assertIn("INFO: Reboot canceled by user.", r.messages)
        self.assertEqual(code, 0)

    def test_restart_question_answered_yes(self):
        self.start_worm()
        code, screen, r = run_in_terminal(self, answer=b"y", extra_env=self.env())
        self.check_marked(r)
        self.assertIn(b"Restart the PC now", screen)
        self.assertEqual(code, 5)


def hold_open_program():
    return Path(os.environ.get("DROVIK_HOLD_OPEN", harness.EXE.parent / "tests" /
                               ("hold_open.exe" if is_wine() else "hold_open")))


def run_in_terminal(test, answer, extra_env):
    """Runs the cleaner in a terminal: yes to the removal question, `answer` to the restart question, any key to
    what follows."""
    def key_for(seen):
        if b"Restart the PC now" in seen:
            return b"x" if b"Please restart" in seen or b"Restart Failed" in seen else answer
        if b"Removing" in seen:
            return None  # cleaning: no key until the next question
        return b"y" if b"Yes / No" in seen else None

    code, seen = harness.run_on_terminal(test.m, key_for, extra_env=extra_env)
    command = [harness.WINE, str(harness.EXE)] if is_wine() else [str(harness.EXE)]
    r = harness.Result(subprocess.CompletedProcess(command, code, b"", b""), test.m.work, harness.EXE.name)
    return code, seen, r


class ProfileSafetyTest(MachineTest):
    """The profile check never deletes a known folder of the profile and never goes through a link."""

    def test_copy_in_documents_takes_only_itself(self):
        m = self.m
        copy = m.profile + "\\Documents\\wscript-copy.exe"
        m.write(copy, harness.SCRIPT_HOST)
        m.write(m.profile + "\\Documents\\letter.txt", b"the user's letter")
        m.write(m.profile + "\\Documents\\old\\plan.txt", b"the user's plan")
        # A program of the user's runs from Documents meanwhile (another program: it waits on its input).
        tool = m.write(m.profile + "\\Documents\\tool.exe", hold_open_program().read_bytes())
        tool.chmod(0o755)
        held = m.profile + "\\Documents\\letter.txt"
        command = [harness.WINE, m.profile + "\\Documents\\tool.exe", held] if is_wine() else [str(tool), held]
        user_program = subprocess.Popen(command, env=m.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(user_program.wait, timeout=60)
        self.addCleanup(user_program.kill)
        self.assertEqual(user_program.stdout.readline().strip(), b"held")
        r = m.run("/f")
        msgs = r.messages
        self.assertIsNone(user_program.poll(), "a program of the user's was stopped")
        self.assertTrue(m.path(m.profile + "\\Documents\\tool.exe").exists())
        self.assertIn("WARNING: Known folder kept, only the script host copy deleted: " + copy, msgs)
        self.assertFalse(m.path(copy).exists())
        self.assertEqual(m.path(m.profile + "\\Documents\\letter.txt").read_bytes(), b"the user's letter")
        self.assertEqual(m.path(m.profile + "\\Documents\\old\\plan.txt").read_bytes(), b"the user's plan")
        self.assertIn("INFO: Malicious directories had been cleaned.", msgs)
        self.assertIn("INFO: Cleaning status: 0", msgs)

    def test_linked_folder_is_never_entered(self):
        m = self.m
        outside = m.tmp / "outside"
        outside.mkdir()
        (outside / "host.exe").write_bytes(harness.SCRIPT_HOST)
        (outside / "mine.txt").write_bytes(b"not the profile's")
        link = m.c_path(m.profile) / "Linked"
        link.symlink_to(outside, target_is_directory=True)
        self.addCleanup(lambda: link.unlink() if link.is_symlink() else None)
        r = m.run("/f")
        self.assertTrue((outside / "host.exe").exists())
        self.assertEqual((outside / "mine.txt").read_bytes(), b"not the profile's")
        self.assertTrue(link.is_symlink())
        self.assertNotIn("INFO: Indicator of compromise has been found: " + m.profile + "\\Linked\\host.exe",
                         r.messages)
        self.assertIn("INFO: No sign of malicious user profile directory.", r.messages)


@unittest.skipIf(is_wine(), "faults are injected through the Linux layer")
class CleanStatusTest(MachineTest):
    """The clean's status tells what is left on disk."""

    def infect(self):
        m = self.m
        self.worm_dir = m.profile + "\\WinSvc"
        m.write(self.worm_dir + "\\svchost.exe", harness.SCRIPT_HOST)
        self.entry = m.startup_folders()[2] + "Windows Explorer.lnk"
        m.write(self.entry, harness.worm_shortcut("explorer"))

    def test_table(self):
        # (case, faults, locked worm directory, expected status, exit)
        rows = [
            ("every artefact removed", "", False, 0, 0),
            ("worm directory neither deleted nor marked", "MoveFileExW:1:5:persistent", True, 4, 10),
            ("worm directory marked for restart", "", True, 3, 5),
            ("Startup entry not deleted", "ZwSetInformationFile:1:5:persistent", False, 4, 10),
        ]
        for case, faults, locked, status, code in rows:
            with self.subTest(case=case):
                self.tearDown()
                self.setUp()
                self.infect()
                host = self.m.path(self.worm_dir)
                if locked:
                    subprocess.run(["chattr", "+i", str(host)], check=True)
                try:
                    env = {"WINCOMPAT_RESTART_RECORD": str(self.m.tmp / "restart.txt"),
                           "WINCOMPAT_PENDING_DELETES": str(self.m.tmp / "pending.txt")}
                    if faults:
                        env["WINCOMPAT_FAULTS"] = faults
                    r = self.m.run(extra_env=env)  # output redirected: every box answers yes and shows
                finally:
                    subprocess.run(["chattr", "-i", str(host)], stderr=subprocess.DEVNULL, check=False)
                msgs = r.messages
                self.assertIn("INFO: Cleaning status: %d" % status, msgs)
                self.assertEqual(r.code, code, msgs)
                self.assertEqual("Threat Removed" in r.stdout, status == 0, r.stdout)
                if status == 4:
                    self.assertIn("INFO: Cleaning failed", msgs)
                if faults.startswith("MoveFileExW"):
                    self.assertTrue(any(x.startswith("ERROR: KWTMDR01: ") for x in msgs), msgs)
                    # The Startup entry still went; the KWTC lines stay as they were.
                    self.assertFalse(self.m.path(self.entry).exists())
                    self.assertIn("ERROR: KWTC01", msgs)
                if faults.startswith("DeleteFileW"):
                    self.assertIn("INFO: KWTCODEFL01: " + self.entry, msgs)
                    self.assertIn("ERROR: KWTC03", msgs)


if __name__ == "__main__":
    unittest.main()
