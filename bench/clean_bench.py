"""The clean beside its floor: one folder of N worm shortcuts, each hiding a small file in .Trashes (the layout of
scale_bench.py), cleaned with /f by the Linux build, and the same layout handed to bench/clean_floor.c (built here
with cc), which makes per shortcut only the calls the clean cannot do without: read the .lnk, copy it into a
quarantine folder with its manifest line, move the item back, unlink the .lnk. The floor runs three ways: without
flushes, flushing every copy and the manifest for each shortcut, and flushing once per batch of K (the clean's way).

Rows, per N: the time per shortcut of the clean (its drive's clean from the run log's timestamps, as scale_bench.py)
and of each floor, in rounds that alternate the four, and the ratio clean / floor-per-batch (the median of the
ratios within each round: a machine shared with other work drifts between rounds); the clean's peak RSS
(/usr/bin/time -v). Then system calls per shortcut (strace -c -f) of the clean and of the floor, each as the
difference between a run of 2N and one of N shortcuts, over N: start-up, detection and the run log's first lines
cancel out.

Usage: python3 bench/clean_bench.py EXE [--rounds R] [--batch K] [N ...]   (EXE: a Release build, such as
build/demo/DrovikCleaner; default N 1000 10000 100000, R 3 for N up to 10,000 and 1 above.) Keep it out of CI.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

GOAL_RATIO = 1.3
GOAL_CALLS = 30
GOAL_PEAK_MB = 8.0


def parse_args(argv):
    rounds = None
    batch = 64
    sizes = []
    exe = None
    i = 0
    while i < len(argv):
        if argv[i] == "--rounds":
            rounds = int(argv[i + 1])
            i += 2
        elif argv[i] == "--batch":
            batch = int(argv[i + 1])
            i += 2
        elif exe is None:
            exe = Path(argv[i]).resolve()
            i += 1
        else:
            sizes.append(int(argv[i]))
            i += 1
    if exe is None:
        sys.exit(__doc__)
    return exe, rounds, batch, sizes or [1000, 10000, 100000]


def build_floor(tmp):
    out = Path(tmp) / "clean_floor"
    subprocess.run(["cc", "-O2", "-o", str(out), str(HERE / "clean_floor.c")], check=True)
    return out


def run_clean(harness, scale_bench, exe, n, strace=None):
    m = harness.Machine()
    try:
        scale_bench.lay_out(m, harness, n)
        time_file = m.tmp / "time.txt"
        wrap = ["strace", "-c", "-f", "-o", strace] if strace else ["/usr/bin/time", "-v", "-o", str(time_file)]
        proc = subprocess.run(wrap + [str(exe), "/f"], cwd=str(m.work), env=m.env(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=24 * 3600)
        r = harness.Result(proc, m.work, exe.name)
        if r.code != 0:
            raise SystemExit("N=%d: the clean's exit %d" % (n, r.code))
        if list(m.drives["E"].glob("*.lnk")):
            raise SystemExit("N=%d: shortcuts left" % n)
        if strace:
            return None, None
        seconds = scale_bench.clean_seconds(r.log_bytes[2:].decode("utf-16-le").split("\r\n"))
        peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", time_file.read_text())
        return seconds, int(peak.group(1)) / 1024.0
    finally:
        m.close()


def run_floor(harness, scale_bench, floor, mode, batch, n, strace=None):
    m = harness.Machine()
    try:
        scale_bench.lay_out(m, harness, n)
        quarantine = m.tmp / "floor-quarantine"
        wrap = ["strace", "-c", "-f", "-o", strace] if strace else []
        proc = subprocess.run(wrap + [str(floor), str(m.drives["E"]), str(quarantine), mode, str(batch)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=24 * 3600, check=True)
        found = re.search(r"(\d+) shortcuts in ([0-9.]+) s", proc.stdout.decode())
        if int(found.group(1)) != n:
            raise SystemExit("N=%d: the floor did %s" % (n, found.group(1)))
        return float(found.group(2))
    finally:
        m.close()


def strace_calls(path):
    for line in Path(path).read_text().splitlines():
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[3])
    raise SystemExit("no total in " + path)


def main():
    exe, rounds, batch, sizes = parse_args(sys.argv[1:])
    os.environ["DROVIK_E2E_FLAVOUR"] = "native"
    os.environ["DROVIK_EXE"] = str(exe)
    import harness
    import scale_bench

    tmp = tempfile.mkdtemp(prefix="clean-bench-")
    try:
        floor = build_floor(tmp)
        print("N        clean us  floor us: batch  each   none   clean/batch  peak MB", flush=True)
        for n in sizes:
            r = rounds or (3 if n <= 10000 else 1)
            per = {"clean": [], "batch": [], "each": [], "none": []}
            ratios, peaks = [], []
            for k in range(r):
                # The order turns each round, so no one of the four always runs first.
                order = ["clean", "batch", "each", "none"]
                order = order[k % 4:] + order[:k % 4]
                times = {}
                for what in order:
                    if what == "clean":
                        seconds, peak = run_clean(harness, scale_bench, exe, n)
                        peaks.append(peak)
                    else:
                        seconds = run_floor(harness, scale_bench, floor, what, batch, n)
                    times[what] = seconds / n * 1e6
                    per[what].append(times[what])
                ratios.append(times["clean"] / times["batch"])
            med = {w: statistics.median(v) for w, v in per.items()}
            print("%-8d %8.1f  %12.1f %6.1f %6.1f   %6.2f       %5.1f" % (
                n, med["clean"], med["batch"], med["each"], med["none"], statistics.median(ratios), max(peaks)),
                  flush=True)
        n = 1000
        calls = {}
        for what in ("clean", "batch"):
            counts = []
            for size in (n, 2 * n):
                out = str(Path(tmp) / ("strace-%s-%d.txt" % (what, size)))
                if what == "clean":
                    run_clean(harness, scale_bench, exe, size, strace=out)
                else:
                    run_floor(harness, scale_bench, floor, "batch", batch, size, strace=out)
                counts.append(strace_calls(out))
            calls[what] = (counts[1] - counts[0]) / n
        print("system calls per shortcut: clean %.1f, floor %.1f (goal <= %d)" % (
            calls["clean"], calls["batch"], GOAL_CALLS))
        print("goals: clean / floor per batch <= %.1f; peak under %.0f MB at 100,000" % (GOAL_RATIO, GOAL_PEAK_MB))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
