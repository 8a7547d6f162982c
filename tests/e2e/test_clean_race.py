"""The clean against a worm that races it: while an administrator's clean keeps and deletes the worm's files one by
one, the user (the worm, another uid) exchanges their folder with a link to a system folder again and again. Nothing
in the system folder may go or change, and every file of the user's folder is either still there or kept, byte for
byte, in the quarantine."""

import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import harness
from harness import HIDDEN, MachineTest, is_wine

NOBODY = 65534

# Waits for `go` (the clean has begun keeping), then exchanges the two names until `stop`.
SWAPPER = """
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
folder, link, go, stop, count = (a.encode() for a in sys.argv[1:6])
while not os.path.exists(go) and not os.path.exists(stop):
    time.sleep(0.001)
exchanges = 0
while not os.path.exists(stop):
    if libc.renameat2(-100, folder, -100, link, 2) == 0:  # RENAME_EXCHANGE
        exchanges += 1
if os.path.islink(folder):
    libc.renameat2(-100, folder, -100, link, 2)
open(count, "w").write(str(exchanges))
"""


def tree(folder):
    """name -> (bytes, mode) of every file directly in a folder."""
    return {p.name: (p.read_bytes(), p.stat().st_mode) for p in Path(folder).iterdir()}


@unittest.skipIf(is_wine(), "Wine holds a folder against Windows processes only, not against a Linux one")
class CleanRaceTest(MachineTest):
    SCRIPTS = 150

    def test_a_worm_folder_swapped_for_a_link_while_its_files_go_deletes_nothing_elsewhere(self):
        # The worm's folder holds a file of the user's too, so its files go one by one and the folder stays.
        worm = self.m.appdata + "\\Wormdir"
        self.m.write(worm + "\\svchost.exe", harness.SCRIPT_HOST)
        scripts = {"run_%03d.js" % n: b"// the worm's script %d" % n for n in range(1, self.SCRIPTS + 1)}
        for name, data in scripts.items():
            self.m.write(worm + "\\" + name, data, attributes=HIDDEN)
        self.m.write(worm + "\\notes.txt", b"the user's notes")
        # A system folder with files of the same names, as the link leads there.
        system = self.m.windir + "\\System32\\drivers"
        self.m.write(system + "\\svchost.exe", b"MZ the system's own")
        for name in scripts:
            self.m.write(system + "\\" + name, b"// the system's " + name.encode())
        self.m.write(system + "\\notes.txt", b"the system's notes")
        self.m.hand_to(NOBODY)
        for d in (self.m.windir, self.m.windir + "\\System32", system):
            os.chown(self.m.path(d), 0, 0)
        for p in self.m.path(system).iterdir():
            os.chown(p, 0, 0)
        system_before = tree(self.m.path(system))
        folder = self.m.path(worm)
        before = {p.name: p.read_bytes() for p in folder.iterdir()}
        link = str(folder) + ".swap"
        os.symlink(self.m.path(system), link)
        os.lchown(link, NOBODY, NOBODY)

        control = Path(tempfile.mkdtemp(prefix="drovik-swap-"))
        os.chmod(control, 0o777)
        # The swaps begin once the clean keeps its first file: its scan and listing see the real folder.
        stop_watch = threading.Event()

        def watch():
            pattern = str(self.m.c_path(harness.QUARANTINE)) + "/*/manifest.txt"
            while not stop_watch.is_set() and not glob.glob(pattern):
                time.sleep(0.001)
            (control / "go").write_bytes(b"")

        watcher = threading.Thread(target=watch)
        watcher.start()
        swapper = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--",
                                    sys.executable, "-c", SWAPPER, str(folder), link, str(control / "go"),
                                    str(control / "stop"), str(control / "count")])
        try:
            r = self.m.run("/f")
        finally:
            stop_watch.set()
            watcher.join()
            (control / "stop").write_bytes(b"")
            swapper.wait(timeout=60)
        exchanges = int((control / "count").read_text())
        shutil.rmtree(control)
        self.assertGreater(exchanges, 0, "the folder was never swapped")
        self.assertIn(r.code, (0, 10), r.stdout[-2000:])

        self.assertEqual(tree(self.m.path(system)), system_before)
        self.assertFalse(folder.is_symlink())
        self.assertEqual(folder.joinpath("notes.txt").read_bytes(), b"the user's notes")
        kept = {}
        for e in harness.quarantine(self.m):
            kept.setdefault(e["path"].lower(), set()).add(e["bin_sha1"])
        gone = 0
        for name, data in before.items():
            with self.subTest(file=name):
                if folder.joinpath(name).exists():
                    self.assertEqual(folder.joinpath(name).read_bytes(), data)
                else:
                    gone += 1
                    self.assertIn(hashlib.sha1(data).hexdigest(), kept.get((worm + "\\" + name).lower(), set()))
        self.assertGreater(gone, 0, r.messages[-20:])


if __name__ == "__main__":
    unittest.main()
