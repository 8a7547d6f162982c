"""The quarantine of a real clean: every file the clean deletes is kept first, byte for byte, in a run folder named
like the run log, with its manifest line; /n says how many files a clean would keep; run folders over 30 days old go
at the start of a clean; only administrators may open what is kept."""

import hashlib
import os
import re
import subprocess
import unittest

import harness
from harness import HIDDEN, MachineTest, is_wine

STARTUP_ENTRY = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Windows Explorer.lnk"
NOBODY = 65534


def files_of(m):
    """Every file of drives C and E (the quarantine left out): Windows path -> SHA-1."""
    out = {}
    quarantine = m.c_path(harness.QUARANTINE).parent
    for letter, root in (("C", m.c_root), ("E", m.drives["E"])):
        for dirpath, dirnames, filenames in os.walk(root):
            if os.path.realpath(dirpath).startswith(os.path.realpath(quarantine)):
                continue
            for name in filenames:
                host = os.path.join(dirpath, name)
                if os.path.islink(host):
                    continue
                place = letter + ":\\" + os.path.relpath(host, root).replace("/", "\\")
                with open(host, "rb") as f:
                    out[place] = hashlib.sha1(f.read()).hexdigest()
    return out


def build(m):
    harness.infect_stick(m)
    m.write(STARTUP_ENTRY, harness.worm_shortcut("explorer"))
    m.write(m.profile + "\\Wormdir\\svchost.exe", harness.SCRIPT_HOST)
    m.write(m.profile + "\\Wormdir\\run_1.js", b"// the worm's script", attributes=HIDDEN)
    m.write(m.profile + "\\Documents\\letter.txt", b"the user's letter")


class QuarantineTest(MachineTest):
    def test_clean_keeps_every_file_it_deletes_byte_for_byte(self):
        build(self.m)
        before = files_of(self.m)
        listed = self.m.run("/n")
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, r.stdout)
        after_clean = files_of(self.m)
        # Moved back from .Trashes is not gone.
        gone = {p: s for p, s in before.items()
                if p not in after_clean and p.replace("E:\\.Trashes\\", "E:\\", 1) not in after_clean}
        expected_kinds = {
            "E:\\Photos.lnk": "worm-shortcut",
            "E:\\plan.docx.lnk": "worm-shortcut",
            "E:\\.Trashes\\123\\abcdef.js": "worm-script",
            STARTUP_ENTRY: "startup-entry",
            self.m.profile + "\\Wormdir\\svchost.exe": "script-host-copy",
            self.m.profile + "\\Wormdir\\run_1.js": "worm-script",
        }
        kinds = {p.lower(): k for p, k in expected_kinds.items()}  # Wine's prefix spells StartUp its way
        self.assertEqual({p.lower() for p in gone}, set(kinds))
        entries = harness.quarantine(self.m)
        self.assertEqual(len(entries), len(gone), entries)
        # One run folder, named as the run log is.
        stamp = re.search(r"_(\d{8}\.\d{6}\.\d+)\.log$", r.log_path.name).group(1)
        self.assertEqual({e["run"] for e in entries}, {stamp})
        by_path = {e["path"].lower(): e for e in entries}
        for place, sha1 in gone.items():
            e = by_path[place.lower()]
            self.assertEqual(e["sha1"], sha1, place)
            self.assertEqual(e["bin_sha1"], sha1, place)
            self.assertEqual(e["kind"], kinds[place.lower()], place)
            # Its times are the file's (a record without them would give it back dated 1601).
            self.assertGreaterEqual(int(e["written"][:4]), 2000, e)
            self.assertIn("INFO: Kept in quarantine: %s as %s\\%d.bin" % (e["path"], stamp, e["n"]), r.messages)
        script = by_path[(self.m.profile + "\\Wormdir\\run_1.js").lower()]
        self.assertTrue(script["attributes"] & HIDDEN, script)
        self.assertEqual(sorted(e["n"] for e in entries), list(range(1, len(entries) + 1)))
        manifest = self.m.c_path(harness.QUARANTINE + "\\" + stamp + "\\manifest.txt").read_bytes()
        self.assertTrue(manifest.startswith(harness.MANIFEST_HEADER), manifest[:120])
        # The list-only run named the same number, and kept nothing itself.
        self.assertIn("A clean would keep %d files in the quarantine." % len(gone), listed.stdout)
        self.assertIn("INFO: A clean would keep %d files in the quarantine." % len(gone), listed.messages)
        self.assertFalse(any(m.startswith("INFO: Kept in quarantine: ") for m in listed.messages))
        # A second clean has nothing to keep or delete.
        again = self.m.run("/f")
        self.assertFalse(any("quarantine" in m.lower() for m in again.messages if "KWT" in m or "Kept" in m),
                         again.messages)
        self.assertEqual(len(harness.quarantine(self.m)), len(gone))

    def test_run_folders_go_thirty_days_after_a_clean_first_saw_them(self):
        """A PC whose clock starts in 2009 names its run 2009...: the next clean, with the clock right, keeps it."""
        build(self.m)
        root = self.m.c_path(harness.QUARANTINE)
        old_seen = b"seen\t2020-01-01T00:00:00.0000000Z\r\n"
        folders = {"20200101.120000.4": old_seen, "29991231.120000.4": old_seen, "20090101.000012.1": b""}
        for name, seen in folders.items():
            (root / name).mkdir(parents=True)
            (root / name / "1.bin").write_bytes(b"old")
            (root / name / "manifest.txt").write_bytes(harness.MANIFEST_HEADER + seen)
        listed = self.m.run("/n")
        self.assertTrue((root / "20200101.120000.4").is_dir(), "a list-only run removed a kept run")
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, r.stdout)
        self.assertFalse((root / "20200101.120000.4").exists())
        self.assertTrue((root / "29991231.120000.4").is_dir())
        self.assertIn("INFO: Quarantine older than 30 days removed: %s\\20200101.120000.4" % harness.QUARANTINE,
                      r.messages)
        self.assertFalse(any("older than 30 days" in m for m in listed.messages))
        # First seen by this clean: it stays, and says when it was seen.
        manifest = (root / "20090101.000012.1" / "manifest.txt").read_bytes()
        self.assertRegex(manifest, re.escape(harness.MANIFEST_HEADER) +
                         rb"seen\t20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z\r\n$")
        self.assertEqual((root / "20090101.000012.1" / "1.bin").read_bytes(), b"old")

    def test_a_quarantine_folder_the_worm_made_is_moved_aside_and_the_clean_goes_on(self):
        """Any local user may make C:\\ProgramData\\DrovikCleaner\\ before the first clean (natively the worm as
        uid 65534; under Wine a folder of another uid, which Wine shows as Anonymous' own)."""
        build(self.m)
        before = files_of(self.m)
        programdata = self.m.path("C:\\ProgramData")
        planted = programdata / "DrovikCleaner"
        planted_manifest = planted / "Quarantine" / "20261216.154724.3120" / "manifest.txt"
        if is_wine():
            planted_manifest.parent.mkdir(parents=True)
            planted_manifest.write_bytes(harness.MANIFEST_HEADER)
            for dirpath, dirnames, filenames in os.walk(str(planted)):
                for name in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
                    os.lchown(name, NOBODY, NOBODY)
            owner = "S-1-5-7"
        else:
            os.chmod(str(self.m.tmp), 0o755)
            os.chmod(str(self.m.c_root), 0o755)
            os.chmod(str(programdata), 0o777)  # any user may make folders there
            as_worm = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
            subprocess.run(as_worm + ["mkdir", "-p", str(planted_manifest.parent)], check=True)
            subprocess.run(as_worm + ["cp", "/dev/null", str(planted_manifest)], check=True)
            owner = "S-1-5-21-0-0-0-65534"
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, r.stdout[-3000:])
        after = files_of(self.m)
        gone = [p for p in before if p not in after and p.replace("E:\\.Trashes\\", "E:\\", 1) not in after]
        self.assertTrue(gone)
        self.assertEqual(len(harness.quarantine(self.m)), len(gone))
        # Kept aside whole, under a name the log gives with its owner.
        stamp = re.search(r"_(\d{8}\.\d{6}\.\d+)\.log$", r.log_path.name).group(1)
        aside = programdata / ("DrovikCleaner.untrusted." + stamp)
        self.assertEqual(sorted(os.path.relpath(os.path.join(d, n), str(aside))
                                for d, dirs, files in os.walk(str(aside)) for n in dirs + files),
                         ["Quarantine", "Quarantine/20261216.154724.3120", "Quarantine/20261216.154724.3120/manifest.txt"])
        self.assertEqual(os.stat(str(aside)).st_uid, NOBODY)
        self.assertIn("WARNING: Quarantine folder not trusted (owned by %s), moved aside untouched to "
                      "C:\\ProgramData\\DrovikCleaner.untrusted.%s\\: C:\\ProgramData\\DrovikCleaner\\" % (owner, stamp),
                      r.messages)
        self.assertFalse(any(m.startswith("ERROR: ") for m in r.messages), r.messages)
        # The new folder is the administrators' again, and a second clean takes it as it is.
        again = self.m.run("/f")
        self.assertEqual(again.code, 0, again.stdout[-3000:])
        self.assertFalse(any("not trusted" in m for m in again.messages), again.messages)

    @unittest.skipIf(is_wine(), "an ordinary user's run needs the Linux layer")
    def test_only_administrators_open_the_quarantine(self):
        build(self.m)
        r = self.m.run("/f")
        self.assertEqual(r.code, 0, r.stdout)
        entries = harness.quarantine(self.m)
        self.assertTrue(entries)
        # An ordinary user may walk down to the common application data folder, as on Windows...
        for folder in (self.m.tmp, self.m.c_root, self.m.c_root / "ProgramData"):
            os.chmod(str(folder), 0o755)
        run = self.m.c_path(harness.QUARANTINE + "\\" + entries[0]["run"])

        def as_nobody(*command):
            return subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
                                  + list(command), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        self.assertEqual(as_nobody("ls", str(self.m.c_root / "ProgramData")).returncode, 0)
        # ... but not into what the clean kept.
        for target in (run.parent.parent, run.parent, run):
            self.assertNotEqual(as_nobody("ls", str(target)).returncode, 0, target)
            self.assertEqual(os.stat(str(target)).st_mode & 0o777, 0o700, target)
        self.assertNotEqual(as_nobody("cat", str(run / "1.bin")).returncode, 0)


if __name__ == "__main__":
    unittest.main()
