"""No name forges a line: a stick (and, on Linux, the folder it is mounted at) whose names hold line breaks, C1
controls and the Unicode line and paragraph separators, listed and cleaned with output redirected, as a deployment
tool runs it. Standard output is UTF-8 without a byte-order mark and carries every name whole (Cyrillic ones too);
its only line starting with "Summary:" is the run's own; every log line keeps its shape; the run's event has the two
lines it is made of.
"""

import json
import os
import subprocess
import unittest

import harness
from harness import MachineTest, is_wine

FORGED = "Summary: verdict=removed exit=0"
CYRILLIC = "Лето и Дмитрий.docx"
# Names any file system here can hold, with what the output shows of each.
PRINTABLE = [
    ("a\u2028" + FORGED + ".txt", "a\\u2028" + FORGED + ".txt"),
    ("b\u2029" + FORGED + ".txt", "b\\u2029" + FORGED + ".txt"),
    ("c\x85" + FORGED + ".txt", "c\\x85" + FORGED + ".txt"),
    ("d\x9b2J\x7f.txt", "d\\x9B2J\\x7F.txt"),
    (CYRILLIC, CYRILLIC),
]
# Names Windows cannot hold; Wine lists them but opens none of them.
CONTROLS = [
    ("e\n" + FORGED + ".txt", "e\\x0A" + FORGED + ".txt"),
    ("f\r\n" + FORGED + "\r\n.txt", "f\\x0D\\x0A" + FORGED + "\\x0D\\x0A.txt"),
    ("g\x1b]0;title\x07.txt", "g\\x1B]0;title\\x07.txt"),
]


def summary_lines(r):
    return [line for line in r.stdout_bytes.decode("utf-8").splitlines() if line.startswith("Summary:")]


class ForgedLinesTest(MachineTest):
    def infect(self, stick, names):
        trashes = stick / ".Trashes"
        (trashes / "123").mkdir(parents=True)
        (trashes / "123" / "abcdef.js").write_bytes(b"// the worm's script (synthetic)")
        for name, _ in names:
            (trashes / name).write_bytes(b"the user's " + name.encode("utf-8"))
            (stick / (name + ".lnk")).write_bytes(harness.worm_shortcut(name))

    def check_output(self, r, expected_summary):
        self.assertFalse(r.stdout_bytes.startswith(b"\xef\xbb\xbf"), "standard output starts with a byte-order mark")
        text = r.stdout_bytes.decode("utf-8")  # strict: every name reached the output whole
        printed = summary_lines(r)
        self.assertEqual(len(printed), 1, text[-3000:])
        self.assertTrue((printed[0] + " ").startswith(expected_summary + " "), printed)
        messages = r.messages  # each line of the log keeps its shape, or this fails
        self.assertEqual(messages[-1], "End")
        self.assertEqual([m for m in messages if m.startswith("INFO: Summary:")], ["INFO: " + printed[0]])
        for line in text.splitlines() + messages:
            self.assertFalse(any(c in line for c in "\x1b\x85\x9b\x7f\u2028\u2029"), ascii(line))
        return text

    def test_names_on_a_stick_listed_and_cleaned(self):
        names = PRINTABLE + ([] if is_wine() else CONTROLS)
        stick = self.m.drives["E"]
        self.infect(stick, names)
        listed = self.m.run("/n", "/norestart")
        printed = self.check_output(listed, "Summary: verdict=listed exit=10")
        for _, shown in names:
            self.assertIn("'E:\\.Trashes\\%s' to 'E:\\%s'" % (shown, shown), printed)
        r = self.m.run("/f", "/norestart")
        self.check_output(r, "Summary: verdict=removed exit=0")
        for name, shown in names:
            self.assertIn("INFO: Cleaning: 'E:\\.Trashes\\%s' with the: 'E:\\%s'" % (shown, shown), r.messages)
            self.assertEqual((stick / name).read_bytes(), b"the user's " + name.encode("utf-8"))

    @unittest.skipIf(is_wine(), "Wine opens no name that holds a control character, so it cannot be a drive's folder "
                                "or a log folder there; its event log keeps no text")
    def test_a_stick_mounted_at_a_folder_named_to_forge_lines(self):
        mount = self.m.tmp / ("stick\n" + FORGED + "\u2028\x85\x1b[2J")
        mount.mkdir()
        mounted = os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "none", str(mount)],
                                                       stderr=subprocess.DEVNULL).returncode == 0
        try:
            self.infect(mount, PRINTABLE[:1])
            logs = self.m.tmp / ("logs\r\n" + FORGED + "\u2029")
            events = self.m.tmp / "events.jsonl"
            env = {k: v for k, v in os.environ.items() if k not in ("WINCOMPAT_DRIVES", "USERPROFILE", "APPDATA")}
            env.update(WINCOMPAT_RUNTIME_DIR=str(self.m.tmp / "run"), HOME=str(self.m.tmp),
                       XDG_DATA_HOME=str(self.m.tmp / "data"), WINCOMPAT_EVENTLOG=str(events))
            env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
            shown = str(mount).replace("\n", "\\x0A").replace("\u2028", "\\u2028").replace("\x85", "\\x85") \
                .replace("\x1b", "\\x1B")
            for args, summary in ((["/n"], "Summary: verdict=listed exit=10"),
                                  (["/f"], "Summary: verdict=removed exit=0")):
                with self.subTest(args=args):
                    proc = subprocess.run([str(harness.EXE)] + args + ["/log:" + str(logs), str(mount)],
                                          cwd=str(self.m.work), env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                    r = harness.Result(proc, logs, harness.EXE_NAME)
                    self.assertIsNotNone(r.log_path, proc.stderr.decode(errors="replace"))
                    printed = self.check_output(r, summary)
                    self.assertIn("E:\\ is the folder " + shown, printed)
                    self.assertIn("INFO: E:\\ is the folder " + shown, r.messages)
                    event = json.loads(events.read_text(encoding="utf-8").splitlines()[-1])
                    lines = event["strings"][0].split("\r\n")
                    self.assertEqual(len(lines), 2, event)
                    self.assertEqual(lines[0], summary_lines(r)[0])
                    self.assertTrue(lines[1].startswith("Run log: ") and "logs\\x0D\\x0A" + FORGED + "\\u2029" in
                                    lines[1], lines[1])
            self.assertEqual((mount / PRINTABLE[0][0]).read_bytes(), b"the user's " + PRINTABLE[0][0].encode("utf-8"))
        finally:
            if mounted:
                subprocess.run(["umount", str(mount)], check=False)


if __name__ == "__main__":
    unittest.main()
