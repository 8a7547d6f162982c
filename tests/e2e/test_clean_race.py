"""The clean against a worm that races it: while an administrator's clean keeps and deletes the worm's files one by
one, the user (the worm, another uid) exchanges their folder with a link to a system folder again and again. Nothing
in the system folder may go or change, and every file of the user's folder is either still there or kept, byte for
byte, in the quarantine."""

import glob
import hashlib
import os
import threading
import time
import unittest
from pathlib import Path

import harness
from harness import HIDDEN, MachineTest, is_wine

NOBODY = 65534

def tree(folder):
    """name -> (bytes, mode) of every file directly in a folder."""
    return {p.name: (p.read_bytes(), p.stat().st_mode) for p in Path(folder).iterdir()}


@unittest.skipIf(is_wine(), "Wine holds a folder against Windows processes only, not against a Linux one")
class CleanRaceTest(MachineTest):
    SCRIPTS = 150

    def race(self, swapped, user_file):
        """A worm folder of the roaming data (with a file of the user's too when `user_file`: its files then go one
        by one and the folder stays; without, it goes whole) and a system folder holding the same names; while the
        clean keeps and deletes, the user exchanges `swapped` (the worm folder or the roaming data folder) with a
        link to the system folder's twin of it. Returns what was in the worm folder and the run."""
        worm = self.m.appdata + "\\Wormdir"
        self.m.write(worm + "\\svchost.exe", harness.SCRIPT_HOST)
        scripts = {"run_%03d.js" % n: b"// the worm's script %d" % n for n in range(1, self.SCRIPTS + 1)}
        for name, data in scripts.items():
            self.m.write(worm + "\\" + name, data, attributes=HIDDEN)
        if user_file:
            self.m.write(worm + "\\notes.txt", b"the user's notes")
        # The system's twin of the roaming data folder, with a worm folder's names in it.
        system = self.m.windir + "\\System32\\Roaming"
        self.m.write(system + "\\Wormdir\\svchost.exe", b"MZ the system's own")
        for name in scripts:
            self.m.write(system + "\\Wormdir\\" + name, b"// the system's " + name.encode())
        self.m.write(system + "\\Wormdir\\notes.txt", b"the system's notes")
        self.m.hand_to(NOBODY)
        for dirpath, dirnames, filenames in os.walk(self.m.path(self.m.windir)):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.lchown(name, 0, 0)
        system_before = {p: p.read_bytes() for p in self.m.path(system).rglob("*") if p.is_file()}
        folder = self.m.path(worm)
        before = {p.name: p.read_bytes() for p in folder.iterdir()}
        target = self.m.path(system) if swapped == "roaming" else self.m.path(system + "\\Wormdir")
        exchanged = self.m.path(self.m.appdata) if swapped == "roaming" else folder
        link = str(exchanged) + ".swap"
        os.symlink(target, link)
        os.lchown(link, NOBODY, NOBODY)

        # The swaps begin once the clean keeps its first file: its scan and listing see the real folders.
        stop_watch = threading.Event()
        with harness.swapping(exchanged, link, NOBODY, go=False) as swaps:

            def watch():
                pattern = str(self.m.c_path(harness.QUARANTINE)) + "/*/manifest.txt"
                while not stop_watch.is_set() and not glob.glob(pattern):
                    time.sleep(0.001)
                swaps.go()

            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                r = self.m.run("/f")
            finally:
                stop_watch.set()
                watcher.join()
        exchanges = swaps.exchanges
        self.assertGreater(exchanges, 0, "the folder was never swapped")
        self.assertIn(r.code, (0, 10), r.stdout[-2000:])

        self.assertEqual({p: p.read_bytes() for p in self.m.path(system).rglob("*") if p.is_file()}, system_before)
        self.assertFalse(exchanged.is_symlink())
        kept = {}
        for e in harness.quarantine(self.m):
            kept.setdefault(e["path"].lower(), set()).add(e["bin_sha1"])
        # A folder the user swapped away when the clean took the link for it stays at the link's name.
        places = [folder, Path(str(folder) + ".swap")]
        for name, data in before.items():
            with self.subTest(file=name):
                there = [p / name for p in places if (p / name).is_file() and not p.is_symlink()]
                if there:
                    self.assertEqual(there[0].read_bytes(), data)
                    # A run that says it removed the worm left none of its files.
                    if name != "notes.txt":
                        self.assertNotEqual(r.code, 0, "%s stays, yet the run says removed" % there[0])
                else:
                    self.assertIn(hashlib.sha1(data).hexdigest(), kept.get((worm + "\\" + name).lower(), set()))
        return before, r

    def test_files_of_a_worm_folder_that_stays_go_one_by_one_and_nothing_elsewhere(self):
        before, r = self.race("folder", user_file=True)
        self.assertEqual(self.m.path(self.m.appdata + "\\Wormdir\\notes.txt").read_bytes(), b"the user's notes")

    def test_a_worm_folder_that_goes_whole_takes_nothing_elsewhere(self):
        for swapped in ("folder", "roaming"):
            with self.subTest(swapped=swapped):
                self.tearDown()
                self.setUp()
                self.race(swapped, user_file=False)


if __name__ == "__main__":
    unittest.main()
