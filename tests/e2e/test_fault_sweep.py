"""Faults and kills at every file-system call of a clean: nothing of the user's is lost, the log names what failed,
and a second, fault-free run leaves the machine as one uninterrupted run does.

The Linux layer fails any use of any call (WINCOMPAT_FAULTS) or kills the process at its Nth call
(WINCOMPAT_KILL_AT); a fault-free run first tells how many uses of each call a clean makes (WINCOMPAT_CALL_REPORT).

By default a quick subset runs (uses 1, 2 and the last of each call; kills at a stride). DROVIK_FAULT_SWEEP=full
runs every use of every call and a kill at every call.
"""

import hashlib
import os
import subprocess
import time
import unittest
from pathlib import Path

import harness
from harness import HIDDEN, READONLY, Machine, is_wine

FULL = os.environ.get("DROVIK_FAULT_SWEEP", "quick") == "full"

# The calls a clean makes on files, directories and volumes.
CALLS = ("CreateFileW", "ReadFile", "WriteFile", "ZwSetInformationFile", "ZwQueryDirectoryFile",
         "GetFileAttributesW", "FindFirstFileW", "FindNextFileW",
         "FindFirstVolumeW", "FindNextVolumeW", "GetVolumePathNamesForVolumeNameW", "ZwCreateFile",
         "ZwDeviceIoControlFile",
         # and on the worm's running process
         "CreateToolhelp32Snapshot", "Process32FirstW", "Process32NextW", "OpenProcess", "QueryFullProcessImageNameW",
         "NtQueryInformationProcess", "TerminateProcess", "WaitForSingleObject",
         # and on the quarantine, where every file is kept before it is deleted
         "CreateDirectoryW", "GetFileInformationByHandle", "FlushFileBuffers",
         # and on the registry: the profile list, and a logged-off user's hive file
         "RegOpenKeyExW", "RegEnumKeyExW", "RegQueryValueExW", "RegLoadAppKeyW")
ACCESS_DENIED = 5
DISK_FULL = 112

# Texts by which a run's log says that something failed.
FAILURE_MARKS = ("KWTDBF0", "KWTPDC02: ", "KWTSRD0", "KWTWOUL03: error=", "KWTC01", "KWTC02", "KWTC03",
                 "KWTCODEFL01: ", "KWTIIBLF01: ", "Not conforming checksum: ", "consistency error: ",
                 "Couldn't clean drovik's script directory: ", "Fatal error occured, consult support.",
                 "Couldn't initialize the cleaner!", "KWTREF01: ", "KWTPS0", "KWTMDR01: ", "KWTQK01: ", "ERROR: KWTWD0",
                 "KWTWOUL04: ", "Not deleted, ", "KWTWOUL05: ", "changed while being looked into",
                 "User hive not read (", "The profile list could not be read",
                 "Profile passed over, its entry cannot be read: ", "Roaming data folder passed over (",
                 "Profile passed over (unreadable", "Not moved, ", "Not removed, ", "Not changed, ",
                 "Startup entry could not be read, kept: ", "Startup entry could not be looked at, ",
                 "Startup folder could not be looked into, ", "Profile folder could not be looked at (")
CRASH_TAIL = ["ERROR: Fatal error occured, consult support.", "End (crash)"]

STARTUP_ENTRY = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Windows Explorer.lnk"

# The user's items the worm hid: place relative to the drive root -> content (None: a directory).
HIDDEN_ITEMS = {
    "Photos": None,
    "Photos\\a.jpg": b"\xff\xd8 first photo" * 40,
    "Photos\\Trip": None,
    "Photos\\Trip\\b.jpg": b"\xff\xd8 second photo" * 50,
    "Photos\\Trip\\Day2": None,
    "Photos\\Trip\\Day2\\c.jpg": b"\xff\xd8 third photo",
    "Photos\\Trip\\Day2\\empty.txt": b"",
    "report.docx": b"PK quarterly report" * 100,
    "Secret": None,  # hidden and read-only before the worm came
    "Secret\\diary.txt": b"dear diary",
    "work\\plan.docx": b"PK the plan",
    "work\\notes": None,
    "work\\notes\\n1.txt": b"note one",
}
# The items the worm replaced by shortcuts (item + ".lnk" in the item's parent directory).
SHORTCUT_ITEMS = ("Photos", "report.docx", "Secret", "work\\plan.docx", "work\\notes")
# The user's things the worm left alone: they must stay as they are.
KEPT_ITEMS = {
    "E:\\readme.txt": b"read me",
    "E:\\work\\visible.txt": b"visible all along",
    "E:\\mine.lnk": harness.user_shortcut(),
}
SCRIPT = "E:\\.Trashes\\123\\x.js"
# The logged-off user: the Linux layer's SID of uid 1004, who owns her redirect.
LENA, LENA_ROAMING = "S-1-5-21-0-0-0-1004", "C:\\Redirected\\lena"
LENA_STARTUP = LENA_ROAMING + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Windows Explorer.lnk"


# The machine's script host: the project's stand-in, a real program that sleeps until killed.
STAND_IN = Path(os.environ.get("DROVIK_SCRIPT_HOST", harness.EXE.parent / "tests" / "script_host_stand_in"))


def build_machine():
    m = Machine(("E",), ("E",))
    host = STAND_IN.read_bytes()
    m.write(m.windir + "\\system32\\wscript.exe", host)
    m.write(STARTUP_ENTRY, harness.worm_shortcut("explorer"))
    copy = m.write(m.profile + "\\Wormdir\\svchost.exe", host)
    copy.chmod(0o755)
    # The worm runs from its profile copy while the cleaner works; whatever is left of it goes with the machine.
    m.worm = subprocess.Popen([str(copy)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    m.write(m.profile + "\\Documents\\letter.txt", b"the user's letter")
    # A logged-off user whose own hive file redirects her roaming data, with the worm's Startup entry there.
    folder, roaming = m.add_profile("lena", LENA, roaming=LENA_ROAMING, hive_file=True)
    os.chown(str(m.path(roaming)), 1004, 1004)
    m.write(LENA_STARTUP, harness.worm_shortcut("explorer"))
    m.write(folder + "\\Documents\\cv.txt", b"lena's cv")
    m.mkdir("E:\\.Trashes", attributes=HIDDEN)
    for place, content in HIDDEN_ITEMS.items():
        if content is None:
            m.mkdir("E:\\.Trashes\\" + place)
        else:
            m.write("E:\\.Trashes\\" + place, content)
    harness.set_dos_attributes(m.path("E:\\.Trashes\\Secret"), HIDDEN | READONLY)
    for place in SHORTCUT_ITEMS:
        m.write("E:\\" + place + ".lnk", harness.worm_shortcut(place.rsplit("\\", 1)[-1]))
    for path, content in KEPT_ITEMS.items():
        m.write(path, content)
    m.write(SCRIPT, b"var worm = 1;\n")
    return m


def close_machine(m):
    if m.worm.poll() is None:
        m.worm.kill()
    m.worm.wait(timeout=30)
    m.close()


def snapshot(m):
    """Every file and directory of drives C and E: place -> (content hash or 'dir', hidden/read-only bits). The
    quarantine is left out: each run keeps in a folder of its own (kept_problems looks into it)."""
    state = {}
    quarantine = str(m.c_path(harness.QUARANTINE).parent)
    for letter, root in (("C", m.c_root), ("E", m.drives["E"])):
        for dirpath, dirnames, filenames in os.walk(root):
            if dirpath == str(m.c_root / "ProgramData"):
                dirnames[:] = [d for d in dirnames if str(Path(dirpath) / d) != quarantine]
            for name in dirnames + filenames:
                host = Path(dirpath) / name
                place = letter + ":\\" + str(host.relative_to(root)).replace("/", "\\")
                kind = "dir" if host.is_dir() else hashlib.sha1(host.read_bytes()).hexdigest()
                state[place] = (kind, (harness.dos_attributes(host) or 0) & (HIDDEN | READONLY))
    return state


def comparable(state, empty_folders_left=False):
    """The state without the hidden and read-only bits of .Trashes itself: the cleaner shows a .Trashes it cannot
    remove, and a run that finds no worm file (the second one) has no reason to look at it again.

    With `empty_folders_left`, the folders of .Trashes that hold nothing (and .Trashes itself when it holds no more)
    are left out too."""
    out = dict(state)
    if "E:\\.Trashes" in out:
        out["E:\\.Trashes"] = (out["E:\\.Trashes"][0], None)
    if empty_folders_left:
        folders = sorted((p for p, v in out.items() if v[0] == "dir" and (p + "\\").startswith("E:\\.Trashes\\")),
                         key=len, reverse=True)
        for folder in folders:
            if not any(p.startswith(folder + "\\") for p in out):
                del out[folder]
    return out


def digest(content):
    return "dir" if content is None else hashlib.sha1(content).hexdigest()


def lost_items(state):
    """The user's items that are neither back in place nor still in .Trashes, each with what happened."""
    lost = []
    for place, content in HIDDEN_ITEMS.items():
        want = digest(content)
        spots = [state.get("E:\\" + place), state.get("E:\\.Trashes\\" + place)]
        if not any(s is not None and s[0] == want for s in spots):
            lost.append("E:\\.Trashes\\" + place)
    for place, content in KEPT_ITEMS.items():
        if state.get(place, (None,))[0] != digest(content):
            lost.append(place)
    letter = state.get("C:\\Users\\%s\\Documents\\letter.txt" % harness.USER, (None,))[0]
    if letter != digest(b"the user's letter"):
        lost.append("Documents\\letter.txt")
    return lost


def kept_problems(m, initial, state):
    """Files a run took (gone from their place and not moved back out of .Trashes) that the quarantine does not hold
    byte for byte under the path they had or were moved back to; and files kept twice."""
    entries = [e for e in harness.quarantine(m) if e["bin_sha1"] == e["sha1"]]
    kept = {(e["path"].lower(), e["sha1"]) for e in entries}
    problems = []
    for place, (kind, _) in initial.items():
        if kind == "dir" or place in state:
            continue
        back = place.replace("E:\\.Trashes\\", "E:\\", 1)
        if back != place and state.get(back, (None,))[0] == kind:
            continue
        if (place.lower(), kind) not in kept and (back.lower(), kind) not in kept:
            problems.append("gone and not kept: " + place)
    pairs = [(e["path"].lower(), e["sha1"]) for e in entries]
    problems += ["kept twice: " + p for p, _ in sorted(set(x for x in pairs if pairs.count(x) > 1))]
    return problems


def log_messages(work):
    """The run's log lines without their date prefix; lenient, as a killed run may end inside a line."""
    logs = sorted(Path(work).glob(harness.EXE_NAME + "_*.log"))
    if not logs:
        return None
    data = logs[-1].read_bytes()
    text = data[2:].decode("utf-16-le", "replace")
    out = []
    for line in text.split("\r\n"):
        m = harness.LOG_LINE.match(line)
        out.append(m.group(1) if m else line)
    if out and out[-1] == "":
        out.pop()
    return out


def false_claims(messages, state, crashed):
    """Success lines of the log that the file system contradicts."""
    wrong = []
    for msg in messages:
        if msg.startswith("INFO: Fake Windows Explorer startup entry deleted: "):
            if msg.split(": ", 2)[2] in state:
                wrong.append(msg)
        elif msg.startswith("INFO: Directory removed: '"):
            if msg[len("INFO: Directory removed: '"):-1] in state:
                wrong.append(msg)
        elif msg.startswith("ERROR: Startup folder is a link"):
            # No Startup folder of this machine is reached through a link: a failed look named as one.
            wrong.append(msg)
        elif msg == "INFO: Drovik's script directory cleaned.":
            if "E:\\.Trashes\\123" in state:
                wrong.append(msg)
        elif msg == "INFO: Malicious directories had been cleaned.":
            if "C:\\Users\\%s\\Wormdir" % harness.USER in state:
                wrong.append(msg)
    # A move the log does not report as failed must have happened (unless the run crashed right after the line).
    for i, msg in enumerate([] if crashed else messages):
        if msg.startswith("INFO: Cleaning: '"):
            hidden, target = msg[len("INFO: Cleaning: '"):-1].split("' with the: '")
            failed = any(m.startswith("ERROR: KWTDBF02: a='" + hidden + "'") for m in messages[i + 1:i + 3])
            if not failed and target not in state:
                wrong.append(msg)
    return wrong


@unittest.skipIf(is_wine(), "faults are injected through the Linux layer")
class FaultSweepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        m = build_machine()
        try:
            cls.initial = snapshot(m)
            report = m.tmp / "calls.txt"
            r = m.run(extra_env={"WINCOMPAT_CALL_REPORT": str(report)})
            assert r.code == 0, r.stdout
            cls.reference = snapshot(m)
            cls.reference_kept = kept_problems(m, cls.initial, cls.reference)
            cls.reference_log = r.messages
            cls.counts = {}
            for line in report.read_text().splitlines():
                name, count = line.split()
                cls.counts[name] = int(count)
            cls.total = sum(cls.counts.values())
            cls.worm_stopped = m.worm.poll() is not None
        finally:
            close_machine(m)

    def run_case(self, env):
        """One faulty (or killed) run on a fresh machine, then a fault-free one; a list of what went wrong."""
        m = build_machine()
        try:
            first, second = m.work / "first", m.work / "second"
            first.mkdir()
            second.mkdir()
            r = m.run(cwd=first, extra_env=env)
            after = snapshot(m)
            messages = log_messages(first)
            problems = ["lost " + item for item in lost_items(after)]
            problems += kept_problems(m, self.initial, after)
            killed = "WINCOMPAT_KILL_AT" in env or "WINCOMPAT_KILL_AFTER" in env
            if not killed:
                problems += self.log_problems(env, r, messages, after)
            last_kept = None
            if env.get("WINCOMPAT_KILL_AFTER", "").startswith("FlushFileBuffers:") and self.lines_flushed(m):
                # Killed right after a batch's manifest lines were flushed: each file of it is kept and still in
                # place (nothing is deleted before that flush).
                entries = harness.quarantine(m)
                last_kept = max(entries, key=lambda e: e["n"])
                if after.get(last_kept["path"], (None,))[0] != last_kept["sha1"]:
                    problems.append("killed after keeping, %s not in place" % last_kept["path"])
                in_place = [e for e in entries if after.get(e["path"], (None,))[0] == e["sha1"]]
                FaultSweepTest.most_in_place = max(FaultSweepTest.most_in_place, len(in_place))
            resumed = m.run(cwd=second)
            final = snapshot(m)
            problems += ["lost after resume: " + item for item in lost_items(final)]
            problems += ["after resume: " + p for p in kept_problems(m, self.initial, final)]
            # A run killed, or refused a folder removal (which its log names), after the last item came back
            # leaves folders of .Trashes empty: the second run finds no worm file there and has no reason to act.
            if last_kept is not None and not any(
                    msg.startswith("INFO: Already kept in quarantine: %s as %s\\%d.bin" % (
                        last_kept["path"], last_kept["run"], last_kept["n"])) for msg in resumed.messages):
                problems.append("resume kept %s again" % last_kept["path"])
            empty_left = killed or env.get("WINCOMPAT_FAULTS", "").startswith("RemoveDirectoryW:") or any(
                msg.startswith("ERROR: KWTREF01: ") for msg in messages or [])
            if comparable(final, empty_left) != comparable(self.reference, empty_left):
                diff = sorted(set(final.items()) ^ set(self.reference.items()), key=str)
                problems.append("resume differs from one clean: %s" % diff[:6])
            if resumed.code not in (0, 2):
                problems.append("resume exit %d" % resumed.code)
            return problems
        finally:
            close_machine(m)

    most_in_place = 0  # the most kept files found still in place right after a manifest flush

    @staticmethod
    def lines_flushed(m):
        """Whether every copy of the killed run has its manifest line: the kill came after the lines' flush, not
        between a batch's copies and its lines."""
        runs = [run for run in m.c_path(harness.QUARANTINE).glob("*") if run.is_dir()]
        if len(runs) != 1:
            return False
        numbers = {e["n"] for e in harness.quarantine(m)}
        bins = {int(b.stem) for b in runs[0].glob("*.bin")}
        return bool(numbers) and bins <= numbers

    def log_problems(self, env, r, messages, state):
        if not messages:
            # The log could not be made (the program says so on its output), or its first line was refused (there
            # is no log to tell, and the run ends as a crash): either way nothing is done.
            made = r.code == 3 and "Couldn't create log file!" in r.stdout
            refused = r.code == 255 and env["WINCOMPAT_FAULTS"].startswith("WriteFile:")
            if not (made or refused):
                return ["no log, exit %d, output %r" % (r.code, r.stdout[-200:])]
            return [] if state == self.initial else ["no log, yet the machine changed"]
        problems = ["false claim: " + c for c in false_claims(messages, state, r.code == 255)]
        call = env["WINCOMPAT_FAULTS"].split(":", 1)[0]
        said = any(mark in msg for msg in messages for mark in FAILURE_MARKS)
        # A write refused while a file was kept is named (KWTQK01) and the file stays; any other refused write is
        # the run log's.
        kept_refused = any("KWTQK01: " in msg for msg in messages)
        if call == "WriteFile" and not kept_refused:
            # A refused log write ends the run as a crash; the crash lines reach the log when it writes again.
            if r.code != 255:
                problems.append("log write failed, exit %d" % r.code)
            once = env["WINCOMPAT_FAULTS"].endswith(":once")
            if once and len(messages) > 1 and messages[-2:] != CRASH_TAIL:
                problems.append("log write failed, log ends %r" % messages[-2:])
            return problems
        if r.code == 255 and messages[-2:] != CRASH_TAIL:
            problems.append("exit 255 without crash lines")
        if comparable(state) != comparable(self.reference) and not said:
            problems.append("work left undone and the log names no failure")
        # A worm process that could not be stopped runs on until a restart, though its files are gone.
        running = any(msg.startswith("ERROR: KWTPS01: ") for msg in messages)
        if comparable(state) == comparable(self.reference) and r.code != (5 if running else 0):
            problems.append("all done, exit %d" % r.code)
        return problems

    def fault_cases(self):
        cases = []
        for call in CALLS:
            uses = self.counts.get(call, 0)
            picks = range(1, uses + 1) if FULL else sorted({n for n in (1, 2, uses) if 1 <= n <= uses})
            for n in picks:
                for mode in ("once", "persistent"):
                    cases.append("%s:%d:%d:%s" % (call, n, ACCESS_DENIED, mode))
        # The third look at a file's attributes is at the logged-off user's profile folder: refused, it was taken
        # for a folder that does not exist, her Startup entry left and the run said clean.
        cases += [c for c in ("GetFileAttributesW:3:%d:once" % ACCESS_DENIED,
                              "GetFileAttributesW:3:%d:persistent" % ACCESS_DENIED) if c not in cases]
        # The system drive full: no copy can be made, so nothing is deleted.
        cases.append("FlushFileBuffers:1:%d:persistent" % DISK_FULL)
        return cases

    def test_every_call_counted(self):
        # The clean must reach every call family it is swept over, or the sweep proves nothing for it.
        for call in CALLS:
            self.assertGreater(self.counts.get(call, 0), 0, call)
        self.assertEqual(lost_items(self.reference), [])
        # The reference clean restored every hidden item and removed every artefact.
        for place in SHORTCUT_ITEMS:
            self.assertIn("E:\\" + place, self.reference)
            self.assertNotIn("E:\\" + place + ".lnk", self.reference)
        for gone in (STARTUP_ENTRY, "E:\\.Trashes\\123", "C:\\Users\\%s\\Wormdir" % harness.USER, LENA_STARTUP):
            self.assertNotIn(gone, self.reference)
        self.assertEqual(self.reference_kept, [])
        self.assertEqual(self.reference["E:\\Secret"][1], 0)
        self.assertTrue(self.worm_stopped, "the reference clean left the worm running")

    def test_faults(self):
        started = time.time()
        failures = []
        cases = self.fault_cases()
        for rule in cases:
            for problem in self.run_case({"WINCOMPAT_FAULTS": rule}):
                failures.append("%s: %s" % (rule, problem))
        print("\nfault sweep: %d cases in %.0f s" % (len(cases), time.time() - started))
        self.assertEqual(failures, [], "\n".join(failures[:40]))

    def test_kills_between_keeping_and_deleting(self):
        # The shortcuts of a drive are kept in a batch: each copy flushed, then their lines in one flush, then each
        # deleted by its handle. A kill right after every flush (a copy's, or the lines' before the batch's deletes)
        # and right after every delete (between two deletes of a batch).
        failures = []
        flushes = self.counts.get("FlushFileBuffers", 0)
        # Every delete (and attribute change) by handle: the profile's, the drive's batch of shortcuts, its script,
        # the Startup entry.
        deletes = self.counts.get("ZwSetInformationFile", 0)
        self.assertGreater(flushes, 0)
        self.assertGreaterEqual(deletes, len(SHORTCUT_ITEMS))
        kills = [("FlushFileBuffers", k) for k in range(1, flushes + 1)]
        kills += [("ZwSetInformationFile", k) for k in range(1, deletes + 1)]
        for call, k in kills:
            for problem in self.run_case({"WINCOMPAT_KILL_AFTER": "%s:%d" % (call, k)}):
                failures.append("kill after %s %d: %s" % (call, k, problem))
        self.assertEqual(failures, [], "\n".join(failures[:40]))
        # A batch of several shortcuts was whole in the quarantine, and all of it still in place, at one kill.
        self.assertGreaterEqual(FaultSweepTest.most_in_place, len(SHORTCUT_ITEMS))

    def test_kills(self):
        started = time.time()
        stride = 1 if FULL else max(1, self.total // 25)
        kills = list(range(1, self.total + 1, stride))
        if kills[-1] != self.total:
            kills.append(self.total)
        failures = []
        for n in kills:
            for problem in self.run_case({"WINCOMPAT_KILL_AT": str(n)}):
                failures.append("kill at %d: %s" % (n, problem))
        print("\nkill sweep: %d cases in %.0f s" % (len(kills), time.time() - started))
        self.assertEqual(failures, [], "\n".join(failures[:40]))


if __name__ == "__main__":
    unittest.main()
