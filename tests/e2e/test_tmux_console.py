"""The console in a real terminal: the program runs in a tmux pane of fixed size and the pane's cells are read
back with their colours (tmux capture-pane -e), on a clean machine: banner, system report, the "not found" box
answered with a key, and the terminal given back afterwards (also after Ctrl-C at the box)."""

import os
import re
import shlex
import subprocess
import time
import unittest

import harness
from harness import EXE, WINE, MachineTest, is_wine

WIDTH, HEIGHT = 100, 45
SGR = re.compile(r"\x1b\[([0-9;]*)m")

# Windows attribute colour (blue 1, green 2, red 4, intensity 8) from a VT colour number.
def windows_colour(vt, bright):
    return (4 if vt & 1 else 0) | (2 if vt & 2 else 0) | (1 if vt & 4 else 0) | (8 if bright else 0)


def parse_screen(text):
    """Rows of (character, attribute) from capture-pane -e output; the default colours read as 7 on 0.
    tmux carries the colour state from one line to the next."""
    rows = []
    fg, bg = 7, 0
    for line in text.split("\n")[:HEIGHT]:
        cells = []
        pos = 0
        for m in list(SGR.finditer(line)) + [None]:
            end = m.start() if m else len(line)
            for ch in line[pos:end]:
                cells.append((ch, bg * 16 + fg))
            if not m:
                break
            pos = m.end()
            params = [int(p) if p else 0 for p in m.group(1).split(";")] if m.group(1) else [0]
            i = 0
            while i < len(params):
                p = params[i]
                if p == 0:
                    fg, bg = 7, 0
                elif 30 <= p <= 37:
                    fg = windows_colour(p - 30, False)
                elif 90 <= p <= 97:
                    fg = windows_colour(p - 90, True)
                elif p == 39:
                    fg = 7
                elif 40 <= p <= 47:
                    bg = windows_colour(p - 40, False)
                elif 100 <= p <= 107:
                    bg = windows_colour(p - 100, True)
                elif p == 49:
                    bg = 0
                elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                    n = params[i + 2]
                    colour = windows_colour(n % 8, n >= 8) if n < 16 else 7
                    if p == 38:
                        fg = colour
                    else:
                        bg = colour
                    i += 2
                i += 1
        cells += [(" ", 7)] * (WIDTH - len(cells))
        rows.append(cells)
    return rows


def row_text(rows, y):
    return "".join(ch for ch, _ in rows[y])


class Pane:
    count = 0

    def __init__(self, machine, args=()):
        Pane.count += 1
        self.socket = "drovik-e2e-%d-%d" % (os.getpid(), Pane.count)
        self.files = machine.tmp
        exe = [WINE, str(EXE)] if is_wine() else [str(EXE)]
        # The shell outlives a Ctrl-C (a trap, not an ignored signal, so the program gets it) to report.
        command = "trap : INT; cd %s && %s; echo $? > %s; stty -a > %s" % (
            shlex.quote(str(machine.work)), " ".join(shlex.quote(a) for a in exe + list(args)),
            shlex.quote(str(self.files / "exit-code")), shlex.quote(str(self.files / "stty")))
        self.env = machine.env()
        self.tmux("new-session", "-d", "-x", str(WIDTH), "-y", str(HEIGHT), "-s", "main", "sh", "-c",
                  command + "; sleep 600")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args), env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, timeout=30).stdout.decode(
                                  "utf-8", "replace")

    def capture(self):
        return self.tmux("capture-pane", "-e", "-p", "-N", "-t", "main")

    def wait_for(self, pattern, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            screen = self.capture()
            if re.search(pattern, SGR.sub("", screen)):
                return parse_screen(screen)
            time.sleep(0.3)
        raise AssertionError("screen never showed %r:\n%s" % (pattern, SGR.sub("", self.capture())))

    def wait_for_exit(self, timeout=60):
        path = self.files / "exit-code"
        deadline = time.time() + timeout
        while time.time() < deadline:
            if path.exists() and path.read_text().strip() and (self.files / "stty").exists():
                time.sleep(0.2)
                return int(path.read_text().strip())
            time.sleep(0.2)
        raise AssertionError("the program did not end:\n" + SGR.sub("", self.capture()))

    def stty(self):
        return (self.files / "stty").read_text()

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL, check=False)


class TmuxConsoleTest(MachineTest):
    def setUp(self):
        super().setUp()
        self.pane = Pane(self.m)
        self.addCleanup(self.pane.close)

    def find_row(self, rows, needle):
        for y in range(len(rows)):
            if needle in row_text(rows, y):
                return y, row_text(rows, y).index(needle)
        self.fail("no row holds %r" % needle)

    def test_banner_report_and_box(self):
        rows = self.pane.wait_for(r"\[Press Any Key\]")

        # The badge: rim cyan on cyan, the left panel bright white; the info column starts at 46.
        top, _ = self.find_row(rows, "JS/Drovik")
        badge = top - 2  # the badge's first row
        self.assertEqual(rows[badge][4][1], 0x33)
        self.assertEqual(rows[badge][39][1], 0x33)
        self.assertEqual(rows[badge][3][1] & 0xF0, 0)
        self.assertEqual(rows[badge + 1][2][1], 0x33)
        self.assertEqual(rows[badge + 1][10][1], 0xFF)
        self.assertEqual(rows[badge + 1][30][1], 0x33)
        colours = {attr for y in range(badge, badge + 9) for _, attr in rows[y][1:43]}
        self.assertLessEqual(colours - {0x07, 0x00}, {0x33, 0xFF})
        letters_left = [attr for y in range(badge + 2, badge + 7) for ch, attr in rows[y][2:22] if attr == 0x33]
        letters_right = [attr for y in range(badge + 2, badge + 7) for ch, attr in rows[y][22:42] if attr == 0xFF]
        self.assertTrue(letters_left and letters_right, "letters of both colours on the badge")
        self.assertEqual(row_text(rows, top)[46:55], "JS/Drovik")
        self.assertEqual(rows[top][46][1], 0x0B)
        self.assertEqual(row_text(rows, top + 1)[46:62], "Version: 1.0.0.0")
        self.assertEqual(rows[top + 1][46][1], 0x0F)
        self.assertRegex(row_text(rows, top + 2)[46:], r"^Built: [A-Z][a-z]{2} \d\d \d{4}")
        self.assertIn("ILVO", row_text(rows, top + 4))
        self.assertEqual(rows[top + 4][46][1], 0x0E)

        # The report: four bright white lines.
        y, x = self.find_row(rows, "OS: ")
        self.assertEqual(x, 0)
        self.assertRegex(row_text(rows, y), r"^OS: \d+\.\d+\.\d+ SP\d+ *$")
        self.assertRegex(row_text(rows, y + 1), r"^Product Type: (Workstation|Server) *$")
        self.assertRegex(row_text(rows, y + 2), r"^WoW64: %s *$" % harness.WOW64)
        self.assertRegex(row_text(rows, y + 3), r"^Machine guid: ([0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})? *$")
        for line in range(y, y + 4):
            self.assertEqual(rows[line][0][1], 0x0F)

        # The box: two blue bars, the title in cyan, the prompt at the right edge in white.
        y, _ = self.find_row(rows, "Threat Not Found")
        self.assertEqual(rows[y][0][1], 0x1B)
        self.assertEqual(rows[y][WIDTH - 1][1], 0x11)
        self.assertTrue(row_text(rows, y + 1).endswith(" [Press Any Key] "))
        self.assertEqual(rows[y + 1][WIDTH - 2][1], 0x1F)
        self.assertEqual(rows[y + 1][0][1], 0x1F)

        self.pane.tmux("send-keys", "-t", "main", "Enter")
        self.assertEqual(self.pane.wait_for_exit(), 2)
        rows = parse_screen(self.pane.capture())
        self.assertEqual(row_text(rows, y).rstrip(), "Threat Not Found")
        self.assertEqual(rows[y][0][1] & 0xF0, 0)
        self.assertTrue(row_text(rows, y + 1).startswith("You don't have JS/Drovik in your system."))
        self.assertTrue(row_text(rows, y + 1).endswith(" [Ok] "))
        self.assertEqual(rows[y + 1][0][1], 0x07)
        self.assertRegex(self.pane.stty(), r"(?<!-)icanon")
        self.assertRegex(self.pane.stty(), r"(?<![-\w])echo\b")

    def test_ctrl_c_at_the_box_gives_the_terminal_back(self):
        self.pane.wait_for(r"\[Press Any Key\]")
        self.pane.tmux("send-keys", "-t", "main", "C-c")
        code = self.pane.wait_for_exit()
        self.assertNotEqual(code, 2)
        self.assertRegex(self.pane.stty(), r"(?<!-)icanon")
        self.assertRegex(self.pane.stty(), r"(?<![-\w])echo\b")


if __name__ == "__main__":
    unittest.main()
