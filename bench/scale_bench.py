"""The clean's cost per worm shortcut as their number grows: one folder (the stick's root) of N worm shortcuts, each
hiding a small file in .Trashes, cleaned with /f.

For each N the drive's clean is timed inside the process, from the run log's own timestamps ("Processing 'E:\\'..."
of the clean to the drive's last line), so start-up and detection are not counted; the whole process's wall time and
peak memory and CPU time (GNU time's %M, %U and %S, natively) are shown beside. The figure that matters is the ratio
of the largest to the smallest time per shortcut: a clean whose cost grows linearly keeps it near 1. On a machine
shared with other work the wall times drift; the process's CPU time (user + system) drifts far less, and its ratio
is printed too. Most of that CPU time is the kernel's (ext4 renames and deletes in folders of N entries).

Under Wine, --probe names bench/RestoreProbe.cpp's restore_probe.exe: for each N it then also runs on the same
layout, making only the MoveFileW and DeleteFileW per shortcut that a restore cannot do without, timed inside its
process. Its time per shortcut is Wine's own cost of those two calls; the cleaner's time beyond it is the rest of
the clean (the walk, reading each shortcut, the checks and the run log).

Usage:
  python3 bench/scale_bench.py EXE [N ...]          the Linux build (a Release one: build/demo/DrovikCleaner)
  python3 bench/scale_bench.py --wine EXE.exe [--probe restore_probe.exe] [N ...]
                                                    the windows-x64 exe under wine64 (default N up to 10,000)
Default N: 1000 10000 100000 natively. Keep it out of CI.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

LOG_TIME = re.compile(r"^\[(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\] - (.*)$")
GOAL_RATIO = 1.3
GOAL_PEAK_MB = 8.0


def parse_args(argv):
    wine = argv[:1] == ["--wine"]
    if wine:
        argv = argv[1:]
    if not argv:
        sys.exit(__doc__)
    exe = Path(argv[0]).resolve()
    argv = argv[1:]
    probe = None
    if wine and argv[:1] == ["--probe"] and len(argv) > 1:
        probe = Path(argv[1]).resolve()
        argv = argv[2:]
    sizes = [int(n) for n in argv] or ([1000, 10000] if wine else [1000, 10000, 100000])
    return wine, exe, probe, sizes


def probe_seconds(harness, probe, n):
    """The restore probe's own time for N shortcuts, on a layout of its own."""
    m = harness.Machine()
    try:
        lay_out(m, harness, n)
        r = m.run(exe=probe, timeout=24 * 3600)
        found = re.search(r"(\d+) items in ([0-9.]+) s", r.stdout)
        if r.code != 0 or not found or int(found.group(1)) != n:
            raise SystemExit("N=%d: the restore probe failed (exit %d): %s" % (n, r.code, r.stdout))
        return float(found.group(2))
    finally:
        m.close()


def lay_out(m, harness, n):
    e = m.drives["E"]
    trashes = e / ".Trashes"
    (trashes / "123").mkdir(parents=True)
    (trashes / "123" / "abcdef.js").write_bytes(b"// stand-in for the worm's script")
    for i in range(n):
        name = "photo %06d.jpg" % i
        (trashes / name).write_bytes(b"the user's photo %d" % i)
        (e / (name + ".lnk")).write_bytes(harness.worm_shortcut(name))


def clean_seconds(lines):
    """From the clean's "Processing 'E:\\'..." (the second one; the first is detection's) to the drive's last line."""
    stamps = []
    for line in lines:
        m = LOG_TIME.match(line)
        if m:
            stamps.append((datetime.strptime(m.group(1), "%Y.%m.%d %H:%M:%S.%f"), m.group(2)))
    starts = [t for t, text in stamps if text == "INFO: Processing 'E:\\'..."]
    ends = [t for t, text in stamps if text.startswith(("INFO: Drive disinfected successfully: E:\\",
                                                       "WARNING: Drive not fully disinfected: E:\\"))]
    if len(starts) < 2 or not ends:
        raise SystemExit("the run log does not show the drive's clean")
    return (ends[-1] - starts[-1]).total_seconds()


def main():
    wine, exe, probe, sizes = parse_args(sys.argv[1:])
    os.environ["DROVIK_E2E_FLAVOUR"] = "wine" if wine else "native"
    os.environ["DROVIK_EXE"] = str(exe)
    if wine:
        os.environ.setdefault("DROVIK_WINEPREFIX", str(Path(tempfile.gettempdir()) / "drovik-scale-bench-prefix"))
    import harness  # after the flavour is chosen

    rows = []
    probes = []
    for n in sizes:
        m = harness.Machine()
        try:
            lay_out(m, harness, n)
            time_file = m.tmp / "time.txt"
            start = time.monotonic()
            if wine:
                r = m.run("/f", timeout=24 * 3600)
                peak = cpu = None
            else:
                env = m.env()
                proc = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", str(time_file), str(exe), "/f"],
                                      cwd=str(m.work), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=24 * 3600)
                r = harness.Result(proc, m.work, exe.name)
                fields = time_file.read_text().split()[-3:]
                peak = int(fields[0]) / 1024.0
                cpu = float(fields[1]) + float(fields[2])
            wall = time.monotonic() - start
            if r.code != 0:
                raise SystemExit("N=%d: exit %d" % (n, r.code))
            left = len(list(m.drives["E"].glob("*.lnk")))
            if left:
                raise SystemExit("N=%d: %d shortcuts left" % (n, left))
            data = r.log_bytes[2:].decode("utf-16-le")
            seconds = clean_seconds(data.split("\r\n"))
            rows.append((n, seconds, wall, peak, cpu))
            print("N=%7d  clean %8.3f s  %7.1f us/shortcut  process %8.3f s  cpu %s  peak %s" % (
                n, seconds, seconds / n * 1e6, wall, "%.2f s (%.1f us/shortcut)" % (cpu, cpu / n * 1e6)
                if cpu is not None else "-", "%.1f MB" % peak if peak is not None else "-"), flush=True)
        finally:
            m.close()
        if probe:
            floor = probe_seconds(harness, probe, n)
            probes.append(floor / n)
            print("           restore probe (MoveFileW + DeleteFileW only) %8.3f s  %7.1f us/shortcut  "
                  "clean / probe %.2f" % (floor, floor / n * 1e6, seconds / floor), flush=True)
    per = [s / n for n, s, _, _, _ in rows]
    print("largest / smallest time per shortcut: %.2f (goal <= %.1f)" % (max(per) / min(per), GOAL_RATIO))
    if probes:
        print("restore probe, largest / smallest time per shortcut: %.2f" % (max(probes) / min(probes)))
    cpu_per = [c / n for n, _, _, _, c in rows if c is not None]
    if cpu_per:
        print("largest / smallest CPU time per shortcut: %.2f" % (max(cpu_per) / min(cpu_per)))
    peaks = [p for _, _, _, p, _ in rows if p is not None]
    if peaks:
        print("peak memory of the largest run: %.1f MB (goal < %.0f MB)" % (peaks[-1], GOAL_PEAK_MB))


if __name__ == "__main__":
    main()
