"""Random hostile machines: each drawn machine (a drive tree with the worm's shortcuts, hidden items, odd names,
links and FIFOs, and a profile with or without the script host copy) is listed with /n, cleaned with /f and cleaned
again with /f, and every run is held to what matters to its user:

1. it ends (within a bound that grows with the tree) with a documented exit code and no crash;
2. nothing outside the machine changes (a canary tree that links lead to);
3. no user file is lost or changed: each is where its shortcut stood or still in .Trashes, byte for byte;
4. "Threat Removed" only when no worm shortcut, script, Startup entry or profile copy is left; /n changes nothing
   and lists what /f then does;
5. every run log line has the documented shape;
6. the second /f changes nothing the first could have done.

Natively the machines are drawn by Hypothesis (a quick, derandomized profile by default; DROVIK_PROPERTY_EXAMPLES
sets the count, DROVIK_PROPERTY_SEED a seed or "random"). The saved machines in machines.json (shrunk failures kept as
regression cases, and a few drawn ones) run in every flavour, under Wine too.
"""

import hashlib
import json
import os
import re
import stat
import subprocess
import unittest
from pathlib import Path

import harness
from harness import HIDDEN, READONLY, SYSTEM, is_wine

try:
    from hypothesis import HealthCheck, given, seed, settings
    from hypothesis import strategies as st
except ImportError:  # pragma: no cover - the property run says it was skipped
    st = None

HERE = Path(__file__).resolve().parent
SAVED = HERE / "machines.json"
SHORTCUT_FIXTURES = HERE.parent / "fixtures" / "shortcuts"

EXIT_CODES = {"/n": {2, 10}, "/f": {0, 2, 5, 10}}
LOG_SHAPE = re.compile(r"^\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] - (INFO: |WARNING: |ERROR: )?[^\r\n]*$")
THREAT_REMOVED = "Threat Removed"

# ---- the machine model: plain data, so that a drawn machine can be saved and replayed ----
#
# machine = {
#   "items": [{"dirs": [...], "name": str, "folder": bool, "attrs": int, "files": [str], "conflict": bool,
#              "style": "minimal" | fixture file name, "missing": bool, "second": bool}],
#             ("second": a second infection hid the item's worm shortcut too, and stood its own for it)
#   "script": None | {"dir": "123", "name": "abc.js"},   (older saved machines)
#   "scripts": [{"dir": "123", "name": "abc.js"}],       (a stick that met several infected PCs)
#   "mac_trash": bool, "plain": [str], "links": [kind], "fifo": None | name, "deep": int,
#   "trashes_attrs": int, "profile": None | "worm" | "appdata" | "shell" | "link" | "user" | "several" | "worm-link",
#   "startup": bool,
#   "denied": [place],  (folders only the system may list, as on NTFS; the runs are then an ordinary user's)
#   "locked_drive": bool,  (a second drive F: whose root the run cannot read: a locked or unformatted volume)
#   "others": [{"name": str, "hive": bool, "infected": None | "worm" | "appdata" | "user", "startup": bool,
#               "hive_file": None | "own" | "garbage"}],
#             (other users' profiles in the registry's profile list, logged on (hive loaded) or not; a logged-off
#             one's NTUSER.DAT names her own roaming data, or is bytes the worm wrote)
#   "runner_listed": bool,  (the profile list names the running user's profile too)
# }

NAME_CHARS = "abcXYZ019 ._-é日"
ODD_NAMES = ["a.", "trail ", "*", "what?", "ctl\x01x", "line\nfeed", "\U0001d11e clef", "CASE", "case", "100", "123",
             "x" * 120, "d.lnk", "app.js", "aux", "con.txt", "nul"]
DENIED_PLACES = ["System Volume Information", "$RECYCLE.BIN/S-1-5-21-1001", ".Trashes/S-1-5-21-1002"]
USER = 65534


def _valid_name(name):
    return name not in ("", ".", "..") and "/" not in name and "\0" not in name and len(name.encode()) < 200


def machine_strategy():
    name = st.one_of(st.text(alphabet=NAME_CHARS, min_size=1, max_size=12), st.sampled_from(ODD_NAMES)).filter(
        _valid_name)
    styles = ["minimal"] + [p.name for p in sorted(SHORTCUT_FIXTURES.glob("worm-*.lnk"))]
    item = st.fixed_dictionaries({
        "dirs": st.lists(name, max_size=2),
        "name": name,
        "folder": st.booleans(),
        "attrs": st.sampled_from([0, HIDDEN, HIDDEN | READONLY, HIDDEN | SYSTEM]),
        "files": st.lists(name, max_size=2, unique=True),
        "conflict": st.booleans(),
        "style": st.sampled_from(styles),
        "missing": st.booleans(),
        "second": st.booleans(),
    })
    return st.fixed_dictionaries({
        "items": st.lists(item, max_size=6),
        "scripts": st.lists(st.fixed_dictionaries({
            "dir": st.sampled_from(["123", "100", "987", "456"]),
            "name": st.sampled_from(["abcdef.js", "x_1.js", "q.js"])}), max_size=3),
        "mac_trash": st.booleans(),
        "plain": st.lists(name, max_size=3, unique=True),
        "links": st.lists(st.sampled_from(["dir-out", "file-out", "loop", "dir-in", "item-out"]), max_size=3),
        "fifo": st.one_of(st.none(), st.sampled_from(["pipe.lnk", "pipe", "x.txt.lnk"])),
        "deep": st.sampled_from([0, 0, 0, 8, 40]),
        "trashes_attrs": st.sampled_from([HIDDEN | SYSTEM, HIDDEN, 0]),
        # "user": a folder of the user's with a copy; "several": copies in several folders, some marked.
        # "worm-link": the worm's folder holds a link out of the profile beside the copy.
        "profile": st.sampled_from([None, "worm", "appdata", "shell", "link", "user", "several", "worm-link"]),
        "startup": st.booleans(),
        "denied": st.lists(st.sampled_from(DENIED_PLACES), max_size=2, unique=True),
        "locked_drive": st.booleans(),
        "others": st.lists(st.fixed_dictionaries({
            "name": st.sampled_from(["ann", "ben", "cy"]),
            "hive": st.booleans(),
            "infected": st.sampled_from([None, "worm", "appdata", "user"]),
            "startup": st.booleans(),
            "hive_file": st.sampled_from([None, "own", "garbage"])}), max_size=2,
            unique_by=lambda other: other["name"]),
        "runner_listed": st.booleans(),
    })


def shortcut_bytes(style, item_name):
    if style == "minimal":
        return harness.worm_shortcut(item_name)
    # A link written by the system's shell-link API: the item's name in it does not decide recognition.
    return (SHORTCUT_FIXTURES / style).read_bytes()


class Built:
    """A machine model laid out on a synthetic machine, with what the checks need to know about it."""

    def __init__(self, m, model):
        self.m = m
        self.model = model
        self.e = m.drives["E"]
        self.canary = m.tmp / "canary"
        self.user_files = []  # (content, [allowed host paths])
        self.worm_shortcuts = set()  # host paths
        self.hidden_shortcuts = set()  # worm shortcuts a second infection hid in .Trashes, and where they go back
        self.chains = []  # (hidden, place) of each of them
        self.worm_scripts = set()
        self.profile_copies = set()
        self.startup_entry = None
        self.other_startups = []  # the other profiles' worm Startup entries
        self.other_roots = []  # their profile folders
        self.fifos = []
        self.denied = []  # host folders only root may list
        self._build()

    def _unique(self, what):
        data = ("user data %d: %s" % (len(self.user_files), what)).encode("utf-8", "surrogateescape")
        return data

    def _file(self, path, data, attrs=None):
        if any(p.is_symlink() or (p.exists() and not p.is_dir()) for p in path.parents):
            return False  # a folder on the way is one of the drawn files
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.exists() or path.is_symlink():
            return False
        path.write_bytes(data)
        if attrs:
            harness.set_dos_attributes(path, attrs)
        return True

    def _build(self):
        model, e = self.model, self.e
        self.canary.mkdir()
        (self.canary / "keep.txt").write_bytes(b"outside the machine")
        (self.canary / "bait.lnk").write_bytes(harness.worm_shortcut("bait"))
        (self.canary / "sub").mkdir()
        (self.canary / "sub" / "deeper.lnk").write_bytes(harness.worm_shortcut("deeper"))
        (self.canary / "svc").mkdir()
        (self.canary / "svc" / "svchost.exe").write_bytes(harness.SCRIPT_HOST)

        trashes = e / ".Trashes"
        trashes.mkdir()
        for index, item in enumerate(model["items"]):
            self._item(index, item, trashes)
        scripts = model.get("scripts", []) + ([model["script"]] if model.get("script") else [])
        for entry in scripts:
            script = trashes / entry["dir"] / entry["name"]
            if self._file(script, b"// stand-in for the worm's script, does nothing"):
                self.worm_scripts.add(script)
        if model["mac_trash"]:
            for name in ("data.json", "notes.txt", "app.jsx", "my-file.js"):
                path = trashes / "501" / name
                data = self._unique(name)
                if self._file(path, data):
                    self.user_files.append((data, [path]))
        for name in model["plain"]:
            path = e / name
            data = harness.user_shortcut() if name.endswith(".lnk") else self._unique(name)
            if self._file(path, data):
                self.user_files.append((data, [path]))
        for i, kind in enumerate(model["links"]):
            self._link(i, kind, trashes)
        if model["fifo"]:
            path = e / "fifo dir" / model["fifo"]
            path.parent.mkdir(exist_ok=True)
            if not path.exists():
                os.mkfifo(str(path))
                self.fifos.append(path)
        if model["deep"]:
            chain = Path(*(["d%02d" % i for i in range(model["deep"])]))
            self._item_at(e / chain, trashes / chain, "bottom.txt", False, [], HIDDEN, "minimal", False, False)
        harness.set_dos_attributes(trashes, model["trashes_attrs"])
        self._profile()
        if self.as_user() is not None:
            self._deny()

    def as_user(self):
        """Folders that only the system may list need an ordinary user's runs, natively (Wine runs as root)."""
        wanted = self.model.get("denied") or self.model.get("locked_drive")
        return USER if wanted and not is_wine() else None

    def _deny(self):
        self.m.hand_to(USER)
        places = [self.e / p for p in self.model.get("denied", [])]
        for folder in places:
            if any(p.is_symlink() or (p.exists() and not p.is_dir()) for p in [folder, *folder.parents]):
                continue
            folder.mkdir(parents=True, exist_ok=True)
            data = self._unique("system's " + folder.name)
            self._file(folder / "inside.dat", data)
            self.user_files.append((data, [folder / "inside.dat"]))
            for path in (folder, folder / "inside.dat"):
                os.lchown(str(path), 0, 0)
            folder.chmod(0o700)
            self.denied.append(folder)
        if self.model.get("locked_drive"):
            f = self.m.drives["F"]
            (f / ".Trashes").mkdir(exist_ok=True)
            os.lchown(str(f), 0, 0)
            f.chmod(0o700)
            self.denied.append(f)

    def _item(self, index, item, trashes):
        rel = Path(*item["dirs"]) if item["dirs"] else Path(".")
        self._item_at(self.e / rel, trashes / rel, item["name"], item["folder"], item["files"], item["attrs"],
                      item["style"], item["conflict"], item["missing"],
                      item.get("second", False) and not self._twinned(index))

    @staticmethod
    def _spellings(item):
        """The names an item's shortcuts and folders take on the stick, by the name Windows compares."""
        parts = item["dirs"] + [item["name"]]
        names = ["/".join(parts[:i]) for i in range(1, len(parts))] + ["/".join(parts) + tail
                                                                        for tail in ("", ".lnk", ".lnk.lnk")]
        return {n.lower(): n for n in names}

    def _twinned(self, index):
        """Whether a name of the item, in another case, is another item's: a case pair, as a Linux stick holds.
        A second infection's chain is drawn only without one: on Windows its names are one, and on such a stick
        the first clean finds the chain's place taken by its twin's shortcut, deleted only with the drive's batch;
        the second clean finishes it (the first says the threat is still present)."""
        mine = self._spellings(self.model["items"][index])
        for other, item in enumerate(self.model["items"]):
            theirs = self._spellings(item)
            if other != index and any(k in theirs and theirs[k] != v for k, v in mine.items()):
                return True
        return False

    def _item_at(self, visible_dir, hidden_dir, name, folder, files, attrs, style, conflict, missing, second=False):
        target = visible_dir / name
        hidden = hidden_dir / name
        lnk = visible_dir / (name + ".lnk")
        outer = visible_dir / (name + ".lnk.lnk")
        # A hidden shortcut of the same name takes the item's too: its place would be the item's shortcut, deleted
        # only with the drive's batch, and the chain is finished by the second clean (the first says so).
        taken = [lnk, target, hidden, hidden_dir / lnk.name] + ([outer] if second else [])
        if any(p.exists() or p.is_symlink() for p in taken):
            return  # drawn twice (or a case the tree already has): one item is enough
        for way in (visible_dir, hidden_dir):
            if any(p.is_symlink() or (p.exists() and not p.is_dir()) for p in [way, *way.parents]):
                return  # a folder on the way is one of the drawn files
        visible_dir.mkdir(parents=True, exist_ok=True)
        hidden_dir.mkdir(parents=True, exist_ok=True)
        if second:
            # The first infection's shortcut, hidden as the user's file it seemed, with the second one's beside.
            (hidden_dir / lnk.name).write_bytes(shortcut_bytes(style, name))
            self.hidden_shortcuts.update([hidden_dir / lnk.name, lnk])
            self.chains.append((hidden_dir / lnk.name, lnk))
            outer.write_bytes(harness.worm_shortcut(lnk.name))
            self.worm_shortcuts.add(outer)
        else:
            lnk.write_bytes(shortcut_bytes(style, name))
            self.worm_shortcuts.add(lnk)
        if conflict:
            data = self._unique("newer " + name)
            self._file(target, data)
            self.user_files.append((data, [target]))
        if missing:
            return
        if folder:
            hidden.mkdir()
            for f in files or ["inner.txt"]:
                data = self._unique(f)
                if self._file(hidden / f, data):
                    self.user_files.append((data, [hidden / f, target / f]))
        else:
            data = self._unique(name)
            self._file(hidden, data)
            self.user_files.append((data, [hidden, target]))
        if attrs:
            harness.set_dos_attributes(hidden, attrs)

    def _link(self, i, kind, trashes):
        e = self.e
        if kind == "dir-out":
            os.symlink(str(self.canary), str(e / ("out%d" % i)))
        elif kind == "file-out":
            os.symlink(str(self.canary / "bait.lnk"), str(e / ("bait%d.lnk" % i)))
        elif kind == "loop":
            os.symlink("..", str(e / ("loop%d" % i)))
        elif kind == "dir-in":
            (e / "real").mkdir(exist_ok=True)
            os.symlink("real", str(e / ("alias%d" % i)))
        elif kind == "item-out":
            # The hidden item itself is a link out of the drive, with a worm shortcut standing for it.
            name = "linked%d" % i
            os.symlink(str(self.canary / "sub"), str(trashes / name))
            (e / (name + ".lnk")).write_bytes(harness.worm_shortcut(name))
            self.worm_shortcuts.add(e / (name + ".lnk"))

    def _profile(self):
        m, where = self.m, self.model["profile"]
        letter = m.c_path(m.profile + "\\Documents\\letter.txt")
        data = self._unique("letter")
        m.write(m.profile + "\\Documents\\letter.txt", data)
        self.user_files.append((data, [letter]))
        if where == "worm":
            self.profile_copies.add(m.write(m.profile + "\\WinSvc\\svchost.exe", harness.SCRIPT_HOST))
        elif where == "appdata":
            self.profile_copies.add(m.write(m.appdata + "\\WinSvc\\svchost.exe", harness.SCRIPT_HOST))
        elif where == "shell":
            self.profile_copies.add(m.write(m.profile + "\\Documents\\wscript.exe", harness.SCRIPT_HOST))
        elif where == "user":
            # A folder of the user's with a copy in it: the copy goes, the folder and the document stay.
            self.profile_copies.add(m.write(m.profile + "\\My Papers\\wscript.exe", harness.SCRIPT_HOST))
            thesis = self._unique("thesis")
            m.write(m.profile + "\\My Papers\\thesis.docx", thesis)
            self.user_files.append((thesis, [m.c_path(m.profile + "\\My Papers\\thesis.docx")]))
        elif where == "several":
            # Worm folders in both places and two copies in Documents, marked as the worm marks them.
            marks = harness.READONLY | harness.HIDDEN | harness.SYSTEM
            self.profile_copies.add(m.write(m.profile + "\\WinSvc\\svchost.exe", harness.SCRIPT_HOST, marks))
            self.profile_copies.add(m.write(m.profile + "\\WinSvc\\a1.js", b"// worm", marks))
            self.profile_copies.add(m.write(m.profile + "\\Updater\\up.exe", harness.SCRIPT_HOST))
            self.profile_copies.add(m.write(m.appdata + "\\Svc\\svc.exe", harness.SCRIPT_HOST))
            self.profile_copies.add(m.write(m.profile + "\\Documents\\a.exe", harness.SCRIPT_HOST, marks))
            self.profile_copies.add(m.write(m.profile + "\\Documents\\b.exe", harness.SCRIPT_HOST))
        elif where == "worm-link":
            self.profile_copies.add(m.write(m.profile + "\\WinSvc\\svchost.exe", harness.SCRIPT_HOST))
            os.symlink(str(self.canary / "svc"), str(m.c_path(m.profile + "\\WinSvc\\out")))
        elif where == "link":
            link = m.c_path(m.profile + "\\Linked")
            if not link.exists():
                os.symlink(str(self.canary / "svc"), str(link))
                m._restore.append((link, None))
        if self.model["startup"]:
            path = m.startup_folders()[2] + "Windows Explorer.lnk"
            self.startup_entry = m.write(path, harness.worm_shortcut("explorer"))
        self._other_profiles()

    def _other_profiles(self):
        m = self.m
        if self.model.get("runner_listed"):
            m.registry_value(harness.PROFILE_LIST + "\\S-1-5-21-7-7-7-1000", "ProfileImagePath", "REG_SZ",
                             m.profile.upper())
        for i, other in enumerate(self.model.get("others", [])):
            hive_file = other.get("hive_file") if not other["hive"] else None
            folder, roaming = m.add_profile(other["name"], "S-1-5-21-7-7-7-%d" % (1001 + i), hive_loaded=other["hive"],
                                            hive_file=hive_file == "own")
            if hive_file == "garbage":
                m.write(folder + "\\NTUSER.DAT", b"regf" + b"\x00\xff" * 3000)
            self.other_roots.append(m.c_path(folder))
            letter = self._unique(other["name"] + "'s letter")
            self.user_files.append((letter, [m.write(folder + "\\Documents\\letter.txt", letter)]))
            if other["infected"] == "worm":
                self.profile_copies.add(m.write(folder + "\\WinSvc\\svchost.exe", harness.SCRIPT_HOST))
            elif other["infected"] == "appdata":
                self.profile_copies.add(m.write(roaming + "\\Svc\\svc.exe", harness.SCRIPT_HOST))
            elif other["infected"] == "user":
                self.profile_copies.add(m.write(folder + "\\My Papers\\wscript.exe", harness.SCRIPT_HOST))
                thesis = self._unique(other["name"] + "'s thesis")
                self.user_files.append((thesis, [m.write(folder + "\\My Papers\\thesis.docx", thesis)]))
            if other["startup"]:
                path = roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Windows Explorer.lnk"
                self.other_startups.append(m.write(path, harness.worm_shortcut("explorer")))

    # ---- reading the machine back ----
    def roots(self):
        return [self.e, self.m.c_path(self.m.profile), self.canary] + self.other_roots

    def snapshot(self):
        state = {}
        for root in self.roots():
            for dirpath, dirnames, filenames in os.walk(str(root)):
                for name in dirnames + filenames:
                    path = Path(dirpath) / name
                    st_ = os.lstat(str(path))
                    if stat.S_ISLNK(st_.st_mode):
                        state[str(path)] = ("link", os.readlink(str(path)))
                    elif stat.S_ISDIR(st_.st_mode):
                        state[str(path)] = ("dir", harness.dos_attributes(path))
                    elif stat.S_ISREG(st_.st_mode):
                        digest = hashlib.sha1(path.read_bytes()).hexdigest()
                        state[str(path)] = ("file", digest, harness.dos_attributes(path))
                    else:
                        state[str(path)] = ("other", stat.S_IFMT(st_.st_mode))
        return state

    def canary_state(self):
        return {k: v for k, v in self.snapshot().items() if k.startswith(str(self.canary))}

    def left_artefacts(self):
        """Worm artefacts still on the machine (never through a link)."""
        left = [p for p in self.worm_shortcuts if p.is_file() and not p.is_symlink()]
        # What .Trashes holds where the run cannot look may be the worm's: it is never called removed while it
        # stays there (one that came out with its item is the user's).
        left += [p for p in self.denied if str(p).startswith(str(self.e / ".Trashes") + "/") and p.exists()]
        left += [p for p in self.hidden_shortcuts if p.is_file() and not p.is_symlink()]
        left += [p for p in self.worm_scripts if p.is_file()]
        left += [p for p in self.profile_copies if p.is_file()]
        if self.startup_entry is not None and self.startup_entry.is_file():
            left.append(self.startup_entry)
        left += [p for p in self.other_startups if p.is_file()]
        return left


def case_twins(path):
    """The entries whose names differ from the path's in case alone (to Windows, the same name)."""
    here = [Path("/")]
    for part in path.parts[1:]:
        here = [entry for folder in here if folder.is_dir() and not folder.is_symlink()
                for entry in folder.iterdir() if entry.name.lower() == part.lower()]
    return here


def lost_user_files(built):
    lost = []
    for data, places in built.user_files:
        found = False
        # A case pair's item (a Linux stick holds "CASE" and "case") may come back under its twin's spelling.
        for place in [p for place in places for p in [place] + case_twins(place)]:
            if place.is_file() and not place.is_symlink() and place.read_bytes() == data:
                found = True
                break
        if not found:
            lost.append(str(places[0]))
    return lost


def log_lines(result):
    data = result.log_bytes
    if data is None:
        return None
    text = data[2:].decode("utf-16-le", "replace")
    return text.split("\r\n")[:-1]


def listing(lines):
    shortcuts, items = set(), set()
    for line in lines:
        m = re.match(r"^\[[^]]*\] - INFO: Shortcut to delete: (.*)$", line)
        if m:
            shortcuts.add(m.group(1))
        m = re.match(r"^\[[^]]*\] - INFO: Item to restore: '(.*)' to '(.*)'$", line)
        if m:
            items.add(m.group(1))
    return shortcuts, items


# What /n lists, one kind of action a line (the texts of the list-only run), and what it counts.
LISTED_KINDS = [
    ("shortcut", "Shortcut to delete: "),
    ("script_dir", "Script directory to delete: "),
    ("script", "Script to delete: "),
    ("empty_dir", "Directory to remove when empty: "),
    ("startup", "Startup entry to delete: "),
    ("copy", "Script host copy to delete: "),
    ("dir", "Directory to delete: "),
    ("process", "Process to stop: "),
]
INFO = re.compile(r"^\[[^]]*\] - INFO: (.*)$")
ITEM = re.compile(r"^Item to restore: '(.*)' to '(.*)'$")
# What a clean leaves hidden, named and not counted: the item, and the shortcut that names it.
KEPT_SHORTCUT = re.compile(r"^Shortcut kept, its item stays in \.Trashes: (.*) \('(.*)' cannot go to '(.*)'\)$")
KEPT_ITEM = re.compile(r"^Item stays in \.Trashes: '(.*)' cannot go to '(.*)'$")
LISTED_COUNT = re.compile(r"^Items listed for cleaning: (\d+)\. Nothing was changed\.$")
WOULD_KEEP = re.compile(r"^A clean would keep (\d+) files in the quarantine\.$")
SUMMARY = re.compile(r"^Summary: (.*)$")


def info_texts(lines):
    return [m.group(1) for m in map(INFO.match, lines) if m]


class Listed:
    """The actions of a /n run log, each path as the program names it (control characters unescaped)."""

    def __init__(self, lines):
        self.paths = {kind: [] for kind, _ in LISTED_KINDS}
        self.items = []  # (hidden, place)
        self.lines = 0
        self.count = self.would_keep = None
        self.kept_folders = []
        self.item_of = {}  # shortcut -> the item listed with it
        self.kept_shortcuts = []  # shortcuts a clean leaves with their items
        self.kept_items = []  # (hidden, place) a clean leaves in .Trashes
        previous = None
        for text in info_texts(lines):
            m = KEPT_SHORTCUT.match(text)
            if m:
                self.kept_shortcuts.append(unlogged(m.group(1)))
                self.kept_items.append((unlogged(m.group(2)), unlogged(m.group(3))))
            m = KEPT_ITEM.match(text)
            if m:
                self.kept_items.append((unlogged(m.group(1)), unlogged(m.group(2))))
            m = ITEM.match(text)
            if m:
                item = (unlogged(m.group(1)), unlogged(m.group(2)))
                self.items.append(item)
                if previous is not None:
                    self.item_of[previous] = item
                previous = None
                self.lines += 1
                continue
            previous = unlogged(text[len("Shortcut to delete: "):]) if text.startswith("Shortcut to delete: ") else None
            for kind, lead in LISTED_KINDS:
                if text.startswith(lead):
                    self.paths[kind].append(unlogged(text[len(lead):]))
                    self.lines += 1
                    break
            if text.startswith("Folder kept: "):
                self.kept_folders.append(unlogged(text[len("Folder kept: "):]))
            m = LISTED_COUNT.match(text)
            if m:
                self.count = int(m.group(1))
            m = WOULD_KEEP.match(text)
            if m:
                self.would_keep = int(m.group(1))


def summary_fields(lines):
    found = [m.group(1) for m in map(SUMMARY.match, info_texts(lines)) if m]
    if not found:
        return None
    return dict(field.split("=", 1) for field in found[-1].split(" "))


def folded(path):
    """A name as Windows compares it (a Linux stick may hold "CASE" and "case": one name to the program)."""
    return path.lower()


def folded_items(items):
    return {(folded(h), folded(p)) for h, p in items}


def bare(path):
    return path.rstrip("\\") if len(path) > 3 else path


def inside(path, folder):
    """Whether a path is the folder or lies in it, as Windows compares names."""
    path, folder = folded(path), folded(bare(folder))
    return path == folder or path.startswith(folder + "\\")


def windows_path(built, host):
    rel = str(Path(host).relative_to(built.e))
    return "E:\\" + rel.replace("/", "\\")


def unlogged(text):
    return re.sub(r"\\x([01][0-9A-F])", lambda m: chr(int(m.group(1), 16)), text)


def as_logged(text):
    """A path as the run log writes it: control characters escaped."""
    return "".join("\\x%02X" % ord(c) if 0 < ord(c) < 0x20 else c for c in text)


def time_bound(built):
    entries = len(built.snapshot())
    base = 120 if is_wine() else 30
    return base + entries // 10


class PropertyCheck:
    """Runs /n, /f, /f on one machine model and checks every property; raises AssertionError with the reason."""

    def __init__(self, test, model):
        self.test = test
        self.model = model

    def run(self):
        wants_f = self.model.get("locked_drive") and not is_wine()
        m = harness.Machine(drives=("E", "F") if wants_f else ("E",))
        try:
            built = Built(m, self.model)
            self._check(m, built)
        finally:
            for path in getattr(built, "fifos", []) if "built" in locals() else []:
                try:
                    path.unlink()
                except OSError:
                    pass
            m.close()

    def _run(self, m, built, switch, *more):
        bound = time_bound(built)
        try:
            r = m.run(switch, *more, timeout=bound, as_user=built.as_user())
        except subprocess.TimeoutExpired:
            raise AssertionError("%s did not end within %d s" % (switch, bound))
        r.lines = log_lines(r)
        if r.lines is None:
            raise AssertionError("%s exit %d left no run log; work folder: %s\n%s" % (
                switch, r.code, sorted(p.name for p in m.work.iterdir()), r.stdout[-3000:]))
        for log in m.work.glob("*.log"):
            log.rename(log.with_suffix(".%s.done" % switch.strip("/")))
        return r

    def _check(self, m, built):
        t = self.test
        before = built.snapshot()
        canary = built.canary_state()
        present_shortcuts = {windows_path(built, p) for p in built.worm_shortcuts if p.is_file() and not p.is_symlink()}

        listed = self._run(m, built, "/n")
        self._common(built, listed, "/n", canary)
        t.assertEqual(built.snapshot(), before, "/n changed the machine")
        listed_shortcuts, listed_items = listing(listed.lines)

        present_copies = {p for p in built.profile_copies if p.is_file()}

        # /log: only adds the summary line, whose counts the list is held to.
        first = self._run(m, built, "/f", "/log:.")
        self._common(built, first, "/f", canary)
        unlisted = [str(p) for p in present_copies if not p.exists() and not self._profile_listed(m, p, listed.lines)]
        t.assertEqual(unlisted, [], "/f deleted profile files /n did not list")
        after_first = built.snapshot()
        deleted = {as_logged(s) for s in present_shortcuts if not (built.e / s[3:].replace("\\", "/")).exists()}
        # A shortcut a second infection hid goes back to its place first, and is deleted there.
        deleted |= {as_logged(windows_path(built, place)) for hidden, place in built.chains
                    if not os.path.lexists(str(hidden)) and not os.path.lexists(str(place))}
        t.assertLessEqual(deleted, listed_shortcuts, "/f deleted shortcuts /n did not list")
        moved = {h for h in listed_items if not os.path.lexists(str(built.e / unlogged(h)[3:].replace("\\", "/")))}
        if first.code == 0:
            t.assertEqual(deleted, listed_shortcuts, "a clean reported as done left listed shortcuts")
            t.assertEqual(moved, listed_items - self._kept_by_conflict(built, listed_items),
                          "a clean reported as done left listed items")
        t.assertEqual(self._gone_unkept(m, built, before, after_first), [], "/f deleted files it did not keep")
        ListEqualsClean(t, m, built, Listed(listed.lines), first, before, after_first).check()
        second = self._run(m, built, "/f")
        self._common(built, second, "/f", canary)
        t.assertEqual(built.snapshot(), after_first, "the second clean did what the first could have done")
        entries = harness.quarantine(m)
        twice = [(e["path"], e["sha1"]) for e in entries]
        t.assertEqual(len(twice), len(set(twice)), "a file was kept twice")

    @staticmethod
    def _gone_unkept(m, built, before, after):
        """Files of the machine that a clean took (gone from their place, and not moved back out of .Trashes) and
        that the quarantine does not hold byte for byte, under the path they had or were moved back to."""
        kept = {}
        for e in harness.quarantine(m):
            if e["bin_sha1"] == e["sha1"]:
                kept.setdefault(e["sha1"], set()).add(e["path"])
        roots = [(built.e, "E:\\"), (m.c_root, "C:\\")]

        def win(host):
            for root, prefix in roots:
                if host.startswith(str(root) + "/"):
                    return prefix + host[len(str(root)) + 1:].replace("/", "\\")
            return None

        missing = []
        for host, state in before.items():
            if state[0] != "file" or host in after:
                continue
            place = win(host)
            if place is None:
                continue
            back = place.replace("\\.Trashes\\", "\\", 1) if place.startswith("E:\\.Trashes\\") else place
            back_host = host.replace(str(built.e) + "/.Trashes/", str(built.e) + "/", 1)
            # Moved back where its shortcut stood (a case pair's item maybe under its twin's spelling).
            if back != place and ("file", state[1]) in [after.get(h, (None, None))[:2] for h in
                                                        [back_host] + [str(p) for p in case_twins(Path(back_host))]]:
                continue
            paths = kept.get(state[1], set())
            if not ({place, back} & paths or {place.lower(), back.lower()} & {p.lower() for p in paths}):
                missing.append(place)
        return missing

    @staticmethod
    def _profile_listed(m, host, lines):
        """Whether /n named the profile file itself or a folder that holds it as one to delete."""
        rel = str(Path(host).relative_to(m.c_root)).replace("/", "\\")
        for line in lines:
            match = re.match(r"^\[[^]]*\] - INFO: (?:Script host copy to delete|Script to delete|Directory to delete): "
                             r"C:\\(.*)$", line)
            if match and (match.group(1).lower() == rel.lower() or
                          (match.group(1).endswith("\\") and rel.lower().startswith(match.group(1).lower()))):
                return True
        return False

    def _kept_by_conflict(self, built, hidden_paths):
        kept = set()
        for h in hidden_paths:
            w = unlogged(h)
            target = built.e / w[3 + len(".Trashes\\"):].replace("\\", "/")
            if os.path.lexists(str(built.e / w[3:].replace("\\", "/"))) and os.path.lexists(str(target)):
                kept.add(h)
        return kept

    def _common(self, built, r, switch, canary):
        t = self.test
        t.assertIn(r.code, EXIT_CODES[switch], "%s exit %d\n%s\n%s" % (switch, r.code, r.stdout[-2000:], r.stderr[-2000:]))
        lines = r.lines
        t.assertIsNotNone(lines, "no run log")
        for line in lines:
            t.assertRegex(line, LOG_SHAPE)
        t.assertEqual(lines[-1][-5:], "- End", "the log does not end with End")
        t.assertEqual(built.canary_state(), canary, "%s changed a file outside the machine" % switch)
        t.assertEqual(lost_user_files(built), [], "%s lost or changed user files" % switch)
        # A forced clean shows no box: exit 0 is its "Threat Removed".
        if switch == "/f" and (r.code == 0 or THREAT_REMOVED in r.stdout):
            t.assertEqual(r.code, 0)
            t.assertEqual([str(p) for p in built.left_artefacts()], [], "Threat Removed with the worm still there")


class ListEqualsClean:
    """What /n listed against what the first /f then did, read from the machine before and after it and from its
    run log: (a) all the clean did was listed, of every kind; (b) where the clean of a kind finished, all that was
    listed of it was done; and the list's counts against the quarantine and the clean's summary line.

    What may honestly differ follows from the machine, each named where it is used:
    - place taken: an item whose place holds a file of the user's stays hidden (the clean tries, never over it), and
      so does an item that is itself a link (never moved, nor what it leads to); its shortcut stays to claim it, and
      is neither kept nor deleted. /n names both as staying ("Shortcut kept, its item stays in .Trashes: ", "Item
      stays in .Trashes: "), not as going, and the clean tries the item once;
    - case pair: a Linux stick may hold "CASE" and "case", one name to Windows: which of the two the clean meets
      first takes the place, the other stays as if its place were taken, and what is kept is not held to the count;
    - not empty: "Directory to remove when empty" goes only once empty (a Mac's trash, a folder only the system may
      list, an item left keep it);
    - emptied folders: the folders of .Trashes that restored items lay in go with .Trashes, once empty, inside the
      listed "to remove when empty";
    - unfinished: where a kind's clean did not finish (a drive whose walk stopped, a profile folder left, a Startup
      entry left), what was listed of it may stay; nothing is ever done unlisted.
    """

    def __init__(self, test, m, built, listed, run, before, after):
        self.t, self.m, self.built, self.listed, self.run = test, m, built, listed, run
        self.before = self._windows(before)
        self.after = self._windows(after)
        self.texts = [unlogged(text) for text in info_texts(run.lines)]
        self.errors = [unlogged(m.group(1)) for m in map(re.compile(r"^\[[^]]*\] - ERROR: (.*)$").match, run.lines)
                       if m]

    def _windows(self, snapshot):
        roots = [(self.built.e, "E:\\"), (self.m.c_root, "C:\\")]
        state = {}
        for host, entry in snapshot.items():
            for root, prefix in roots:
                if host.startswith(str(root) + "/"):
                    state[prefix + host[len(str(root)) + 1:].replace("/", "\\")] = entry
                    break
        return state

    @classmethod
    def _has(cls, state, path):
        """Whether the entry is there: by its own spelling on a stick (which may hold case pairs), as Windows
        compares names on C: (where Wine spells the profile's folders its own way)."""
        return path in state or (path[:3].upper() == "C:\\" and cls._taken(state, path))

    @staticmethod
    def _taken(state, path):
        """Whether a name is taken, as Windows compares names."""
        return any(folded(k) == folded(path) for k in state)

    def _logged(self, lead):
        return [text[len(lead):] for text in self.texts if text.startswith(lead)]

    def _case_pairs(self):
        """The folded paths of the stick that name two entries of the machine."""
        seen = {}
        for path in list(self.before) + list(self.after):
            if path.startswith("E:\\"):
                seen.setdefault(path.lower(), set()).add(path)
        return {k for k, spellings in seen.items() if len(spellings) > 1}

    @staticmethod
    def _paired(path, paired):
        """Whether a path, or the item, shortcut or folder it is named after, is one of a case pair."""
        folded = path.lower()
        names = {folded, folded.replace("\\.trashes\\", "\\", 1)}
        for name in list(names):
            while name.endswith(".lnk"):
                name = name[:-4]
                names.add(name)
        for name in list(names):
            parts = name.split("\\")
            names.update("\\".join(parts[:i]) for i in range(2, len(parts)))
        return any(n in paired or n + ".lnk" in paired or n.replace("e:\\", "e:\\.trashes\\", 1) in paired
                   for n in names)

    def moved(self):
        """(hidden, place) of each item the clean moved out of .Trashes: gone from there, and what stood nowhere
        before now stands at its place."""
        trashes = "E:\\.Trashes\\"
        moved = {}
        # New at a place, in any case of its name (a case pair's item may come back under its twin's).
        new = {folded(k): k for k in self.after if k.startswith("E:\\") and not self._taken(self.before, k)}
        shortcuts = {folded(k) for k in self.listed.paths["shortcut"]}
        for path in self.before:
            if path.startswith(trashes) and path not in self.after:
                back = folded("E:\\" + path[len(trashes):])
                if back in new and self.after[new[back]][0] == self.before[path][0]:
                    moved[path] = new[back]
                elif back in shortcuts and not self._taken(self.after, back) and \
                        not self._taken(self.before, back) and \
                        any(folded(t).startswith("kept in quarantine: %s as " % back) for t in self.texts):
                    # A worm shortcut hidden by a second infection: back, then kept and deleted there.
                    moved[path] = next(s for s in self.listed.paths["shortcut"] if folded(s) == back)
        return {(h, p) for h, p in moved.items() if h.rsplit("\\", 1)[0] not in moved}

    def check(self):
        t, listed, paths = self.t, self.listed, self.listed.paths
        t.assertIsNotNone(listed.count, "/n gave no count")
        t.assertEqual(listed.count, listed.lines, "/n counted other than it listed")
        moved = self.moved()
        tried = [tuple(m.groups()) for m in map(re.compile(r"^Cleaning: '(.*)' with the: '(.*)'$").match, self.texts)
                 if m]
        # place taken, case pair
        paired = self._case_pairs()
        stays = [(h, p) for h, p in listed.items + listed.kept_items
                 if self._taken(self.before, p) or self.before.get(h, ("",))[0] == "link"]
        t.assertEqual([i for i in listed.items if i in stays and not self._paired(i[1], paired)], [],
                      "/n listed items to restore that cannot come back")
        t.assertEqual([i for i in listed.kept_items if i not in stays and not self._paired(i[1], paired)], [],
                      "/n said items stay that could come back")
        staying = set(listed.kept_items) | {(h, p) for h, p in listed.items if self._paired(p, paired)}
        shortcuts_staying = [s for s in paths["shortcut"] if listed.item_of.get(s) in staying or
                             self._paired(s, paired)]
        moved_f, listed_f, staying_f = folded_items(moved), folded_items(listed.items), folded_items(staying)
        for kind, found in paths.items():
            t.assertEqual(len(found), len(set(found)), "/n listed a %s twice: %s" % (kind, found))
        # tried twice
        t.assertEqual(sorted({i for i in listed.items if listed.items.count(i) > 1}), [],
                      "/n listed an item twice: %s" % listed.items)
        t.assertEqual(sorted({i for i in tried if tried.count(i) > 1}), [], "/f tried an item twice")
        gone = [p for p in self.before if p not in self.after
                and not any(inside(p, hidden) for hidden, _ in moved)]
        keepable = paths["shortcut"] + paths["script"] + paths["copy"] + paths["startup"]
        folders = paths["script_dir"] + paths["dir"]

        def covered(path, is_dir):
            return (any(folded(path) == folded(k) for k in keepable) or any(inside(path, f) for f in folders) or
                    (is_dir and any(inside(path, f) for f in paths["empty_dir"])))

        # (a) What the clean did was listed.
        t.assertEqual(sorted(moved_f - listed_f), [], "/f restored items /n did not list")
        t.assertEqual(sorted(p for p in gone if not covered(p, self.before[p][0] == "dir")), [],
                      "/f removed what /n did not list")
        t.assertEqual([i for i in tried if folded_items([i]) - listed_f - folded_items(listed.kept_items)], [],
                      "/f tried to restore items /n did not list")
        processed = [p[:-1] for p in self._logged("Processing file: '")]
        t.assertEqual([p for p in processed
                       if not any(folded(p) == folded(s) for s in paths["shortcut"] + listed.kept_shortcuts)], [],
                      "/f took shortcuts /n did not list")
        t.assertEqual([s for s in listed.kept_shortcuts if not self._has(self.after, s) and
                       not self._paired(s, paired)], [], "/f deleted shortcuts /n said stay")
        kept = [k.rsplit(" as ", 1)[0] for k in self._logged("Kept in quarantine: ") +
                self._logged("Already kept in quarantine: ")]
        t.assertEqual([k for k in kept if not covered(k, False)], [], "/f kept files /n did not list as going")
        removed = [d[:-1] for d in self._logged("Directory removed: '")]
        t.assertEqual([d for d in removed if not covered(d, True)], [], "/f removed folders /n did not list")
        links = self._logged("Link deleted, nothing of it to keep: ")
        t.assertEqual([k for k in links if not covered(k, False)], [], "/f deleted links /n did not list")
        for lead, kind in (("Fake Windows Explorer startup entry deleted: ", "startup"),
                           ("Script host copy deleted: ", "copy"),
                           ("Known folder kept, only the script host copy deleted: ", "copy"),
                           ("Worm process stopped: ", "process")):
            t.assertEqual([p for p in self._logged(lead) if not any(folded(p) == folded(k) for k in paths[kind])], [],
                          "/f did what /n did not list: %s" % lead)
        entries = harness.quarantine(self.m)
        t.assertEqual([e["path"] for e in entries if not covered(e["path"], False)], [],
                      "the quarantine holds files /n did not list as going")
        t.assertIsNotNone(listed.would_keep, "/n did not say what a clean would keep")
        t.assertLessEqual(len(entries), listed.would_keep, "/f kept more files than /n said it would")

        # The summary tells what the machine shows was done.
        summary = summary_fields(self.run.lines)
        t.assertIsNotNone(summary, "/f wrote no summary line")
        # A shortcut gone, or back from .Trashes (a second infection hid it) and then gone.
        places = {folded(p) for _, p in moved}
        shortcuts_gone = [s for s in paths["shortcut"] if not self._has(self.after, s) and
                          (self._has(self.before, s) or folded(s) in places)]
        drive_scripts_gone = [p for p in gone if p.startswith("E:\\") and self.before[p][0] == "file" and
                              (p in paths["script"] or any(inside(p, f) for f in paths["script_dir"]))]
        startups_gone = [p for p in gone if any(folded(p) == folded(k) for k in paths["startup"])]
        t.assertEqual(int(summary["items_restored"]), len(moved), "items_restored is not what came back")
        t.assertEqual(int(summary["shortcuts_deleted"]), len(shortcuts_gone), "shortcuts_deleted is not what went")
        t.assertEqual(int(summary["scripts_deleted"]), len(drive_scripts_gone), "scripts_deleted is not what went")
        t.assertEqual(int(summary["startup_entries"]), len(startups_gone), "startup_entries is not what went")
        t.assertEqual(int(summary["processes_stopped"]), len(self._logged("Worm process stopped: ")),
                      "processes_stopped is not what was stopped")

        # (b) Where the clean of a kind finished, all of it that was listed was done.
        done = self.run.code == 0
        # A drive walked to its end: its walk neither stopped at a shortcut it could not deal with nor met .Trashes
        # as a link (each a named error); what stays there then stays for a reason of the machine.
        drive = done or "Drive disinfected successfully: E:\\" in self.texts or (
            bool(paths["empty_dir"]) and
            not any(e.startswith(("KWTPDC02: E:\\", "KWTPDC03: E:\\")) for e in self.errors))
        profile = done or any(line in self.texts for line in (
            "Malicious directories had been cleaned.", "No sign of malicious user profile directory."))
        startup = done or not any(p.is_file() for p in [self.built.startup_entry] + self.built.other_startups if p)

        def undone(path):
            """Listed as going, and still there, or never there to go (a shortcut may have come back first)."""
            path = bare(path)
            return self._has(self.after, path) or not (self._has(self.before, path) or folded(path) in places)

        left = []
        if drive:
            left += [s for s in paths["shortcut"] if undone(s) and s not in shortcuts_staying]
            left += ["%s -> %s" % i for i in listed.items if not folded_items([i]) <= moved_f | staying_f]
            left += [p for p in paths["script"] + paths["script_dir"] if p.startswith("E:\\") and undone(p)]
            # not empty: a folder to remove when empty stays only with something in it.
            left += [d for d in paths["empty_dir"] if not self._has(self.before, d) or self._has(self.after, d) and
                     not any(inside(p, d) and folded(p) != folded(d) for p in self.after)]
        if profile:
            left += [p for p in paths["copy"] + paths["dir"] if undone(p)]
            left += [p for p in paths["script"] if p.startswith("C:\\") and undone(p)]
        if startup:
            left += [p for p in paths["startup"] if undone(p)]
        if done:
            stopped = self._logged("Worm process stopped: ") + self._logged("Worm process had already ended: ")
            left += [p for p in paths["process"] if p not in stopped]
        t.assertEqual(left, [], "a finished clean left what /n listed")
        if drive:
            t.assertEqual(int(summary["items_restored"]), len(listed_f - staying_f) + len(moved_f & staying_f),
                          "items_restored is not what /n listed")
            t.assertEqual(int(summary["shortcuts_deleted"]), len(paths["shortcut"]) - len(shortcuts_staying) +
                          len([s for s in shortcuts_staying if s in shortcuts_gone]),
                          "shortcuts_deleted is not what /n listed")
            t.assertEqual(int(summary["drives"]), len(paths["empty_dir"]), "drives is not what /n listed")
        if profile:
            t.assertEqual(int(summary["profile_dirs"]), len(paths["dir"]) + len(listed.kept_folders),
                          "profile_dirs is not what /n listed")
        if startup:
            t.assertEqual(int(summary["startup_entries"]), len(paths["startup"]),
                          "startup_entries is not what /n listed")
        if drive and profile and startup and not paired:
            t.assertEqual(len(entries), listed.would_keep - len(shortcuts_staying),
                          "/f kept other than /n said it would")


def saved_machines():
    if not SAVED.exists():
        return []
    return json.loads(SAVED.read_text(encoding="utf-8"))


class SavedMachinesTest(unittest.TestCase):
    """The kept machines, in every flavour."""

    def test_saved_machines(self):
        machines = saved_machines()
        self.assertTrue(machines, "no saved machines")
        flavour = harness.FLAVOUR
        for entry in machines:
            if flavour not in entry.get("flavours", [flavour]):
                print("saved machine not for the %s flavour: %s" % (flavour, entry["why"]))
                continue
            with self.subTest(entry["why"]):
                PropertyCheck(self, entry["machine"]).run()


@unittest.skipIf(is_wine(), "drawn machines run on the Linux build; under Wine the saved ones run")
class DrawnMachinesTest(unittest.TestCase):
    def test_drawn_machines(self):
        if st is None:
            self.skipTest("Hypothesis is not installed (python3-hypothesis)")
        examples = int(os.environ.get("DROVIK_PROPERTY_EXAMPLES", "150"))
        chosen_seed = os.environ.get("DROVIK_PROPERTY_SEED")
        test = self

        randomized = chosen_seed is not None
        if chosen_seed == "random":
            chosen_seed = None
        @settings(max_examples=examples, deadline=None, derandomize=not randomized, database=None,
                  suppress_health_check=list(HealthCheck), print_blob=True)
        @given(machine_strategy())
        def check(model):
            try:
                PropertyCheck(test, model).run()
            except AssertionError:
                print("\nfailing machine: " + json.dumps(model, ensure_ascii=True))
                raise

        if chosen_seed is not None:
            check = seed(int(chosen_seed))(check)
        check()


if __name__ == "__main__":
    unittest.main()
