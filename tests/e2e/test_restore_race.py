"""The restore of a drive against a worm that races it and against links it left on the way. While the elevated
clean moves the user's items back out of .Trashes, the user (the worm, another uid) exchanges .Trashes, an item's
folder in it or the folder an item goes back to with a link to a system folder, again and again. Nothing of the
system folder may move or change, byte or attribute, and every item of the user's is either back or still in
.Trashes, whole. Links that stand before the run are met the same way, and a drive whose .Trashes is a link, or
whose worm folder toggles with a link, is never called clean."""

import glob
import os
import shutil
import stat
import subprocess
import threading
import time
import unittest
from pathlib import Path

import harness
from harness import HIDDEN, READONLY, SYSTEM, MachineTest, is_wine
from test_linux_sticks import linux_env

NOBODY = 65534
LEFT_INFECTED = 10
ITEMS = 200  # of each kind: enough moves for the swaps to land between a check and an act


def snapshot(folder):
    """Every entry below `folder`, links not followed: kind, bytes, DOS attributes and mode."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(str(folder)):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            st = p.lstat()
            kind = "link" if p.is_symlink() else "dir" if p.is_dir() else "file"
            data = p.read_bytes() if kind == "file" else os.readlink(p) if kind == "link" else None
            attributes = harness.dos_attributes(p) if kind != "link" else None
            entries[str(p.relative_to(folder))] = (kind, data, attributes, stat.S_IMODE(st.st_mode))
    return entries


def own_system(folder):
    for dirpath, dirnames, filenames in os.walk(str(folder)):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            os.lchown(name, 0, 0)


def draw_infection(root):
    """The worm's work on a drive whose root folder is `root`: items hidden in .Trashes, top level and in a
    folder, a folder item (hidden, read-only), the script; a shortcut for each. Returns {item: (hidden, back)}."""
    trashes = root / ".Trashes"
    (trashes / "123").mkdir(parents=True)
    harness.set_dos_attributes(trashes, HIDDEN | SYSTEM)
    (trashes / "123" / "abcdef.js").write_bytes(b"// the worm's script (synthetic)")
    (trashes / "Docs").mkdir()
    (root / "Docs").mkdir()
    items = {}
    for n in range(ITEMS):
        for folder, name in (("", "top_%03d.txt" % n), ("Docs", "doc_%03d.txt" % n)):
            rel = os.path.join(folder, name) if folder else name
            (trashes / rel).write_bytes(b"the user's " + rel.encode())
            harness.set_dos_attributes(trashes / rel, HIDDEN)
            (root / (rel + ".lnk")).write_bytes(harness.worm_shortcut(name))
            items[rel] = (trashes / rel, root / rel)
    (trashes / "Album").mkdir()
    (trashes / "Album" / "cat.jpg").write_bytes(b"the user's cat")
    harness.set_dos_attributes(trashes / "Album", HIDDEN | READONLY)
    (root / "Album.lnk").write_bytes(harness.worm_shortcut("Album"))
    items[os.path.join("Album", "cat.jpg")] = (trashes / "Album" / "cat.jpg", root / "Album" / "cat.jpg")
    return items


def draw_system(folder):
    """A system folder holding the names the user's items have, so that a move or change that followed a link
    into it would take or touch the system's own files; and an empty folder a move out of the drive could land in."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "Docs").mkdir()
    (folder / "Empty").mkdir()
    (folder / "Empty" / "keep.ini").write_bytes(b"[system]")
    for n in range(ITEMS):
        (folder / ("top_%03d.txt" % n)).write_bytes(b"the system's top %d" % n)
        harness.set_dos_attributes(folder / ("top_%03d.txt" % n), HIDDEN | SYSTEM)
        (folder / "Docs" / ("doc_%03d.txt" % n)).write_bytes(b"the system's doc %d" % n)
    (folder / "Album").mkdir()
    (folder / "Album" / "cat.jpg").write_bytes(b"the system's cat")
    harness.set_dos_attributes(folder / "Album", HIDDEN | READONLY | SYSTEM)
    (folder / "passwd").write_bytes(b"root:x:0:0:root:/root:/bin/sh\n")
    (folder / "shadow").write_bytes(b"root:*:19000:0:99999:7:::\n")
    os.chmod(folder / "shadow", 0o640)
    harness.set_dos_attributes(folder, READONLY | SYSTEM)


# What the worm exchanges with a link, and where that link leads inside the system folder: .Trashes and the item's
# folder to the twins that hold the items' names (a move out of them would take the system's files), the folder
# items go back to, to a folder a move into would change.
SWAPS = (
    (".Trashes", "", ""),
    ("item's folder", ".Trashes/Docs", "Docs"),
    ("destination's folder", "Docs", "Empty"),
)


class Checks:
    def system_folder(self):
        """A drawn folder of the system's (under Wine, in the shared prefix: removed when the test ends)."""
        folder = self.m.c_path(self.m.windir + "\\System32\\DrawnSystem")
        shutil.rmtree(folder, ignore_errors=True)
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def check_outcome(self, items, system, system_before, r):
        self.assertIn(r.code, (0, LEFT_INFECTED), r.stdout[-2000:] + "\n".join(r.messages[-30:]))
        self.assertNotIn("End (crash)", r.messages)
        self.assertEqual(snapshot(system), system_before, "the system folder changed")
        left = []
        for rel, (hidden, back) in items.items():
            with self.subTest(item=rel):
                data = b"the user's " + rel.encode() if rel != os.path.join("Album", "cat.jpg") else b"the user's cat"
                places = [p for p in (back, hidden) if p.is_file() and not p.is_symlink()
                          and not any(q.is_symlink() for q in p.parents)]
                self.assertTrue(places, "lost")
                self.assertEqual(places[0].read_bytes(), data)
                if places[0] == hidden:
                    left.append(rel)
        # An item left hidden is never reported as a clean drive.
        if left:
            self.assertEqual(r.code, LEFT_INFECTED, "items left in .Trashes: %s" % left[:5])
        return left


def watch_and_go(swaps, quarantine_glob, stop):
    """Starts the swaps once the clean has kept its first shortcut: its walks see the real folders, its moves race."""
    while not stop.is_set() and not glob.glob(quarantine_glob):
        time.sleep(0.001)
    swaps.go()


# What a swapped link to a system folder may lose under Wine is Wine's doing, not the clean's: those rows run natively
# alone. A link to an empty folder loses nothing wherever it is followed, so the verdict's row runs under Wine too.
WINE_FOLLOWS = ("Wine holds a folder against Windows processes only, not against a Linux one, and opens a Linux link "
                "as its target even with FILE_OPEN_REPARSE_POINT: a swap landing between the check of a name and its "
                "open is followed there, which Windows never does")


class RestoreRaceTest(MachineTest, Checks):
    def race(self, root, system, swapped, target, run, quarantine_glob):
        items = draw_infection(root)
        draw_system(system)
        self.m.hand_to(NOBODY)
        own_system(system)
        system_before = snapshot(system)
        exchanged = root / swapped
        link = Path(str(exchanged) + ".swap")
        os.symlink(str(system / target) if target else str(system), str(link))
        os.lchown(link, NOBODY, NOBODY)
        stop = threading.Event()
        with harness.swapping(exchanged, link, NOBODY, go=False) as swaps:
            watcher = threading.Thread(target=watch_and_go, args=(swaps, quarantine_glob, stop))
            watcher.start()
            try:
                r = run()
            finally:
                stop.set()
                watcher.join()
        self.assertGreater(swaps.exchanges, 0, "never swapped")
        self.assertFalse(exchanged.is_symlink())
        return self.check_outcome(items, system, system_before, r)

    @unittest.skipIf(is_wine(), WINE_FOLLOWS)
    def test_restore_on_c_and_on_a_stick_while_folders_on_the_way_are_swapped(self):
        for letter in ("C", "E"):
            for name, swapped, target in SWAPS:
                with self.subTest(drive=letter, swapped=name):
                    self.tearDown()
                    self.setUp()
                    root = self.m.c_root if letter == "C" else self.m.drives["E"]
                    system = self.system_folder()
                    pattern = str(self.m.c_path(harness.QUARANTINE)) + "/*/manifest.txt"
                    self.race(root, system, swapped, target, lambda: self.m.run("/f", timeout=300), pattern)

    @unittest.skipIf(is_wine(), "a Linux stick folder is cleaned by the Linux build alone")
    def test_a_linux_stick_folder_swapped_with_a_link_to_etc(self):
        home = self.m.tmp / "home"
        home.mkdir()
        etc = self.m.tmp / "etc"
        for name, swapped, target in SWAPS:
            with self.subTest(swapped=name):
                for old in list(self.m.drives["E"].iterdir()) + list(home.iterdir()):
                    shutil.rmtree(old) if old.is_dir() and not old.is_symlink() else old.unlink()
                shutil.rmtree(etc, ignore_errors=True)
                stick = self.m.drives["E"]

                def run():
                    proc = subprocess.run([str(harness.EXE), "/f", str(stick)], cwd=str(self.m.work),
                                          env=linux_env(self.m, home), stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
                    return harness.Result(proc, self.m.work, harness.EXE.name)

                pattern = str(home / ".local/share/DrovikCleaner/Quarantine/*/manifest.txt")
                self.race(stick, etc, swapped, target, run, pattern)

    def test_a_worm_folder_toggled_with_a_link_is_never_called_removed(self):
        """The script folder exchanged with a link to an empty folder from the scan on: seen or not, while its
        script stays the run is not reported clean."""
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                self.tearDown()
                self.setUp()
                harness.infect_stick(self.m)
                stick = self.m.drives["E"]
                (stick / "empty").mkdir()
                folder = stick / ".Trashes" / "123"
                link = Path(str(folder) + ".swap")
                os.symlink(str(stick / "empty"), str(link))
                self.m.hand_to(NOBODY)
                with harness.swapping(folder, link, NOBODY):
                    r = self.m.run("/f", timeout=300)
                script_stays = (folder / "abcdef.js").exists()
                self.assertIn(r.code, (0, LEFT_INFECTED))
                if script_stays:
                    self.assertEqual(r.code, LEFT_INFECTED, "\n".join(r.messages[-30:]))
                    self.assertNotIn("INFO: Drive disinfected successfully: E:\\", r.messages)
                self.assertEqual((stick / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")


class LinkOnTheWayTest(MachineTest, Checks):
    """Links that stand before the run: never followed, the items behind them stay, and the verdict says so."""

    def test_an_items_folder_that_is_a_link_to_a_system_folder(self):
        root = self.m.drives["E"]
        items = draw_infection(root)
        system = self.system_folder()
        draw_system(system)
        before = snapshot(system)
        shutil.rmtree(root / ".Trashes" / "Docs")
        os.symlink(str(system / "Docs"), str(root / ".Trashes" / "Docs"))
        r = self.m.run("/f", timeout=300)
        self.assertEqual(snapshot(system), before)
        self.assertEqual(r.code, LEFT_INFECTED)
        self.assertTrue((root / ".Trashes" / "Docs").is_symlink())
        for rel, (hidden, back) in items.items():
            with self.subTest(item=rel):
                if rel.startswith("Docs"):
                    self.assertFalse(back.exists())
                    self.assertTrue((root / (rel + ".lnk")).exists(), "the shortcut of an item behind a link stays")
                else:
                    self.assertTrue(back.is_file())

    def test_a_visible_folder_that_is_a_link_while_its_twin_holds_items(self):
        """The folder the items go back to is a link (its worm shortcuts behind it, off the stick): the link is not
        followed, the items stay hidden in its twin in .Trashes, and the drive is not called clean."""
        root = self.m.drives["E"]
        items = draw_infection(root)
        elsewhere = self.m.tmp / "elsewhere"
        shutil.move(str(root / "Docs"), str(elsewhere))
        os.symlink(str(elsewhere), str(root / "Docs"))
        before = snapshot(elsewhere)
        r = self.m.run("/f", timeout=300)
        self.assertEqual(r.code, LEFT_INFECTED, "\n".join(r.messages[-30:]))
        self.assertNotIn("INFO: Drive disinfected successfully: E:\\", r.messages)
        self.assertEqual(snapshot(elsewhere), before)
        self.assertTrue((root / "Docs").is_symlink())
        for rel, (hidden, back) in items.items():
            with self.subTest(item=rel):
                self.assertTrue(hidden.is_file() if rel.startswith("Docs") else back.is_file())

    def test_a_trashes_that_is_a_link_is_never_followed(self):
        """A junction to another folder of the stick, or a link out of it: the worm's shortcuts stay, their items
        stay where the link leads, and the run says the threat is still present."""
        for where in ("on the stick", "outside"):
            with self.subTest(link=where):
                self.tearDown()
                self.setUp()
                stick = self.m.drives["E"]
                target = stick / "Backup" if where == "on the stick" else self.m.tmp / "outside"
                target.mkdir()
                (target / "plan.docx").write_bytes(b"the plan")
                (target / "123").mkdir()
                (target / "123" / "abcdef.js").write_bytes(b"// the worm's script (synthetic)")
                os.symlink(str(target), str(stick / ".Trashes"))
                self.m.write("E:\\plan.docx.lnk", harness.worm_shortcut("plan.docx"))
                before = snapshot(target)
                r = self.m.run(timeout=300)  # its boxes answered yes: the verdict shows as the user sees it
                self.assertEqual(r.code, LEFT_INFECTED, "\n".join(r.messages[-30:]))
                self.assertIn("Threat Still Present", r.stdout)
                self.assertIn("ERROR: KWTPDC03: E:\\.Trashes (a link, not followed)", r.messages)
                self.assertIn("WARNING: Drive not fully disinfected: E:\\ (.Trashes is a link, not followed)",
                              r.messages)
                self.assertEqual(snapshot(target), before)
                self.assertTrue((stick / "plan.docx.lnk").is_file())
                self.assertTrue((stick / ".Trashes").is_symlink())


if __name__ == "__main__":
    unittest.main()
