"""The scan's cost per profile, on a PC with many profiles (a school's lab PC): N profiles in the registry's profile
list, each with the usual folders and a few files in them (half of them logged on, with their hive loaded), no worm
anywhere; the cleaner run with /s (scan only: nothing is found) natively, on the Linux build.

Each N is run in alternating rounds with N = 0; the time per profile is the median of (time(N) - time(0)) / N, in
the process's wall time and in its CPU time (from the children's usage). Keep it out of CI.

Usage: python3 bench/profiles_bench.py EXE [N] [ROUNDS]      (default N 200, 5 rounds)
"""

import os
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
os.environ.setdefault("DROVIK_E2E_FLAVOUR", "native")

import harness  # noqa: E402

FOLDERS = ["Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "Favorites", "Links", "Saved Games",
           "Contacts", "Searches", "AppData\\Local\\Temp", "AppData\\LocalLow",
           "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
           "AppData\\Roaming\\Mozilla\\Firefox", "AppData\\Roaming\\Adobe"]


def machine(n):
    m = harness.Machine()
    for i in range(n):
        name = "pupil%03d" % i
        folder, roaming = m.add_profile(name, "S-1-5-21-42-42-42-%d" % (2000 + i), hive_loaded=i % 2 == 0)
        for sub in FOLDERS:
            m.mkdir(folder + "\\" + sub)
        for j in range(4):
            m.write(folder + "\\Documents\\essay%d.docx" % j, b"an essay " * 200)
            m.write(folder + "\\Desktop\\shortcut%d.lnk" % j, harness.user_shortcut())
        m.write(folder + "\\NTUSER.DAT", b"\0" * 4096)
    return m


def timed(m, exe):
    before = os.times()
    start = time.perf_counter()
    r = m.run("/s", exe=exe, timeout=600)
    wall = time.perf_counter() - start
    after = os.times()
    assert r.code == 2, (r.code, r.stdout[-2000:])
    return wall, (after.children_user - before.children_user) + (after.children_system - before.children_system)


def main():
    exe = Path(sys.argv[1]).resolve()
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    empty, full = machine(0), machine(n)
    try:
        searched = [l for l in full.run("/s", exe=exe).messages if l.startswith("INFO: Profile searched: ")]
        assert len(searched) == n + 1, len(searched)
        walls, cpus = [], []
        for _ in range(rounds):
            w0, c0 = timed(empty, exe)
            w1, c1 = timed(full, exe)
            walls.append((w1 - w0) / n)
            cpus.append((c1 - c0) / n)
        print("profiles: %d (+ the runner's), rounds: %d" % (n, rounds))
        print("per profile: wall %.2f ms, CPU %.2f ms (medians)" % (statistics.median(walls) * 1e3,
                                                                       statistics.median(cpus) * 1e3))
        print("whole scan of %d profiles: wall %.2f s" % (n, statistics.median(walls) * n))
    finally:
        empty.close()
        full.close()


if __name__ == "__main__":
    main()
