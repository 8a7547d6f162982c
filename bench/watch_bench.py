"""What a watching run (/watch) costs while it waits, and how soon it notices a stick.

1. Idle: the run waits for drives for a minute; its CPU time over that minute (user + system of the process and its
   threads, from /proc/<pid>/stat) against the minute, as a share of one core. Goal: under 0.1%.
2. Latency: a small infected stick is plugged in N times, each at a random moment of the one-second poll; the time
   from the plug (the mapping file written natively, the dosdevices link made under Wine) to the run log's
   "Drive plugged in" line, whose timestamp is the host's clock. Goal: every one under 2 s.
3. Memory: S sticks of M worm shortcuts each plugged in one after the other and cleaned; the run's resident memory
   (VmRSS of /proc/<pid>/status, natively) after the first stick and after the last. Goal: flat (what the clean
   holds for a stick goes with it).

Usage:
  python3 bench/watch_bench.py EXE                  the Linux build (build/demo/DrovikCleaner or build/linux/...)
  python3 bench/watch_bench.py --wine EXE.exe       the windows-x64 exe under wine64 (its own prefix in build/)
Options: --idle SECONDS (default 60), --plugs N (default 10), --sticks S (default 20), --shortcuts M (default 500).
Keep it out of CI.
"""

import os
import random
import re
import statistics
import sys
import time
from datetime import datetime
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent


def main(argv):
    wine = "--wine" in argv
    args = [a for a in argv if a != "--wine"]
    idle, plugs = 60.0, 10
    if "--idle" in args:
        i = args.index("--idle")
        idle = float(args[i + 1])
        del args[i:i + 2]
    if "--plugs" in args:
        i = args.index("--plugs")
        plugs = int(args[i + 1])
        del args[i:i + 2]
    sticks, shortcuts = 20, 500
    for name in ("--sticks", "--shortcuts"):
        if name in args:
            i = args.index(name)
            if name == "--sticks":
                sticks = int(args[i + 1])
            else:
                shortcuts = int(args[i + 1])
            del args[i:i + 2]
    if len(args) != 1:
        print(__doc__)
        return 2
    os.environ["DROVIK_E2E_FLAVOUR"] = "wine" if wine else "native"
    os.environ["DROVIK_EXE"] = str(Path(args[0]).resolve())
    os.environ.setdefault("DROVIK_WINEPREFIX", str(REPO / "build" / "bench-wineprefix"))
    sys.path.insert(0, str(REPO / "tests" / "e2e"))
    import harness
    import test_watch

    m = harness.Machine(("E",), ("E",))
    w = None
    try:
        w = test_watch.WatchSession(m, ["/f", "/watch", "/norestart"])
        w.wait_for(lambda ms: test_watch.WAITING in ms, timeout=300)
        time.sleep(2)  # the first poll and the console's last drawing
        ticks = os.sysconf("SC_CLK_TCK")

        def cpu():
            fields = Path("/proc/%d/stat" % w.proc.pid).read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / ticks

        before, started = cpu(), time.monotonic()
        while time.monotonic() - started < idle:
            w._drain(1.0)
        used, elapsed = cpu() - before, time.monotonic() - started
        share = 100.0 * used / elapsed
        print("idle: %.2f s of CPU over %.1f s = %.3f%% of one core (goal < 0.1%%) %s"
              % (used, elapsed, share, "ok" if share < 0.1 else "MISSED"))

        delays = []
        for n in range(plugs):
            stick = m.tmp / ("stick-%d" % n)
            stick.mkdir()
            (stick / ".Trashes").mkdir()
            (stick / ".Trashes" / "item.txt").write_bytes(b"the user's item")
            (stick / "item.txt.lnk").write_bytes(harness.worm_shortcut("item.txt"))
            time.sleep(random.uniform(0.0, 1.0))
            plugged = time.time()
            w.plug("E", stick)
            w.wait_count("INFO: Drive done: E:\\", n + 1)
            line = [x for x in w.messages_timed() if x[1].startswith("INFO: Drive plugged in: E:\\")][n]
            delays.append(line[0] - plugged)
            w.pull("E")
            w.wait_for(lambda ms, k=n + 1: ms.count("INFO: Drive left: E:\\") >= k)
        print("plug to sweep start over %d plugs: median %.2f s, max %.2f s (goal < 2 s) %s"
              % (plugs, statistics.median(delays), max(delays), "ok" if max(delays) < 2.0 else "MISSED"))

        def rss_mb():
            status = Path("/proc/%d/status" % w.proc.pid).read_text()
            return int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024.0

        rss = []
        for n in range(sticks if not wine else 0):
            stick = m.tmp / ("big-stick-%d" % n)
            (stick / ".Trashes").mkdir(parents=True)
            for i in range(shortcuts):
                name = "photo %d-%05d.jpg" % (n, i)
                (stick / ".Trashes" / name).write_bytes(b"the user's photo")
                (stick / (name + ".lnk")).write_bytes(harness.worm_shortcut(name))
            w.plug("E", stick)
            w.wait_count("INFO: Drive done: E:\\", plugs + n + 1)
            rss.append(rss_mb())
            w.pull("E")
            w.wait_for(lambda ms, k=plugs + n + 1: ms.count("INFO: Drive left: E:\\") >= k)
        if rss:
            print("resident memory after stick 1 of %d shortcuts: %.1f MB, after stick %d: %.1f MB (goal: flat)"
                  % (shortcuts, rss[0], len(rss), rss[-1]))
        w.stop(b"q")
    finally:
        if w:
            w.close()
        m.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
