"""End-to-end harness: the real program on a synthetic machine.

Three flavours share every scenario:
- native: the Linux build, with drives mapped by WINCOMPAT_DRIVES;
- wine:   the windows-x64 exe under wine64, in a prefix made once per test run, with drive E: a folder linked
          into the prefix's dosdevices. Wine sets WINDIR, USERPROFILE and APPDATA itself, so the system side of
          a synthetic machine lives in the prefix's own drive C and is put back after each case;
- wine32: the shipped 32-bit exe of the windows-x86 build under Wine's 32-bit loader in a 64-bit prefix, where
          it is a WoW64 process as on 64-bit Windows (System32 redirected to SysWOW64); otherwise as wine. The
          loader runs natively or, where the host refuses 32-bit code, through qemu-user (scripts/wine32).

DROVIK_E2E_FLAVOUR chooses the flavour, DROVIK_EXE the program, DROVIK_WINEPREFIX the prefix.
"""

import contextlib
import hashlib
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
import hives  # noqa: E402  (hive files of our own, filled through libhivex)
FLAVOUR = os.environ.get("DROVIK_E2E_FLAVOUR", "native")
EXE = Path(os.environ.get("DROVIK_EXE", REPO / "build/linux/DrovikCleaner"))
# Wine's 32-bit loader runs the way this host runs 32-bit code, natively or through qemu-user (scripts/wine32).
WINE = str(REPO / "scripts" / "wine32") if FLAVOUR == "wine32" else "/usr/lib/wine/wine64"
WINEPREFIX = Path(os.environ.get("DROVIK_WINEPREFIX", REPO / "build/e2e-wineprefix"))
USER = "drovik"  # the profile name of native machines

LOG_LINE = re.compile(r"^\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] - (.*)$")
EXE_NAME = EXE.name


# Only the 32-bit exe in a 64-bit prefix is a WoW64 process.
WOW64 = FLAVOUR == "wine32"


def is_wine():
    return FLAVOUR in ("wine", "wine32")


def wine_env():
    env = dict(os.environ)
    env.update(WINEPREFIX=str(WINEPREFIX), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def ensure_prefix():
    """Creates the shared prefix once, then reuses it. Either way the profile's folders that a new prefix links to
    the host's home become plain folders, so no run can walk or delete outside the prefix."""
    args = ["bash", str(REPO / "scripts" / "wine-prefix")] + (["--wow64"] if FLAVOUR == "wine32" else [])
    subprocess.run(args, env=wine_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   timeout=600)


def wine_user_profile():
    users = WINEPREFIX / "drive_c" / "users"
    for entry in sorted(users.iterdir()):
        if entry.name.lower() not in ("public", "default") and entry.is_dir() and not entry.is_symlink():
            return entry
    raise RuntimeError("no user profile in the wine prefix")


def set_dos_attributes(path, attributes):
    """Hidden, system, read-only as Wine and Samba keep them (user.DOSATTRIB); a read-only file also loses its
    write bits, which is where Wine looks."""
    os.setxattr(str(path), "user.DOSATTRIB", b"0x%x" % attributes, follow_symlinks=False)
    path = Path(path)
    if path.is_file() and not path.is_symlink():
        mode = path.stat().st_mode
        path.chmod(mode & ~0o222 if attributes & READONLY else mode | 0o200)


def dos_attributes(path):
    try:
        return int(os.getxattr(str(path), "user.DOSATTRIB", follow_symlinks=False).split(b"\0")[0], 16)
    except OSError:
        return None


HIDDEN, SYSTEM, READONLY = 0x2, 0x4, 0x1

# A small script host of the machine's own: Wine's is larger than the cleaner ever hashes.
SCRIPT_HOST = b"MZ" + b"synthetic script host for tests\0" * 64


def end_wine_session():
    """Ends the prefix's Wine session, and waits until it is gone."""
    for flag in ("-k", "-w"):
        subprocess.run(["/usr/lib/wine/wineserver", flag], env=wine_env(), check=False, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Machine:
    """A synthetic PC: system drive C (with profile and script host) and extra drives.

    Paths given to the methods are Windows paths; c_path() and drive_path() give the host folders.
    """

    def __init__(self, drives=("E",), removable=("E",)):
        self.tmp = Path(tempfile.mkdtemp(prefix="drovik-e2e-"))
        self.work = self.tmp / "work"  # the program's current directory
        self.work.mkdir()
        self.drives = {}
        for letter in drives:
            folder = self.tmp / ("drive-" + letter.lower())
            folder.mkdir()
            self.drives[letter.upper()] = folder
        self.removable = set(r.upper() for r in removable)
        self._restore = []  # (path, original bytes or None) put back on the Wine prefix
        self._registry = []  # (key, value name, type, data) drawn on the machine's registry
        if is_wine():
            ensure_prefix()
            self.c_root = WINEPREFIX / "drive_c"
            profile = wine_user_profile()
            self.profile = "C:\\users\\" + profile.name
            self.appdata = self.profile + "\\AppData\\Roaming"
            self.windir = "C:\\windows"
            # Wine's mount manager learns the drives once, when its session starts: a session an earlier machine
            # left running (or one started while no stick was linked) may not know this machine's, and a run then
            # sees no E:. Each machine's runs start a session of their own.
            end_wine_session()
            self._link_drives()
        else:
            self.c_root = self.tmp / "drive-c"
            self.c_root.mkdir()
            # Every Windows has its common application data folder, where a clean keeps what it deletes.
            (self.c_root / "ProgramData").mkdir()
            self.profile = "C:\\Users\\" + USER
            self.appdata = self.profile + "\\AppData\\Roaming"
            self.windir = "C:\\Windows"
        self.c_path(self.appdata).mkdir(parents=True, exist_ok=True)
        self.place_script_host()
        # The shared Wine prefix keeps no quarantine of an earlier machine.
        if is_wine():
            shutil.rmtree(self.c_path(QUARANTINE).parent, ignore_errors=True)
            for aside in self.c_path(QUARANTINE).parent.parent.glob("DrovikCleaner.*"):
                shutil.rmtree(aside, ignore_errors=True)

    # ---- paths ----
    def c_path(self, windows_path):
        assert windows_path[:3].upper() == "C:\\", windows_path
        rel = windows_path[3:].replace("\\", "/")
        if not is_wine():
            return self.c_root / rel
        # Wine's drive C is case-insensitive through its own lookups; follow existing spellings.
        current = self.c_root
        for part in [p for p in rel.split("/") if p]:
            match = None
            if current.is_dir():
                for entry in current.iterdir():
                    if entry.name.lower() == part.lower():
                        match = entry
                        break
            current = match if match is not None else current / part
        return current

    def drive_path(self, windows_path):
        letter = windows_path[0].upper()
        if letter == "C":
            return self.c_path(windows_path)
        return self.drives[letter] / windows_path[3:].replace("\\", "/")

    def path(self, windows_path):
        return self.drive_path(windows_path)

    # ---- making things ----
    def _remember(self, host):
        if is_wine():
            original = host.read_bytes() if host.is_file() else None
            self._restore.append((host, original))

    def write(self, windows_path, data=b"", attributes=None):
        host = self.path(windows_path)
        if windows_path[0].upper() == "C":
            self._remember(host)
            self._remember_dirs(host.parent)
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(data)
        if attributes is not None:
            set_dos_attributes(host, attributes)
        return host

    def mkdir(self, windows_path, attributes=None):
        host = self.path(windows_path)
        if windows_path[0].upper() == "C":
            self._remember_dirs(host)
        host.mkdir(parents=True, exist_ok=True)
        if attributes is not None:
            set_dos_attributes(host, attributes)
        return host

    def _remember_dirs(self, host):
        if not is_wine():
            return
        missing = []
        while not host.exists():
            missing.append(host)
            host = host.parent
        for d in missing:
            self._restore.append((d, "dir"))

    def place_script_host(self):
        self.write(self.windir + "\\system32\\wscript.exe", SCRIPT_HOST)
        if is_wine():
            # The 64-bit prefix's SysWOW64 copy would be hashed first; ours stands in for both.
            wow = self.c_path(self.windir + "\\syswow64\\wscript.exe")
            if wow.exists():
                self.write(self.windir + "\\syswow64\\wscript.exe", SCRIPT_HOST)

    def original_bytes(self, windows_path):
        """Under Wine, what a file of the prefix held before this machine changed it (None when it was not there)."""
        host = self.path(windows_path)
        for path, original in self._restore:
            if path == host and original != "dir":
                return original
        return host.read_bytes() if host.is_file() else None

    def startup_folders(self):
        return [
            "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\",
            self.profile + "\\Start Menu\\Programs\\Startup\\",
            self.appdata + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\",
        ]

    # ---- Wine drives ----
    def _link_drives(self):
        dosdevices = WINEPREFIX / "dosdevices"
        self._links = []
        for letter, folder in self.drives.items():
            link = dosdevices / (letter.lower() + ":")
            if link.is_symlink() or link.exists():
                link.unlink()
            link.symlink_to(folder)
            self._links.append(link)

    def add_letterless_volume(self):
        folder = self.tmp / ("volume-%d" % len(getattr(self, "letterless", [])))
        folder.mkdir()
        self.letterless = getattr(self, "letterless", []) + [folder]
        return folder

    # ---- registry ----
    def registry_value(self, key, name, kind, data):
        """A value of the machine's registry (key from HKEY_LOCAL_MACHINE or HKEY_USERS): under Wine written to
        Wine's own registry with `reg import` (and removed at close), natively drawn in the Linux layer's file."""
        self._registry.append((key, name, kind, data))
        if is_wine():
            self._import_registry(["[%s]" % key, '"%s"=%s' % (name, _reg_data(kind, data))])

    def _import_registry(self, lines):
        reg = self.tmp / "import.reg"
        reg.write_text("Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(lines) + "\r\n",
                       encoding="utf-16")
        # Wine's reg at times fails an import while its server is busy (seen under load): tried again, and a
        # last failure is raised with what reg said. Its words go to a file: a server it starts would hold a pipe
        # open.
        said = self.tmp / "import.err"
        for attempt in range(3):
            with open(said, "wb") as err:
                done = subprocess.run(["/usr/lib/wine/wine64", "reg", "import", str(reg)], env=wine_env(),
                                      stdout=subprocess.DEVNULL, stderr=err, timeout=120)
            if done.returncode == 0:
                return
            time.sleep(1 + attempt)
        raise subprocess.CalledProcessError(done.returncode, done.args, stderr=said.read_bytes())

    def add_profile(self, name, sid, hive_loaded=False, roaming=None, hive_file=False):
        """Another user's profile below the machine's profiles folder, in the registry's profile list; a logged-on
        user's loaded hive (or, with `hive_file`, a logged-off user's NTUSER.DAT) names the roaming data (`roaming`,
        else the profile's own). Its folder and roaming data."""
        folder = USERS_ROOT + "\\" + name
        self.mkdir(folder + "\\Documents")
        self.registry_value(PROFILE_LIST + "\\" + sid, "ProfileImagePath", "REG_EXPAND_SZ",
                            "%SystemDrive%" + folder[2:])
        value = ("REG_SZ", roaming) if roaming else ("REG_EXPAND_SZ", "%USERPROFILE%\\AppData\\Roaming")
        if hive_loaded:
            self.registry_value("HKEY_USERS\\" + sid + SHELL_FOLDERS, "AppData", *value)
        if hive_file:
            self.write_hive(folder + "\\NTUSER.DAT", {SHELL_FOLDERS: {"AppData": value}})
        roaming = roaming or folder + "\\AppData\\Roaming"
        self.mkdir(roaming)
        return folder, roaming

    def write_hive(self, windows_path, keys):
        """A hive file ({key path: {value name: (type, data)}}) made by the test support through libhivex."""
        host = self.write(windows_path)
        hives.write_hive(host, keys)
        return host

    def close(self):
        if is_wine() and self._registry:
            keys = sorted(set(k.rsplit(SHELL_FOLDERS, 1)[0] if k.endswith(SHELL_FOLDERS) else k
                              for k, _, _, _ in self._registry))
            try:
                self._import_registry(["[-%s]" % k for k in keys])
            except (OSError, subprocess.SubprocessError):
                pass
        if is_wine():
            shutil.rmtree(self.c_path(QUARANTINE).parent, ignore_errors=True)
            for aside in self.c_path(QUARANTINE).parent.parent.glob("DrovikCleaner.*"):
                shutil.rmtree(aside, ignore_errors=True)
            for host, original in reversed(self._restore):
                try:
                    if original == "dir":
                        shutil.rmtree(host, ignore_errors=True)
                    elif original is None:
                        if host.is_file() or host.is_symlink():
                            host.unlink()
                    else:
                        host.write_bytes(original)
                except OSError:
                    pass
            for link in getattr(self, "_links", []):
                if link.is_symlink():
                    link.unlink()
        subprocess.run(["chattr", "-R", "-i", str(self.tmp)], stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- running ----
    def env(self, extra=None):
        if is_wine():
            env = wine_env()
        else:
            env = dict(os.environ)
            mapping = ["C=%s" % self.c_root]
            # A volume without a drive letter, enumerated just before the next lettered drive (as a PC's
            # system-reserved partition is).
            for folder in getattr(self, "letterless", []):
                mapping.append("*=%s" % folder)
            for letter, folder in sorted(self.drives.items()):
                mapping.append("%s=%s%s" % (letter, folder, ":removable" if letter in self.removable else ""))
            env.update(WINCOMPAT_DRIVES=";".join(mapping), USERPROFILE=self.profile, APPDATA=self.appdata,
                       SYSTEMDRIVE="C:", WINDIR=self.windir, WINCOMPAT_RUNTIME_DIR=str(self.tmp / "run"))
            if self._registry:
                drawn = self.tmp / "registry.txt"
                lines = []
                for key, name, kind, data in self._registry:
                    lines += ["[%s]" % key, "%s=%s:%s" % (name, kind, data)]
                drawn.write_text("\n".join(lines) + "\n", encoding="utf-8")
                env["WINCOMPAT_REGISTRY"] = str(drawn)
            env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if extra:
            env.update(extra)
        return env

    def hand_to(self, uid):
        """Makes the whole machine the user's, as a PC's drives and profile are; what Windows denies even an
        administrator is then made root's, mode 700, by the test, and the program run with as_user=uid."""
        os.chmod(str(self.tmp), 0o755)
        for dirpath, dirnames, filenames in os.walk(str(self.tmp)):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.lchown(name, uid, uid)

    def run(self, *args, exe=None, cwd=None, extra_env=None, timeout=120, stdin=subprocess.DEVNULL, as_user=None):
        exe = Path(exe or EXE)
        command = ([WINE, str(exe)] if is_wine() else [str(exe)]) + list(args)
        if as_user is not None:
            # An ordinary user: Linux then refuses what Windows refuses an elevated administrator.
            command = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user, "--clear-groups", "--"] + command
        proc = subprocess.run(command, cwd=str(cwd or self.work), env=self.env(extra_env), stdin=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return Result(proc, Path(cwd or self.work), exe.name)


class Result:
    def __init__(self, proc, cwd, exe_name):
        self.code = proc.returncode
        self.stdout_bytes = proc.stdout  # as a tool that captures the output reads it
        # The program writes its lines as "\r\n"; what the Windows runtime's text mode writes (a test helper's
        # wide print) arrives as "\r\r\n".
        self.stdout = proc.stdout.decode("utf-8", "replace").replace("\r\r\n", "\n").replace("\r\n", "\n")
        self.stderr = proc.stderr.decode("utf-8", "replace")
        logs = sorted(cwd.glob(exe_name + "_*.log"))
        # The one written last: names sort by process id as text, so two runs in one second may sort either way.
        self.log_path = max(logs, key=lambda p: p.stat().st_mtime_ns) if logs else None
        self.log_names = [p.name for p in logs]

    @property
    def log_bytes(self):
        return self.log_path.read_bytes() if self.log_path else None

    @property
    def messages(self):
        """The log's lines without their date prefix (each line's shape is checked)."""
        data = self.log_bytes
        assert data is not None, "no run log"
        assert data[:2] == b"\xff\xfe", "run log without byte-order mark"
        text = data[2:].decode("utf-16-le")
        assert text.endswith("\r\n") or text == "", "run log does not end with a line break"
        lines = text.split("\r\n")[:-1] if text else []
        out = []
        for line in lines:
            m = LOG_LINE.match(line)
            assert m, "malformed log line: %r" % line
            out.append(m.group(1))
        return out


# The registry's profile list, and a user's shell folders in the user's hive.
PROFILE_LIST = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"
SHELL_FOLDERS = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"
# The folder of the machine's profiles: Wine's prefix spells it in lower case.
USERS_ROOT = "C:\\users" if is_wine() else "C:\\Users"


def _reg_data(kind, data):
    if kind == "REG_EXPAND_SZ":
        return "hex(2):" + ",".join("%02x" % b for b in (data + "\0").encode("utf-16-le"))
    return '"%s"' % data.replace("\\", "\\\\").replace('"', '\\"')


# Where a clean keeps what it deletes (the machine's common application data).
QUARANTINE = "C:\\ProgramData\\DrovikCleaner\\Quarantine"
MANIFEST_HEADER = (b"# DrovikCleaner quarantine manifest: kept n kind size sha1 attributes created accessed written path; "
                   b"returned n time\r\n")


def decode_manifest_path(text):
    """A manifest path: %XX and %uXXXX stand for the characters written that way."""
    return re.sub(r"%u([0-9A-F]{4})|%([0-9A-F]{2})", lambda g: chr(int(g.group(1) or g.group(2), 16)), text)


def quarantine(m):
    """Every kept entry of the machine's quarantine, as a reader takes them (whole lines only, no returned entry):
    dicts with run, n, kind, size, sha1, attributes, volume (the serial, None on a line without it), path (Windows
    spelling) and bin_sha1 (None without its .bin)."""
    root = m.c_path(QUARANTINE)
    entries = []
    if not root.is_dir():
        return entries
    for run in sorted(root.iterdir()):
        manifest = run / "manifest.txt"
        if not manifest.is_file():
            continue
        data = manifest.read_bytes()
        lines = data.split(b"\r\n")[:-1]  # the last piece has no line end: torn or empty
        returned = set()
        kept = []
        for line in lines:
            fields = line.decode("utf-8", "surrogateescape").split("\t")
            if fields[0] == "returned" and len(fields) == 3:
                returned.add(fields[1])
            elif fields[0] == "kept" and len(fields) in (10, 11):
                kept.append(fields)
        for f in kept:
            if f[1] in returned:
                continue
            binary = run / (f[1] + ".bin")
            entries.append(dict(run=run.name, n=int(f[1]), kind=f[2], size=int(f[3]), sha1=f[4],
                                attributes=int(f[5], 16), written=f[8], volume=int(f[9], 16) if len(f) == 11 else None,
                                path=decode_manifest_path(f[-1]),
                                bin_sha1=hashlib.sha1(binary.read_bytes()).hexdigest() if binary.is_file() else None))
    return entries


def timestamps_blanked(data):
    """The log's bytes with every date and time replaced by a fixed one, for byte-exact comparison."""
    text = data[2:].decode("utf-16-le")
    text = re.sub(r"^\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]", "[0000.00.00 00:00:00.000]", text,
                  flags=re.M)
    return data[:2] + text.encode("utf-16-le")


def expected_log_bytes(messages):
    text = "".join("[0000.00.00 00:00:00.000] - %s\r\n" % m for m in messages)
    return b"\xff\xfe" + text.encode("utf-16-le")


class MachineTest(unittest.TestCase):
    """A test case with a fresh synthetic machine in self.m."""

    drives = ("E",)
    removable = ("E",)

    def setUp(self):
        self.m = Machine(self.drives, self.removable)

    def tearDown(self):
        self.m.close()


# ---- synthetic worm artefacts (never real malware) ----


def infect_stick(m):
    """Stick E: as the worm leaves it: a hidden folder and file in .Trashes, the script, a shortcut for each item."""
    m.mkdir("E:\\.Trashes", attributes=HIDDEN | SYSTEM)
    m.write("E:\\.Trashes\\Photos\\beach.jpg", b"beach photo bytes")
    m.write("E:\\.Trashes\\plan.docx", b"the plan", attributes=HIDDEN)
    m.write("E:\\.Trashes\\123\\abcdef.js", b"// stand-in, does nothing")
    m.write("E:\\Photos.lnk", worm_shortcut("Photos"))
    m.write("E:\\plan.docx.lnk", worm_shortcut("plan.docx"))

LNK_HEADER = bytes.fromhex("4C0000000114020000000000C000000000000046")


def run_on_terminal(m, key_for, args=(), extra_env=None, timeout=300):
    """Runs the cleaner on `m` in a terminal; whenever it waits, `key_for(screen so far)` gives the key to type, or
    None. Keys are typed again until the run moves on, as one sent before the program flushes its input is
    discarded. The exit code and what the terminal showed."""
    master, slave = pty.openpty()
    command = ([WINE, str(EXE)] if is_wine() else [str(EXE)]) + list(args)
    proc = subprocess.Popen(command, cwd=str(m.work), env=m.env(extra_env), stdin=slave, stdout=slave,
                            stderr=subprocess.DEVNULL, close_fds=True)
    os.close(slave)
    seen = b""
    try:
        deadline = time.time() + timeout
        while proc.poll() is None and time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    seen += os.read(master, 65536)
                except OSError:
                    break
                continue
            key = key_for(seen)
            if key:
                os.write(master, key)
        return proc.wait(timeout=60), seen
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def shell_link(target, arguments="", working="", icon=""):
    """A shell link as the format lays it out: header, link info with the target's local path (ANSI and UTF-16),
    then the working folder, arguments and icon strings in UTF-16."""
    flags = 0x2 | 0x80 | (0x10 if working else 0) | (0x20 if arguments else 0) | (0x40 if icon else 0)
    body = bytearray(LNK_HEADER) + flags.to_bytes(4, "little") + bytes(52)
    volume = (17).to_bytes(4, "little") + (3).to_bytes(4, "little") + bytes(4) + (16).to_bytes(4, "little") + b"\0"
    ansi = target.encode("latin-1", "replace") + b"\0"
    wide = target.encode("utf-16-le") + b"\0\0"
    base = 0x24 + len(volume)
    suffix = base + len(ansi)
    wide_base = suffix + 1
    wide_suffix = wide_base + len(wide)
    size = wide_suffix + 2
    info = b"".join(v.to_bytes(4, "little") for v in (size, 0x24, 1, 0x24, base, 0, suffix, wide_base, wide_suffix))
    body += info + volume + ansi + b"\0" + wide + b"\0\0"
    for text in (working, arguments, icon):
        if text:
            body += len(text).to_bytes(2, "little") + text.encode("utf-16-le")
    return bytes(body + bytes(4))


def worm_shortcut(target_name="item"):
    """A link shaped like the worm's: cmd.exe starting the script host on its script in .Trashes and then the
    item, with shell32.dll's icon."""
    return shell_link("C:\\Windows\\system32\\cmd.exe",
                      "/c start wscript.exe .Trashes\\123\\abcdef.js & start " + target_name,
                      icon="%SystemRoot%\\system32\\shell32.dll")


SHELL_LINKS = REPO / "tests" / "fixtures" / "shortcuts"


def shell_link_fixtures():
    """Shortcuts written by the shell-link API itself (make_fixtures.py there): (file, kind, item, bytes) with kind
    "folder" or "file" for a worm shortcut standing in for that item, "user" for the user's own shortcut."""
    rows = []
    for line in (SHELL_LINKS / "cases.tsv").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            name, kind, item = line.split("\t")
            rows.append((name, kind, item, (SHELL_LINKS / name).read_bytes()))
    return rows


def user_shortcut():
    """A user's own shortcut to cmd.exe: header and one marker only."""
    return LNK_HEADER + bytes(56) + "C:\\Windows\\System32\\cmd.exe".encode("utf-16-le") + bytes(40)


# The worm's side of a race: another uid that, once `go` exists, exchanges two names (a folder and a link beside
# it) with renameat2 RENAME_EXCHANGE until `stop` exists, then puts the folder back and writes how often it swapped.
SWAPPER = """
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
folder, link, go, stop, count = (a.encode() for a in sys.argv[1:6])
while not os.path.exists(go) and not os.path.exists(stop):
    time.sleep(0.001)
exchanges = 0
while not os.path.exists(stop):
    if libc.renameat2(-100, folder, -100, link, 2) == 0:  # RENAME_EXCHANGE
        exchanges += 1
if os.path.islink(folder):
    libc.renameat2(-100, folder, -100, link, 2)
open(count, "w").write(str(exchanges))
"""


class Swaps:
    """What a swapping race did: `go()` starts the swaps (at once when the race was started with go=True);
    `exchanges` is their number once the race is over."""

    def __init__(self, control):
        self.control = control
        self.exchanges = None

    def go(self):
        (self.control / "go").write_bytes(b"")


@contextlib.contextmanager
def swapping(folder, link, uid, go=True):
    """Runs SWAPPER as `uid` on `folder` and `link` for the length of the with block."""
    control = Path(tempfile.mkdtemp(prefix="drovik-swap-"))
    os.chmod(control, 0o777)
    swaps = Swaps(control)
    if go:
        swaps.go()
    swapper = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--",
                                sys.executable, "-c", SWAPPER, str(folder), str(link), str(control / "go"),
                                str(control / "stop"), str(control / "count")])
    try:
        yield swaps
    finally:
        (control / "stop").write_bytes(b"")
        swapper.wait(timeout=60)
        swaps.exchanges = int((control / "count").read_text())
        shutil.rmtree(control)
