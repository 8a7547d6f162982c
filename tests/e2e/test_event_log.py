"""The Application event log: each run that scans ends with one event of source DrovikCleaner, whose type follows the
verdict and whose text is the summary line and the run log's path; a run whose event cannot be written ends as it
would have, with a WARNING in its log.

Natively the Linux layer appends each event to the file WINCOMPAT_EVENTLOG names. Wine's event log keeps nothing: its
ReportEventW only traces the call (type, category, ID) and the strings, which WINEDEBUG shows on standard error; its
registry is real, so the source's registration is checked there."""

import json
import os
import re
import subprocess
import unittest

import harness
from harness import MachineTest, is_wine

INFORMATION, WARNING, ERROR = 4, 2, 1
EVENT_ID = {INFORMATION: 1, WARNING: 2, ERROR: 3}
SUMMARY = re.compile(r"^Summary: verdict=(\w+) exit=(\d+)((?: \w+=\d+)*)\r\nRun log: (.+)$", re.S)
SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\DrovikCleaner"
REGISTERED = "INFO: Event source registered: DrovikCleaner (message file %SystemRoot%\\System32\\EventCreate.exe)"
# Wine: the call's arguments on the advapi channel, the strings on the eventlog channel.
WINE_CALL = re.compile(r"fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]{4}),0x([0-9a-f]{4}),0x([0-9a-f]{8}),")
WINE_TEXT = re.compile(r"(?:trace|warn|err):eventlog:ReportEventW L\"(.*)\"")


def wine_reg(*args):
    return subprocess.run([harness.WINE, "reg"] + list(args), env=harness.wine_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=300)


class EventLogTest(MachineTest):
    def setUp(self):
        super().setUp()
        self.events_file = self.m.tmp / "events.jsonl"
        if is_wine():
            wine_reg("delete", SOURCE_KEY, "/f")  # a source an earlier run registered in the shared prefix

    def tearDown(self):
        if is_wine():
            wine_reg("delete", SOURCE_KEY, "/f")
        super().tearDown()

    def run_cleaner(self, *args, extra_env=None, exe=None):
        env = dict(extra_env or {})
        if is_wine():
            env["WINEDEBUG"] = "-all,fixme+advapi,trace+eventlog,warn+eventlog,err+eventlog"
        else:
            env["WINCOMPAT_EVENTLOG"] = str(self.events_file)
        if self.events_file.exists():
            self.events_file.unlink()
        return self.m.run(*args, extra_env=env, exe=exe)

    def events(self, r):
        """(type, category, ID, its one string) of each event the run reported."""
        if not is_wine():
            if not self.events_file.exists():
                return []
            out = []
            for line in self.events_file.read_text(encoding="utf-8").splitlines():
                event = json.loads(line)
                self.assertEqual(event["source"], "DrovikCleaner")
                self.assertEqual(len(event["strings"]), 1, event)
                out.append((event["type"], event["category"], event["id"], event["strings"][0]))
            return out
        calls = [tuple(int(g, 16) for g in m.groups()) for m in WINE_CALL.finditer(r.stderr)]
        # Wine shows a string escaped.
        unescape = {"r": "\r", "n": "\n", "t": "\t"}
        texts = [re.sub(r"\\(.)", lambda e: unescape.get(e.group(1), e.group(1)), m.group(1))
                 for m in WINE_TEXT.finditer(r.stderr)]
        self.assertEqual(len(calls), len(texts), r.stderr[-3000:])
        return [call + (text,) for call, text in zip(calls, texts)]

    def test_one_event_per_scanning_run_typed_by_its_verdict(self):
        # (what the machine holds, arguments, verdict, event type; None: the run scans nothing, no event)
        cases = [
            ("clean", ("/s",), "not_found", INFORMATION),
            ("infected", ("/f", "/norestart"), "removed", INFORMATION),
            # Forced on a PC that never had the worm: the box and exit 0 as ever, the verdict as it is.
            ("clean", ("/f", "/norestart"), "not_found", INFORMATION),
            ("infected", ("/n", "/log:E:\\logs"), "listed", WARNING),
            ("infected", ("/s",), "declined", WARNING),
            ("no script host", ("/s",), "detection_failed", ERROR),
            ("clean", ("/quarantine",), None, None),
            ("clean", ("/h",), None, None),
        ]
        for holds, args, verdict, event_type in cases:
            with self.subTest(args=args, holds=holds):
                self.m.close()
                self.m = harness.Machine()
                self.events_file = self.m.tmp / "events.jsonl"
                if holds == "infected":
                    harness.infect_stick(self.m)
                if holds == "no script host":
                    self.m.path(self.m.windir + "\\system32\\wscript.exe").unlink()
                    wow = self.m.c_path(self.m.windir + "\\syswow64\\wscript.exe")
                    if wow.exists():
                        wow.unlink()
                r = self.run_cleaner(*args)
                events = self.events(r)
                if event_type is None:
                    self.assertEqual(events, [])
                    continue
                self.assertEqual(len(events), 1, events)
                kind, category, event_id, text = events[0]
                self.assertEqual((kind, category, event_id), (event_type, 0, EVENT_ID[event_type]))
                m = SUMMARY.match(text)
                self.assertTrue(m, text)
                self.assertEqual((m.group(1), int(m.group(2))), (verdict, r.code))
                # The event names the run's log and says what its summary line says.
                logs = ([r.log_path] if r.log_path else []) + list((self.m.drives["E"] / "logs").glob("*.log"))
                self.assertEqual(len(logs), 1)
                self.assertEqual(m.group(4), self.windows_path(logs[0]))
                r.log_path = logs[0]
                summary = [line[len("INFO: "):] for line in r.messages if line.startswith("INFO: Summary: ")]
                if summary:
                    self.assertEqual(text.split("\r\n")[0], summary[0])
                if args[0] == "/f":
                    self.assertEqual(r.code, 0)
                if verdict == "removed" or args[0] == "/f":
                    fields = dict(f.split("=") for f in m.group(3).split())
                    self.assertEqual((fields["drives"], fields["shortcuts_deleted"], fields["left"]),
                                     ("1", "2", "0") if holds == "infected" else ("0", "0", "0"))
                # Wine has no eventcreate, so no message file to register; the Linux layer needs none.
                self.assertFalse([line for line in r.messages if "Event source" in line or "Event not" in line])
        if is_wine():
            self.assertNotEqual(wine_reg("query", SOURCE_KEY).returncode, 0, "registered without EventCreate.exe")

    def windows_path(self, host):
        for letter, folder in self.m.drives.items():
            if str(host).startswith(str(folder) + "/"):
                return letter + ":\\" + str(host)[len(str(folder)) + 1:].replace("/", "\\")
        return "Z:" + str(host).replace("/", "\\")

    @unittest.skipIf(is_wine(), "Wine's ReportEventW cannot fail: the faults need the Linux layer")
    def test_an_event_that_cannot_be_written_leaves_the_run_as_it_was_with_a_warning(self):
        harness.infect_stick(self.m)
        r = self.run_cleaner("/f", "/norestart")
        self.assertEqual(r.code, 0)
        expected_tail = r.messages[-2:]
        for call in ("RegisterEventSourceW", "ReportEventW"):
            with self.subTest(call=call):
                self.m.close()
                self.m = harness.Machine()
                self.events_file = self.m.tmp / "events.jsonl"
                harness.infect_stick(self.m)
                r = self.run_cleaner("/f", "/norestart", extra_env={"WINCOMPAT_FAULTS": call + ":1:5:persistent"})
                self.assertEqual(r.code, 0, r.stdout[-2000:])
                self.assertEqual(self.events(r), [])
                self.assertIn("INFO: Drive disinfected successfully: E:\\", r.messages)
                self.assertEqual(r.messages[-3:], ["WARNING: Event not written to the Application event log (error 5)",
                                                   expected_tail[0], "End"])
                self.assertEqual(r.messages[-4], "INFO: Cleaning status: 0")
                self.assertFalse(self.m.path("E:\\.Trashes").exists())

    def test_a_scan_that_ends_in_a_fault_leaves_an_error_event(self):
        probe = os.environ.get("DROVIK_CRASH_PROBE", "")
        for fault, scanning, events in (("throw", True, 1), ("access-violation", True, 1), ("throw", False, 0)):
            with self.subTest(fault=fault, scanning=scanning):
                for old in self.m.work.iterdir():
                    old.unlink()
                r = self.run_cleaner(fault, *(["scanning"] if scanning else []), exe=probe)
                self.assertEqual(r.code, 255, r.stderr[-2000:])
                self.assertEqual(r.messages[-2:], ["ERROR: Fatal error occured, consult support.", "End (crash)"])
                expected = [(ERROR, 0, 3, "Summary: verdict=none exit=255\r\nRun log: " + self.windows_path(r.log_path))]
                self.assertEqual(self.events(r), expected[:events])

    @unittest.skipUnless(is_wine(), "the Linux layer needs no registration")
    def test_the_source_is_registered_once_with_eventcreates_message_file(self):
        for folder in ("system32", "syswow64"):
            if folder == "system32" or self.m.c_path(self.m.windir + "\\syswow64").exists():
                self.m.write(self.m.windir + "\\" + folder + "\\EventCreate.exe", b"MZ stand-in for eventcreate")
        first = self.run_cleaner("/s")
        self.assertIn(REGISTERED, first.messages)
        self.assertEqual(len(self.events(first)), 1)
        values = wine_reg("query", SOURCE_KEY).stdout.decode("utf-8", "replace")
        self.assertRegex(values, r"EventMessageFile\s+REG_EXPAND_SZ\s+%SystemRoot%\\System32\\EventCreate\.exe")
        self.assertRegex(values, r"TypesSupported\s+REG_DWORD\s+0x7\b")
        self.assertRegex(values, r"CustomSource\s+REG_DWORD\s+0x1\b")
        second = self.run_cleaner("/s")
        self.assertFalse([line for line in second.messages if "Event source" in line], second.messages[-5:])
        self.assertEqual(len(self.events(second)), 1)


if __name__ == "__main__":
    unittest.main()
