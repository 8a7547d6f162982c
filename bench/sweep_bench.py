"""Whole-program sweep measurements on a generated 200,000-file drive with a .Trashes and no worm files.

The silent run (/s) detects: with nothing found it walks the whole drive, classifying every entry.

- native: the Linux build's run beside `find <tree> -name '*.lnk'` (names only, from the directory listing),
  beside a `find` that also reads every entry's status, as a Win32 directory search must to report attributes,
  sizes and times, and beside bench/floor_walk.c (built here with cc): a walk that makes only the two calls per
  entry our layer needs on ext4 (status, and the user.DOSATTRIB xattr for hidden and system, each relative to its
  directory), the floor under the sweep; and the same floor that also opens each .lnk and reads its head (-r), the
  least the sweep must do to judge a shortcut. Goal: the sweep's CPU time within 1.08x of the floor.
  Wall time and the process's CPU time (user + system) are both shown. The run's walk is also timed inside the process, from its run log's own timestamps around the
  drive ("Processing 'E:\\'..." to the "KWTPDC02" line that ends a drive without a finding).
  Peak memory is the measured process's own, from /usr/bin/time (GNU time's %M), on the big drive and on an empty
  one; /bin/true measured the same way shows the floor of the method.
- wine: the windows-x64 exe's run beside a bare FindFirstFileW walk of the same drive (bench/WalkProbe.cpp), both
  under wine64 and both timed inside the process (the run log's timestamps; the probe's own clock), so the exe's
  start-up is not counted; whole-process times are shown too.

Every figure is the median of ROUNDS rounds (default 7, at least 5) that run the compared commands alternately,
in a rotating order, after one warm-up run of each. A ratio is the median of the ratios within each round: on a
shared machine the speed of all commands drifts from round to round, and a ratio of two medians would mix rounds.

Usage: python3 bench/sweep_bench.py NATIVE_EXE [WIN64_BUILD_DIR] [ROUNDS] (an empty WIN64_BUILD_DIR: native only). The tree is the one
bench_drive_sweep makes (generated here when missing; DROVIK_BENCH_DRIVE chooses where); keep it out of CI.
DROVIK_BENCH_BASELINE=OTHER_EXE runs another build of the program (the one before a change) in the same rounds, and
the sweep's ratio to it is printed with the others.
"""

import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

TREE = Path(os.environ.get("DROVIK_BENCH_DRIVE", Path(tempfile.gettempdir()) / "drovik-bench-drive-200k"))
TIME = "/usr/bin/time"
WINE = "/usr/lib/wine/wine64"
LOG_TIME = re.compile(r"^\[(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\] - (.*)$")

# Goals, same tree, one run.
GOAL_NATIVE_VS_STAT_FIND = 1.15
GOAL_NATIVE_VS_FLOOR = 1.08
GOAL_PEAK_MB = 8.0
GOAL_WINE_VS_BARE_WALK = 1.10

# The machine's script host: a file the cleaner takes for a program (it starts with MZ and is at least a program's
# headers long); a shorter one would leave the cleaner without a reference and the run would end in exit 10.
SCRIPT_HOST = b"MZ" + b"stand-in for the script host\0" * 8


def generate():
    if (TREE / ".generated").exists():
        return
    shutil.rmtree(TREE, ignore_errors=True)
    (TREE / ".Trashes").mkdir(parents=True)
    for top in range(20):
        top_dir = TREE / ".Trashes" / "old" if top == 0 else TREE / ("folder%d" % top)
        for sub in range(50):
            d = top_dir / ("album %d" % sub)
            d.mkdir(parents=True)
            for f in range(200):
                shortcut = f % 100 == 7
                name = ("link%d.lnk" % f) if shortcut else ("IMG_%d.jpg" % (10000 + f))
                (d / name).write_bytes(b"L" * 600 if shortcut else b"x" * 64)
    (TREE / ".generated").write_text("complete\n")


class Run:
    def __init__(self, wall, rss, cpu, proc):
        self.wall, self.rss, self.cpu, self.proc = wall, rss, cpu, proc


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measure(command, env=None, cwd=None, stdout=subprocess.DEVNULL):
    """Wall time of one run; the peak resident size (KiB) of the measured process alone (/usr/bin/time forks it
    from its own small image, so none of this Python process's memory is counted), and its CPU time (user +
    system) to the microsecond, from this process's children's usage before and after (GNU time prints it to the
    hundredth of a second only; its own share is a millisecond). On a shared machine the CPU time is the steadier
    figure: it leaves out the time spent waiting for a core."""
    report = tempfile.NamedTemporaryFile(prefix="drovik-bench-time-", delete=False)
    report.close()
    try:
        cpu_before = children_cpu()
        start = time.perf_counter()
        proc = subprocess.run([TIME, "-f", "%M", "-o", report.name] + command, env=env, cwd=cwd,
                              stdout=stdout, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        cpu = children_cpu() - cpu_before
        fields = Path(report.name).read_text().split()[-1:]
        return Run(elapsed, int(fields[0]), cpu, proc)
    finally:
        os.unlink(report.name)


def log_span(work, exe_name, first, last_prefix):
    """Seconds between the run log's line `first` and its next line that starts with `last_prefix`; the log is
    removed."""
    logs = sorted(work.glob(exe_name + "_*.log"))
    assert logs, "the run wrote no log"
    text = logs[-1].read_bytes()[2:].decode("utf-16-le")
    for log in logs:
        log.unlink()
    begin = None
    for line in text.split("\r\n"):
        m = LOG_TIME.match(line)
        if not m:
            continue
        stamp = datetime.strptime(m.group(1), "%Y.%m.%d %H:%M:%S.%f")
        if begin is None and m.group(2) == first:
            begin = stamp
        elif begin is not None and m.group(2).startswith(last_prefix):
            return (stamp - begin).total_seconds()
    raise AssertionError("the run log lacks the drive's lines:\n" + text)


def median(values):
    return statistics.median(values)


def spread(values):
    return "%.3f-%.3f" % (min(values), max(values))


def rounds(commands, count):
    """Runs every named command once to warm up, then `count` rounds in a rotating order; returns name -> list of
    what each run's function returned."""
    names = list(commands)
    for name in names:
        commands[name]()
    results = {name: [] for name in names}
    for r in range(count):
        for i in range(len(names)):
            name = names[(r + i) % len(names)]
            results[name].append(commands[name]())
    return results


def machine(work, drive):
    c = work / "c"
    (c / "Windows" / "system32").mkdir(parents=True, exist_ok=True)
    (c / "Windows" / "system32" / "wscript.exe").write_bytes(SCRIPT_HOST)
    (c / "Users" / "u").mkdir(parents=True, exist_ok=True)
    return dict(os.environ, WINCOMPAT_DRIVES="C=%s;E=%s:removable" % (c, drive), WINDIR="C:\\Windows",
                USERPROFILE="C:\\Users\\u", APPDATA="C:\\Users\\u\\AppData", SYSTEMDRIVE="C:",
                WINCOMPAT_RUNTIME_DIR=str(work / "run"))


def build_floor(work):
    source = Path(__file__).resolve().parent / "floor_walk.c"
    binary = work / "floor_walk"
    subprocess.run(["cc", "-O2", "-o", str(binary), str(source)], check=True)
    return str(binary)


def native(exe, work, count):
    env = machine(work, TREE)
    floor = [build_floor(work), str(TREE)]
    exe_name = Path(exe).name

    def sweep():
        run = measure([exe, "/s"], env=env, cwd=str(work))
        assert run.proc.returncode == 2, "the generated drive must hold no worm files (exit %d)" % run.proc.returncode
        run.inside = log_span(work, exe_name, "INFO: Processing 'E:\\'...", "ERROR: KWTPDC02: ")
        return run

    yardsticks = {
        "find -name '*.lnk'": ["find", str(TREE), "-name", "*.lnk"],
        # The -size test on the other branch makes find read every entry's status.
        "find, status of every entry": ["find", str(TREE), "-name", "*.lnk", "-print", "-o", "-size", "-1G",
                                        "-printf", ""],
        # The two calls our layer makes per entry on ext4 (status, then the DOSATTRIB xattr, both relative to the
        # directory), and nothing else: the floor.
        "floor: status and xattr": floor,
        # The same, and each .lnk opened and its head read, the least the sweep must do per shortcut.
        "floor, shortcuts read": [floor[0], "-r", floor[1]],
    }
    commands = {"sweep": sweep}
    for name, command in yardsticks.items():
        commands[name] = (lambda c: lambda: measure(c))(command)
    baseline = os.environ.get("DROVIK_BENCH_BASELINE")
    if baseline:
        # Another build of the program (before a change) in the same rounds; its run log is dropped at once, so
        # the sweep's own is the only one its timing reads.
        base_work = work / "baseline"
        base_work.mkdir(exist_ok=True)

        def base_run():
            run = measure([str(Path(baseline).resolve()), "/s"], env=env, cwd=str(base_work))
            for log in base_work.glob("*.log"):
                log.unlink()
            return run
        yardsticks["baseline build (%s)" % baseline] = None
        commands["baseline build (%s)" % baseline] = base_run
    results = rounds(commands, count)

    empty = work / "empty"
    (empty / ".Trashes").mkdir(parents=True, exist_ok=True)
    empty_env = machine(work, empty)
    empty_rss = [measure([exe, "/s"], env=empty_env, cwd=str(work)).rss for _ in range(count)]
    for log in work.glob(exe_name + "_*.log"):
        log.unlink()
    true_rss = [measure(["/bin/true"]).rss for _ in range(count)]

    sweep = results["sweep"]
    print("native, %d rounds; medians (ranges) in s: wall time | CPU time of the process" % count)
    for name, runs in results.items():
        wall, cpu = [r.wall for r in runs], [r.cpu for r in runs]
        print("  %-32s %.3f (%s) | %.3f (%s)" % (name, median(wall), spread(wall), median(cpu), spread(cpu)))
    inside = [r.inside for r in sweep]
    print("  %-32s %.3f (%s)  from the run log" % ("sweep, the drive's walk alone", median(inside), spread(inside)))
    # The machine's speed drifts between rounds; each ratio is taken within a round, then the median of those.
    for name in yardsticks:
        wall = median([a.wall / b.wall for a, b in zip(sweep, results[name])])
        cpu = median([a.cpu / max(b.cpu, 0.001) for a, b in zip(sweep, results[name])])
        goal = ""
        if name == "floor: status and xattr":
            goal = "  (the layer's own overhead; goal <= %.2f: wall %s, CPU %s)" % (
                GOAL_NATIVE_VS_FLOOR, "met" if wall <= GOAL_NATIVE_VS_FLOOR else "NOT met",
                "met" if cpu <= GOAL_NATIVE_VS_FLOOR else "NOT met")
        if name == "find, status of every entry":
            goal = "  (goal <= %.2f: wall %s, CPU %s)" % (GOAL_NATIVE_VS_STAT_FIND,
                                                        "met" if wall <= GOAL_NATIVE_VS_STAT_FIND else "NOT met",
                                                        "met" if cpu <= GOAL_NATIVE_VS_STAT_FIND else "NOT met")
        print("  sweep / %-32s wall %.2f, CPU %.2f%s" % (name, wall, cpu, goal))
    peak, peak_empty = median([r.rss for r in sweep]) / 1024, median(empty_rss) / 1024
    flat = abs(peak - peak_empty) <= 0.5
    print("  peak memory: %.1f MB on the 200,000-file drive, %.1f MB on an empty drive, %.1f MB for /bin/true "
          "(goal flat and < %.0f MB: %s)" % (peak, peak_empty, median(true_rss) / 1024, GOAL_PEAK_MB,
                                            "met" if flat and peak < GOAL_PEAK_MB else "NOT met"))


def wine(build, work, count):
    prefix = work / "prefix"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    # A fresh prefix links the profile's folders to the host's home: plain folders instead, before any run.
    subprocess.run(["bash", str(Path(__file__).resolve().parent.parent / "scripts" / "wine-prefix")], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    # Wine's own script host is larger than the cleaner hashes: a small stand-in, as on the test machines.
    for folder in ("system32", "syswow64"):
        host = prefix / "drive_c" / "windows" / folder / "wscript.exe"
        if host.parent.is_dir():
            host.write_bytes(SCRIPT_HOST)
    link = prefix / "dosdevices" / "e:"
    if link.is_symlink():
        link.unlink()
    link.symlink_to(TREE)
    server = subprocess.Popen(["/usr/lib/wine/wineserver", "-p"], env=env)  # keep the server up between runs
    server.wait()
    exe = str(build / "DrovikCleaner.exe")
    probe = str(build / "bench" / "walk_probe.exe")

    def sweep():
        start = time.perf_counter()
        proc = subprocess.run([WINE, exe, "/s"], env=env, cwd=str(work), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        assert proc.returncode == 2, "the generated drive must hold no worm files (exit %d)" % proc.returncode
        return elapsed, log_span(work, "DrovikCleaner.exe", "INFO: Processing 'E:\\'...", "ERROR: KWTPDC02: ")

    def walk(*flags):
        def run():
            start = time.perf_counter()
            out = subprocess.run([WINE, probe] + list(flags) + ["E:\\"], env=env, cwd=str(work),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
            elapsed = time.perf_counter() - start
            m = re.search(r"(\d+) entries in ([0-9.]+) s", out)
            assert m and int(m.group(1)) > 200000, out
            return elapsed, float(m.group(2))
        return run

    try:
        results = rounds({"sweep": sweep, "walk": walk(), "walk /ex": walk("/ex"),
                          "walk /ex /read": walk("/ex", "/read")}, count)
    finally:
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env)
    sweep_wall = [r[0] for r in results["sweep"]]
    sweep_inside = [r[1] for r in results["sweep"]]
    walk_wall = [r[0] for r in results["walk"]]
    walk_inside = [r[1] for r in results["walk"]]
    ex_inside = [r[1] for r in results["walk /ex"]]
    print("wine, %d rounds (median, range in s):" % count)
    print("  sweep, the drive's walk     %.3f  (%s)  from the run log" % (median(sweep_inside), spread(sweep_inside)))
    print("  bare FindFirstFileW walk    %.3f  (%s)  the probe's own clock" % (median(walk_inside), spread(walk_inside)))
    print("  bare walk, searches as the walker opens them (FindFirstFileExW)  %.3f  (%s)"
          % (median(ex_inside), spread(ex_inside)))
    read_inside = [r[1] for r in results["walk /ex /read"]]
    print("  bare walk /ex that also opens and reads the head of each .lnk  %.3f  (%s)"
          % (median(read_inside), spread(read_inside)))
    ratio = median([a / b for a, b in zip(sweep_inside, walk_inside)])
    print("  sweep / bare walk, inside   %.2f  (goal <= %.2f: %s)"
          % (ratio, GOAL_WINE_VS_BARE_WALK, "met" if ratio <= GOAL_WINE_VS_BARE_WALK else "NOT met"))
    print("  sweep / bare walk that reads the shortcuts, inside   %.2f  (the cleaner's own work beyond the reads)"
          % median([a / b for a, b in zip(sweep_inside, read_inside)]))
    print("  whole process: sweep %.3f (%s), bare walk %.3f (%s)"
          % (median(sweep_wall), spread(sweep_wall), median(walk_wall), spread(walk_wall)))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    if count < 5:
        sys.exit("at least 5 rounds")
    if not os.access(TIME, os.X_OK):
        sys.exit("GNU time is needed (%s; scripts/setup.sh installs it)" % TIME)
    generate()
    work = Path(tempfile.mkdtemp(prefix="drovik-bench-"))
    try:
        native(str(Path(sys.argv[1]).resolve()), work, count)
        if len(sys.argv) > 2 and sys.argv[2]:
            wine(Path(sys.argv[2]).resolve(), work, count)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
