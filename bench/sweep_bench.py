"""Whole-program sweep measurements on a generated 200,000-file drive with a .Trashes and no worm files.

- native: the Linux build's run (silent: detection walks the whole drive, as nothing is found) beside `find <tree> -name '*.lnk'`,
  with the run's peak memory;
- wine:   the windows-x64 exe's run beside a bare FindFirstFileW walk of the same drive (bench/WalkProbe.cpp), both
  under wine64, so the cost of classifying every entry shows.

Usage: python3 bench/sweep_bench.py NATIVE_EXE [WIN64_BUILD_DIR]. The tree is the one bench_drive_sweep makes
(generated here when missing); keep it out of CI: it takes minutes.
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TREE = Path(os.environ.get("DROVIK_BENCH_DRIVE", Path(tempfile.gettempdir()) / "drovik-bench-drive-200k"))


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


def timed(command, env=None, cwd=None, repeats=5):
    """Best wall time of `repeats` runs, and the run's peak RSS in KiB."""
    best = None
    peak = 0
    for _ in range(repeats):
        start = time.perf_counter()
        proc = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, usage.ru_maxrss)
    return best, peak


def main():
    generate()
    work = Path(tempfile.mkdtemp(prefix="drovik-bench-"))
    c = work / "c"
    (c / "Windows" / "system32").mkdir(parents=True)
    (c / "Windows" / "system32" / "wscript.exe").write_bytes(b"MZ stand-in")
    (c / "Users" / "u").mkdir(parents=True)
    env = dict(os.environ, WINCOMPAT_DRIVES="C=%s;E=%s:removable" % (c, TREE), WINDIR="C:\\Windows",
               USERPROFILE="C:\\Users\\u", APPDATA="C:\\Users\\u\\AppData", SYSTEMDRIVE="C:",
               WINCOMPAT_RUNTIME_DIR=str(work / "run"))
    native = str(Path(sys.argv[1]).resolve())
    t_find, _ = timed(["find", str(TREE), "-name", "*.lnk"])
    t_sweep, rss = timed([native, "/s"], env=env, cwd=str(work))
    small = work / "small"
    (small / ".Trashes").mkdir(parents=True)
    small_env = dict(env, WINCOMPAT_DRIVES="C=%s;E=%s:removable" % (c, small))
    _, rss_small = timed([native, "/s"], env=small_env, cwd=str(work), repeats=1)
    print("native: sweep %.3f s, find %.3f s, ratio %.2f; peak RSS %.1f MB (%.1f MB on an empty drive)"
          % (t_sweep, t_find, t_sweep / t_find, rss / 1024, rss_small / 1024))
    if len(sys.argv) > 2:
        win = Path(sys.argv[2]).resolve()
        prefix = work / "prefix"
        wenv = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["/usr/lib/wine/wine64", "wineboot", "--init"], env=wenv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=wenv)
        # Wine's own script host is larger than the cleaner hashes: a small stand-in, as on the test machines.
        for folder in ("system32", "syswow64"):
            host = prefix / "drive_c" / "windows" / folder / "wscript.exe"
            if host.parent.is_dir():
                host.write_bytes(b"MZ stand-in")
        link = prefix / "dosdevices" / "e:"
        if link.is_symlink():
            link.unlink()
        link.symlink_to(TREE)
        subprocess.Popen(["/usr/lib/wine/wineserver", "-p"], env=wenv).wait()  # keep the server up between runs
        t_walk, _ = timed(["/usr/lib/wine/wine64", str(win / "bench" / "walk_probe.exe"), "E:\\"], env=wenv,
                          cwd=str(work))
        t_exe, _ = timed(["/usr/lib/wine/wine64", str(win / "DrovikCleaner.exe"), "/s"], env=wenv, cwd=str(work))
        t_empty, _ = timed(["/usr/lib/wine/wine64", str(win / "bench" / "walk_probe.exe"), "C:\\nothing"], env=wenv,
                           cwd=str(work))
        print("wine: exe run %.3f s, bare walk %.3f s, process start %.3f s; classification adds %.1f%%"
              % (t_exe, t_walk, t_empty, 100.0 * ((t_exe - t_empty) / (t_walk - t_empty) - 1)))
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wenv)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
