"""The cleaner's main job on a built-in demo machine.

Builds a synthetic infected PC (a fake Startup entry, a script host copy in the profile, a USB stick whose files
the worm hid), shows it, runs the real program on it (Linux build over our Win32 layer) and shows what is left.
In a terminal the program asks before it removes anything: press y.
"""

import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

EXE = Path(__file__).resolve().parents[1] / "build" / "demo" / "DrovikCleaner"


def tree(root):
    lines = []
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        attrs = harness.dos_attributes(path)
        flags = ""
        if attrs:
            flags = " [" + "".join(f for bit, f in ((harness.HIDDEN, "H"), (harness.SYSTEM, "S"),
                                                      (harness.READONLY, "R")) if attrs & bit) + "]"
        lines.append("  " + str(rel) + ("/" if path.is_dir() else "") + flags)
    return "\n".join(lines) or "  (empty)"


def build_infected(m):
    folder = m.startup_folders()[2]
    m.write(folder + "Windows Explorer.lnk", harness.worm_shortcut("explorer"))
    m.write(m.appdata + "\\WinUpdate\\svchost.exe", harness.SCRIPT_HOST)
    # The stick: the user's items moved into a hidden .Trashes, shortcuts in their place.
    m.mkdir("E:\\.Trashes", attributes=harness.HIDDEN | harness.SYSTEM)
    m.write("E:\\.Trashes\\Holiday photos\\beach.jpg", b"\xff\xd8 a photo", attributes=None)
    m.mkdir("E:\\.Trashes\\Holiday photos", attributes=harness.HIDDEN | harness.READONLY)
    m.write("E:\\.Trashes\\thesis.docx", b"PK the thesis", attributes=harness.HIDDEN)
    m.write("E:\\.Trashes\\123\\tmxbwq.js", b"// worm script stand-in, does nothing\n")
    m.write("E:\\Holiday photos.lnk", harness.worm_shortcut("Holiday photos"))
    m.write("E:\\thesis.docx.lnk", harness.worm_shortcut("thesis.docx"))


def main():
    m = harness.Machine()
    try:
        build_infected(m)
        print("Demo machine, USB stick E: before the run:")
        print(tree(m.drives["E"]))
        print()
        interactive = sys.stdin.isatty() and sys.stdout.isatty()
        command = [str(EXE)]
        env = m.env()
        result = subprocess.run(command, cwd=str(m.work), env=env,
                                stdin=None if interactive else subprocess.DEVNULL)
        print()
        print("Exit code: %d" % result.returncode)
        print("USB stick E: after the run:")
        print(tree(m.drives["E"]))
        logs = sorted(m.work.glob("DrovikCleaner_*.log"))
        if logs:
            print()
            print("Run log %s:" % logs[-1].name)
            print(logs[-1].read_bytes()[2:].decode("utf-16-le").rstrip())
        return 0
    finally:
        m.close()


if __name__ == "__main__":
    sys.exit(main())
