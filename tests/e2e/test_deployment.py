"""Cleaning many PCs through deployment tools: the run log in a folder of the tool's choosing, named with the
computer's name; a restart left to the tool (/norestart, exit 3010); and the summary line a tool can read."""

import re
import subprocess
import unittest

import harness
from harness import MachineTest, is_wine

SUMMARY = re.compile(r"^Summary: verdict=(\w+) exit=(\d+)((?: \w+=\d+)*)$")


def summary_fields(line):
    m = SUMMARY.match(line)
    assert m, line
    fields = dict(f.split("=") for f in m.group(3).split())
    return m.group(1), int(m.group(2)), {k: int(v) for k, v in fields.items()}


class DeploymentTest(MachineTest):
    def test_log_folder_is_made_and_the_log_named_with_the_computer(self):
        harness.infect_stick(self.m)
        folder = self.m.drives["E"] / "logs" / "cleaner"
        r = self.m.run("/f", "/log:E:\\logs\\cleaner")
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        self.assertEqual(list(self.m.work.glob("*.log")), [], "a log in the current directory")
        logs = list(folder.glob(harness.EXE_NAME + "_*.log"))
        self.assertEqual(len(logs), 1, list(folder.iterdir()))
        self.assertRegex(logs[0].name, re.escape(harness.EXE_NAME) + r"_[A-Z0-9-]{1,15}_\d{8}\.\d{6}\.\d+\.log$")
        text = logs[0].read_bytes()[2:].decode("utf-16-le")
        self.assertIn("INFO: Drive disinfected successfully: E:\\", text)

    def test_a_log_folder_that_cannot_be_made_ends_with_three_and_names_it(self):
        self.m.write("E:\\blocker", b"a file where the folder would go")
        r = self.m.run("/f", "/log:E:\\blocker\\logs")
        self.assertEqual(r.code, 3)
        self.assertIn("Couldn't create log file!", r.stdout)
        self.assertIn("Log folder: E:\\blocker\\logs", r.stdout)

    def test_the_readmes_quoted_log_folder_typed_in_cmd_with_output_redirected(self):
        """/log:"E:\\My Logs\\" /f /norestart >file: cmd and the runtime hand the folder and both options over as one
        argument, with the blank before the '>' inside it; the run still logs there, forced and without a restart.
        Under Wine the line is typed into cmd itself; natively, as the runtime hands it over."""
        harness.infect_stick(self.m)
        out = self.m.drives["E"] / "out.txt"
        if is_wine():
            script = self.m.work / "clean.cmd"
            script.write_bytes(('@Z:%s /log:"E:\\My Logs\\" /f /norestart >E:\\out.txt\r\n'
                                % str(harness.EXE).replace("/", "\\")).encode())
            proc = subprocess.run([harness.WINE, "cmd", "/c", "Z:" + str(script).replace("/", "\\")],
                                  cwd=str(self.m.work), env=self.m.env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=180)
            code, printed = proc.returncode, out.read_bytes().decode("utf-8", "replace")
        else:
            r = self.m.run('/log:E:\\My Logs" /f /norestart ')
            code, printed = r.code, r.stdout
        self.assertEqual(code, 0, printed[-2000:])
        logs = list((self.m.drives["E"] / "My Logs").glob(harness.EXE_NAME + "_*.log"))
        self.assertEqual(len(logs), 1, sorted(str(p) for p in self.m.drives["E"].rglob("*")))
        self.assertFalse([p for p in self.m.drives["E"].rglob("*") if '"' in p.name or p.name.endswith(" ")])
        lines = [harness.LOG_LINE.match(line).group(1)
                 for line in logs[0].read_bytes()[2:].decode("utf-16-le").split("\r\n")[:-1]]
        warnings = [x for x in lines if x.startswith("WARNING: The /log: folder held a quote")]
        self.assertEqual(len(warnings), 1, lines)
        self.assertIn('cmd reads \\" as a quote inside the argument', warnings[0])
        self.assertIn("WARNING: ForcedMode Enabled", lines)
        self.assertIn("INFO: Drive disinfected successfully: E:\\", lines)
        verdict, exit_code, _ = summary_fields(lines[-2][len("INFO: "):])
        self.assertEqual((verdict, exit_code), ("removed", 0))
        self.assertIn(lines[-2][len("INFO: "):], printed)

    def test_every_missing_folder_on_the_way_is_made_relative_or_absolute(self):
        """As cmd hands them over: a relative folder two levels down from the current one, an absolute one three
        levels down, one taken literally (\\\\?\\), and "E:\\My Logs\\" typed in quotes, whose \\" keeps the quote
        (no Windows name holds one)."""
        cases = [
            ("lg\\sub", self.m.work / "lg" / "sub"),
            ("E:\\deploy\\logs\\pc", self.m.drives["E"] / "deploy" / "logs" / "pc"),
            ("\\\\?\\E:\\literal\\pc", self.m.drives["E"] / "literal" / "pc"),
            ('E:\\My Logs"', self.m.drives["E"] / "My Logs"),
            ('E:\\quoted\\nested\\"', self.m.drives["E"] / "quoted" / "nested"),
        ]
        for value, folder in cases:
            with self.subTest(value):
                r = self.m.run("/s", "/log:" + value)
                self.assertEqual(r.code, 2, r.stdout[-2000:])
                logs = list(folder.glob(harness.EXE_NAME + "_*.log"))
                self.assertEqual(len(logs), 1, sorted(str(p) for p in self.m.work.rglob("*")))
                self.assertEqual(list(self.m.work.glob("*.log")), [], "a log in the current directory")
                self.assertFalse([p for p in self.m.drives["E"].rglob("*") if '"' in p.name])
                text = logs[0].read_bytes()[2:].decode("utf-16-le")
                self.assertIn("Summary: verdict=not_found exit=2", text)

    def test_summary_line_in_the_log_and_on_redirected_output(self):
        harness.infect_stick(self.m)
        r = self.m.run("/f", "/norestart")
        self.assertEqual(r.code, 0, r.stdout[-2000:])
        msgs = r.messages
        self.assertEqual(msgs[-1], "End")
        self.assertTrue(msgs[-2].startswith("INFO: Summary: "), msgs[-4:])
        verdict, code, fields = summary_fields(msgs[-2][len("INFO: "):])
        self.assertEqual((verdict, code), ("removed", 0))
        self.assertEqual(fields, {"drives": 1, "items_restored": 2, "shortcuts_deleted": 2, "scripts_deleted": 1,
                                  "profile_dirs": 0, "startup_entries": 0, "processes_stopped": 0, "profiles": 1,
                                  "left": 0})
        printed = [line for line in r.stdout.splitlines() if line.startswith("Summary: ")]
        self.assertEqual(printed, [msgs[-2][len("INFO: "):]])

    def test_summary_of_a_clean_machine_and_of_a_listing(self):
        r = self.m.run("/s", "/norestart")
        self.assertEqual(summary_fields(r.messages[-2][len("INFO: "):])[:2], ("not_found", 2))
        harness.infect_stick(self.m)
        r = self.m.run("/n", "/log:E:\\logs")
        logs = list((self.m.drives["E"] / "logs").glob("*.log"))
        self.assertEqual(len(logs), 1)
        text = logs[0].read_bytes()[2:].decode("utf-16-le").split("\r\n")
        self.assertEqual(summary_fields(text[-3].split(" - INFO: ", 1)[1])[:2], ("listed", 10))

    def test_without_the_new_options_no_summary(self):
        harness.infect_stick(self.m)
        r = self.m.run("/f")
        self.assertEqual(r.code, 0)
        self.assertFalse([m for m in r.messages if "Summary: " in m])
        self.assertNotIn("Summary: ", r.stdout)


if __name__ == "__main__":
    unittest.main()
