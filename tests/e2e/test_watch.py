"""A watching run (/watch) on a terminal: sticks plugged in and pulled out while it runs, natively through a drive
mapping file the Linux layer reads again whenever the program asks for drives, under Wine through the prefix's
dosdevices links."""

import fcntl
import os
import pty
import re
import select
import shutil
import subprocess
import termios
import time
import unittest
from datetime import datetime

import harness
from harness import HIDDEN, SYSTEM, MachineTest, is_wine
from test_linux_sticks import linux_env
import test_real_filesystems as real
from test_run import snapshot

WAITING = "INFO: Watching for drives"


def screen_text(data):
    """What the terminal showed as text: each control sequence (a cursor move skips cells it leaves blank) taken
    as a space, runs of spaces as one."""
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", " ", data.decode("utf-8", "replace"))
    return re.sub(r"\s+", " ", text)


def _take_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class WatchSession:
    """The program started with `args` on a terminal of its own; drives plugged and pulled by the test."""

    def __init__(self, m, args, extra_env=None):
        self.m = m
        self.sticks = {}  # letter -> host folder plugged in
        self.mapping = m.tmp / "drives"
        if is_wine():
            for link in m._links:
                link.unlink()
            # Wine's mount manager learns the drives once, when it starts: it starts again knowing no stick.
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=harness.wine_env(), check=False)
            subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=harness.wine_env(), check=False)
        self._write_mapping()
        env = dict(extra_env or {})
        if not is_wine():
            env["WINCOMPAT_DRIVES_FILE"] = str(self.mapping)
        master, slave = pty.openpty()
        command = ([harness.WINE, str(harness.EXE)] if is_wine() else [str(harness.EXE)]) + list(args)
        # The terminal is the program's controlling terminal, so Ctrl+C typed there is an interrupt.
        self.proc = subprocess.Popen(command, cwd=str(m.work), env=m.env(env), stdin=slave, stdout=slave,
                                     stderr=subprocess.DEVNULL, close_fds=True, preexec_fn=_take_terminal)
        os.close(slave)
        self.master = master
        self.screen = b""

    def _write_mapping(self):
        lines = ["C=%s" % self.m.c_root] + ["%s=%s:removable" % (l, f) for l, f in sorted(self.sticks.items())]
        self.mapping.write_text("\n".join(lines) + "\n")

    def plug(self, letter, folder):
        self.sticks[letter] = folder
        if is_wine():
            link = harness.WINEPREFIX / "dosdevices" / (letter.lower() + ":")
            if link.is_symlink():
                link.unlink()
            link.symlink_to(folder)
            self.m._links.append(link)
        else:
            self._write_mapping()

    def pull(self, letter):
        del self.sticks[letter]
        if is_wine():
            (harness.WINEPREFIX / "dosdevices" / (letter.lower() + ":")).unlink()
        else:
            self._write_mapping()

    def _drain(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            try:
                self.screen += os.read(self.master, 65536)
            except OSError:
                pass

    def _lines(self):
        logs = sorted(self.m.work.glob(harness.EXE_NAME + "_*.log"))
        if not logs:
            return []
        text = logs[-1].read_bytes()[2:].decode("utf-16-le", "replace")
        return text.split("\r\n")[:-1]

    def messages(self):
        """The run log's whole lines so far, without their time stamps."""
        return [harness.LOG_LINE.match(line).group(1) for line in self._lines()]

    def messages_timed(self):
        """The run log's whole lines so far as (seconds since the epoch, message)."""
        out = []
        for line in self._lines():
            stamp = datetime.strptime(line[1:24], "%Y.%m.%d %H:%M:%S.%f").timestamp()
            out.append((stamp, harness.LOG_LINE.match(line).group(1)))
        return out

    def wait_for(self, predicate, timeout=90):
        deadline = time.time() + timeout
        while time.time() < deadline:
            messages = self.messages()
            if predicate(messages):
                return messages
            if self.proc.poll() is not None:
                break
            self._drain(0.2)
        raise AssertionError("not seen in time; the log so far:\n" + "\n".join(self.messages()))

    def wait_count(self, line_start, count):
        return self.wait_for(lambda ms: sum(1 for x in ms if x.startswith(line_start)) >= count)

    def stop(self, key=b"\x1b", timeout=90):
        """Types `key` until the program ends (one typed before the watch reads its keys is flushed): the exit
        code, the log and what the terminal showed."""
        deadline = time.time() + timeout
        while self.proc.poll() is None and time.time() < deadline:
            os.write(self.master, key)
            self._drain(0.5)
        code = self.proc.wait(timeout=30)
        self._drain(0.2)
        return code, self.messages(), screen_text(self.screen)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


class WatchTest(MachineTest):
    drives = ("E",)

    def start(self, *args, extra_env=None):
        session = WatchSession(self.m, args, extra_env)
        self.addCleanup(session.close)
        session.wait_for(lambda ms: WAITING in ms)
        return session

    def stick(self, name, infected):
        """A stick's folder; an infected one as the worm leaves it (the items of harness.infect_stick)."""
        folder = self.m.tmp / name
        folder.mkdir()
        (folder / "notes.txt").write_bytes(b"the user's own file")
        if infected:
            (folder / ".Trashes" / "Photos").mkdir(parents=True)
            harness.set_dos_attributes(folder / ".Trashes", HIDDEN | SYSTEM)
            (folder / ".Trashes" / "Photos" / "beach.jpg").write_bytes(b"beach photo bytes")
            (folder / ".Trashes" / "plan.docx").write_bytes(b"the plan")
            harness.set_dos_attributes(folder / ".Trashes" / "plan.docx", HIDDEN)
            (folder / ".Trashes" / "123").mkdir()
            (folder / ".Trashes" / "123" / "abcdef.js").write_bytes(b"// stand-in, does nothing")
            (folder / "Photos.lnk").write_bytes(harness.worm_shortcut("Photos"))
            (folder / "plan.docx.lnk").write_bytes(harness.worm_shortcut("plan.docx"))
        return folder

    def assertCleaned(self, folder):
        self.assertEqual((folder / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")
        self.assertEqual((folder / "plan.docx").read_bytes(), b"the plan")
        self.assertEqual((folder / "notes.txt").read_bytes(), b"the user's own file")
        self.assertEqual(sorted(p.name for p in folder.rglob("*.lnk")), [])
        self.assertFalse((folder / ".Trashes").exists())

    def test_sticks_plugged_after_the_start_are_swept_one_after_another(self):
        w = self.start("/f", "/watch", "/norestart")
        infected = self.stick("stick-a", infected=True)
        clean = self.stick("stick-b", infected=False)
        clean_before = snapshot(clean)
        started = time.time()
        w.plug("E", infected)
        w.wait_count("INFO: Drive done: E:\\", 1)
        self.assertLess(time.time() - started, 30)
        self.assertCleaned(infected)
        # The same letter, another stick, between two polls: told by its volume.
        w.plug("E", clean)
        w.wait_count("INFO: Drive done: E:\\", 2)
        code, messages, screen = w.stop(b"\x1b")
        self.assertEqual(code, 0, "\n".join(messages))
        self.assertEqual(snapshot(clean), clean_before)
        done = [x for x in messages if x.startswith("INFO: Drive done: E:\\")]
        self.assertEqual(done, ["INFO: Drive done: E:\\ (disinfected: 2 items restored, 2 shortcuts and 1 script "
                                "removed)", "INFO: Drive done: E:\\ (not infected)"])
        # Each drive's lines stand between its start and end lines, the clean's own among them.
        first = messages.index(done[0])
        start = max(i for i, x in enumerate(messages[:first]) if x.startswith("INFO: Drive plugged in: E:\\"))
        self.assertIn("INFO: Drive disinfected successfully: E:\\", messages[start:first])
        self.assertIn("Waiting for drives ... (Esc or q to stop)", screen)
        self.assertIn("Safe to remove.", screen)
        self.assertIn("not infected.", screen)
        self.assertIn("Watch ended: 2 drives swept, 1 cleaned, 1 not infected, 0 pulled, 0 left infected; 2 items restored, "
                      "2 shortcuts and 1 script removed.", messages[-3])
        summary = [x for x in messages if x.startswith("INFO: Summary: ")]
        self.assertEqual(len(summary), 1, messages)
        self.assertIn(" exit=0 ", summary[0])
        self.assertTrue(summary[0].endswith(" watched_drives=2"), summary[0])
        self.assertEqual(messages[-1], "End")
        kept = sorted(e["path"] for e in harness.quarantine(self.m))
        self.assertEqual(kept, ["E:\\.Trashes\\123\\abcdef.js", "E:\\Photos.lnk", "E:\\plan.docx.lnk"])

    def test_the_pcs_own_box_waits_ten_seconds_at_most_then_the_watch_begins(self):
        """Without /f the PC's verdict box ("[Press Any Key]") is shown: left alone, the watch still begins (and
        cleans a stick); a key ends the wait at once."""
        for press in (False, True):
            with self.subTest(press=press):
                if press:
                    self.m.close()
                    self.m = harness.Machine(self.drives, self.removable)
                w = WatchSession(self.m, ["/watch", "/norestart"])
                self.addCleanup(w.close)
                if press:
                    w.wait_for(lambda ms: "INFO: JS/Drovik not found" in ms)
                    while WAITING not in w.messages() and w.proc.poll() is None:
                        os.write(w.master, b" ")  # not a key that ends the watch
                        w._drain(0.3)
                w.wait_for(lambda ms: WAITING in ms, timeout=120)
                stamps = dict((m, t) for t, m in reversed(w.messages_timed()))
                waited = stamps[WAITING] - stamps["INFO: JS/Drovik not found"]
                if press:
                    self.assertLess(waited, 8, "a key ends the wait")
                else:
                    self.assertGreaterEqual(waited, 9.9)
                    self.assertLess(waited, 40)
                    stick = self.stick("stick-left-alone", infected=True)
                    w.plug("E", stick)
                    w.wait_count("INFO: Drive done: E:\\", 1)
                    self.assertCleaned(stick)
                code, messages, screen = w.stop(b"q")
                self.assertEqual(code, 0, "\n".join(messages))
                self.assertIn("You don't have JS/Drovik in your system.", screen)
                self.assertIn("[Press Any Key]", screen)

    def test_list_only_watch_changes_nothing_and_ctrl_c_ends_it(self):
        w = self.start("/n", "/watch", "/norestart")
        infected = self.stick("stick-a", infected=True)
        before = snapshot(infected)
        w.plug("E", infected)
        w.wait_count("INFO: Drive done: E:\\", 1)
        # The single-instance lock is held for the whole watch.
        elsewhere = self.m.tmp / "second"
        elsewhere.mkdir()
        self.assertEqual(self.m.run("/f", cwd=elsewhere).code, 6)
        code, messages, screen = w.stop(b"\x03")
        self.assertEqual(code, 10, "\n".join(messages))
        self.assertEqual(snapshot(infected), before)
        self.assertEqual(harness.quarantine(self.m), [])
        self.assertIn("Item to restore: 'E:\\.Trashes\\plan.docx' to 'E:\\plan.docx'", "\n".join(messages))
        self.assertIn("listed for cleaning. Nothing was changed.", screen)
        summary = [x for x in messages if x.startswith("INFO: Summary: ")]
        self.assertTrue(summary and "verdict=listed exit=10 " in summary[0], messages)

    def pulled_mid_sweep(self):
        if is_wine():
            self.skipTest("a stick pulled at a chosen call needs the Linux layer")
        w = self.start("/f", "/watch", "/norestart", extra_env={"WINCOMPAT_PULL_AFTER": "ZwSetInformationFile:1:E"})
        infected = self.stick("stick-a", infected=True)
        w.plug("E", infected)
        messages = w.wait_for(lambda ms: any(x.startswith("WARNING: Drive removed while being cleaned: E:\\ (")
                                             for x in ms))
        pulled = infected.with_name(infected.name + ".pulled")
        # Nothing lost: each of the user's files is back or still hidden, whole.
        files = {p.name: p.read_bytes() for p in pulled.rglob("*") if p.is_file() and p.suffix != ".lnk"}
        self.assertEqual(files, {"beach.jpg": b"beach photo bytes", "plan.docx": b"the plan",
                                 "notes.txt": b"the user's own file", "abcdef.js": b"// stand-in, does nothing"})
        for entry in harness.quarantine(self.m):
            self.assertEqual(entry["bin_sha1"], entry["sha1"])
        return w, infected, pulled, messages

    def test_stick_pulled_mid_sweep_loses_nothing_and_is_finished_when_plugged_again(self):
        w, infected, pulled, _ = self.pulled_mid_sweep()
        pulled.rename(infected)
        w.wait_count("INFO: Drive done: E:\\", 2)
        code, messages, _ = w.stop(b"q")
        self.assertEqual(code, 0, "\n".join(messages))
        self.assertCleaned(infected)
        self.assertTrue(messages[-2].endswith(" watched_drives=2"), messages[-2])
        self.assertIn("Watch ended: 2 drives swept, 1 cleaned, 0 not infected, 1 pulled, 0 left infected;", messages[-3])

    def test_a_stick_pulled_among_a_thousand_shortcuts_leaves_one_warning(self):
        """Pulled at its tenth restore: nothing more is tried on it, and the log names it once, in one WARNING,
        whatever the calls that failed because it went; the summary counts it as pulled."""
        if is_wine():
            self.skipTest("a stick pulled at a chosen call needs the Linux layer")
        w = self.start("/f", "/watch", "/norestart", extra_env={"WINCOMPAT_PULL_AFTER": "ZwSetInformationFile:10:E"})
        stick = self.m.tmp / "stick-big"
        (stick / ".Trashes" / "123").mkdir(parents=True)
        harness.set_dos_attributes(stick / ".Trashes", HIDDEN | SYSTEM)
        (stick / ".Trashes" / "123" / "abcdef.js").write_bytes(b"// stand-in, does nothing")
        for i in range(1000):
            (stick / ".Trashes" / ("doc%04d.txt" % i)).write_bytes(b"the user's file %d" % i)
            (stick / ("doc%04d.txt.lnk" % i)).write_bytes(harness.worm_shortcut("doc%04d.txt" % i))
        w.plug("E", stick)
        w.wait_for(lambda ms: any(x.startswith("INFO: Drive done: E:\\") for x in ms), timeout=300)
        code, messages, _ = w.stop(b"q")
        self.assertEqual(code, 10, "\n".join(messages[-20:]))
        sweep = messages[messages.index(next(x for x in messages if x.startswith("INFO: Drive plugged in: E:\\"))):]
        sweep = sweep[:sweep.index("INFO: Drive done: E:\\ (removed)") + 1]
        said = [x for x in sweep if x.startswith(("WARNING: ", "ERROR: "))]
        self.assertEqual(len(said), 1, "\n".join(said[:20]))
        self.assertTrue(said[0].startswith("WARNING: Drive removed while being cleaned: E:\\ (10 items restored"),
                        said[0])
        # The tenth shortcut, its item back, is the first call that met the drive gone: none after it is tried.
        self.assertEqual(len([x for x in sweep if x.startswith("INFO: Processing file: ")]), 10)
        self.assertIn("Watch ended: 1 drive swept, 0 cleaned, 0 not infected, 1 pulled, 1 left infected;", messages[-3])
        # Nothing lost: every file of the user's is back or still hidden.
        pulled = stick.with_name(stick.name + ".pulled")
        found = sorted(p.name for p in pulled.rglob("doc*.txt"))
        self.assertEqual(found, ["doc%04d.txt" % i for i in range(1000)])

    def test_stick_pulled_and_not_back_leaves_the_run_infected(self):
        w, _, _, _ = self.pulled_mid_sweep()
        code, messages, _ = w.stop(b"\x1b")
        self.assertEqual(code, 10, "\n".join(messages))
        self.assertIn("1 drive swept, 0 cleaned, 0 not infected, 1 pulled, 1 left infected", messages[-3])
        self.assertIn("verdict=still_present exit=10 ", messages[-2])


def run_quiet(*command):
    return subprocess.run(list(command), stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


@unittest.skipIf(is_wine(), "the Linux build's own front: sticks found in the Linux mount table")
class MountedSticksWatchTest(MachineTest):
    """The Linux station with no stick named: NTFS images (ntfs-3g on loop devices that a drawn sysfs puts on a USB
    bus) and tmpfs folders mounted and unmounted while it runs, seen through the mount table's monitor."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting file systems needs root")
        for tool in ("mkntfs", "ntfs-3g", "losetup"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed (scripts/setup.sh installs ntfs-3g and util-linux)" % tool)
        if not os.path.exists("/dev/fuse") or not real.kernel_has("fuseblk"):
            self.skipTest("FUSE is not available on this host")
        super().setUp()
        self.sys_root = self.m.tmp / "sys"
        self.usb = self.sys_root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb2" / "2-1"
        (self.sys_root / "bus" / "usb").mkdir(parents=True)
        (self.sys_root / "dev" / "block").mkdir(parents=True)
        self.usb.mkdir(parents=True)
        os.symlink(str(self.sys_root / "bus" / "usb"), str(self.usb / "subsystem"))
        self.mounted = []

    def tearDown(self):
        for at in reversed(self.mounted):
            if run_quiet("umount", str(at)).returncode != 0:
                run_quiet("umount", "-l", str(at))
        for loop in getattr(self, "loops", []):
            run_quiet("losetup", "-d", loop)
        if hasattr(self, "m"):
            super().tearDown()

    def usb_disk(self, name, infected):
        """An NTFS image on a loop device, which the drawn sysfs shows as a USB disk (not removable, as USB disk
        enclosures say); infected as the worm leaves a stick when asked. Its loop device."""
        image = self.m.tmp / (name + ".img")
        with open(image, "wb") as f:
            f.truncate(16 * 1024 * 1024)
        made = run_quiet("mkntfs", "-F", "-Q", "-q", str(image))
        self.assertEqual(made.returncode, 0, made.stderr)
        loop = run_quiet("losetup", "-f", "--show", str(image))
        if loop.returncode != 0:
            self.skipTest("no loop device: %s" % loop.stderr.decode(errors="replace").strip())
        device = loop.stdout.decode().strip()
        self.loops = getattr(self, "loops", []) + [device]
        number = os.stat(device).st_rdev
        disk = self.usb / "2-1:1.0" / "host6" / "block" / name
        disk.mkdir(parents=True)
        (disk / "removable").write_text("0\n")
        os.symlink(str(disk), str(self.sys_root / "dev" / "block" / ("%d:%d" % (os.major(number), os.minor(number)))))
        at = self.m.tmp / "prepare"
        at.mkdir(exist_ok=True)
        self.mount(device, at)
        (at / "notes.txt").write_bytes(b"the user's own file")
        if infected:
            (at / ".Trashes" / "Photos").mkdir(parents=True)
            (at / ".Trashes" / "Photos" / "beach.jpg").write_bytes(b"beach photo bytes")
            (at / ".Trashes" / "123").mkdir()
            (at / ".Trashes" / "123" / "abcdef.js").write_bytes(b"// stand-in, does nothing")
            (at / "Photos.lnk").write_bytes(harness.worm_shortcut("Photos"))
            real.ntfs_set(at / ".Trashes", real.DIRECTORY | HIDDEN | SYSTEM)
            real.ntfs_set(at / ".Trashes" / "Photos", real.DIRECTORY | HIDDEN)
        self.unmount(at)
        return device

    def mount(self, device, at, *options):
        at.mkdir(parents=True, exist_ok=True)
        command = ["ntfs-3g", device, str(at)] if device.startswith("/dev/") else ["mount"] + list(options) + [
            device, str(at)]
        done = run_quiet(*command)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.mounted.append(at)

    def unmount(self, at):
        done = run_quiet("umount", str(at))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.mounted.remove(at)

    def watching(self):
        """The station started on a terminal with no stick named and none mounted, in a Linux shell's environment
        that names the drawn sysfs."""
        home = self.m.tmp / "home"
        home.mkdir()
        env = linux_env(self.m, home, {"WINCOMPAT_SYSFS": str(self.sys_root)})
        master, slave = pty.openpty()
        w = WatchSession.__new__(WatchSession)
        w.m, w.sticks, w.master, w.screen = self.m, {}, master, b""
        w.proc = subprocess.Popen([str(harness.EXE), "/f", "/watch", "/norestart"], cwd=str(self.m.work), env=env,
                                  stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, close_fds=True,
                                  preexec_fn=_take_terminal)
        os.close(slave)
        self.addCleanup(w.close)
        w.wait_for(lambda ms: WAITING in ms)
        self.assertIn("INFO: No removable stick is mounted here yet; each one mounted from now on is swept.",
                      w.messages())
        return w

    def test_sticks_mounted_while_it_runs_are_swept_and_unmounted_ones_leave(self):
        infected = self.usb_disk("sdx", infected=True)
        clean = self.usb_disk("sdy", infected=False)
        w = self.watching()
        # A tmpfs folder is no stick: mounted and unmounted, it is never named or swept.
        scratch = self.m.tmp / "scratch"
        self.mount("tmpfs", scratch, "-t", "tmpfs")
        stick_a = self.m.tmp / "media" / "STICK A"
        self.mount(infected, stick_a)
        started = time.time()
        w.wait_count("INFO: Drive done: E:\\", 1)
        self.assertLess(time.time() - started, 30)
        self.assertEqual((stick_a / "Photos" / "beach.jpg").read_bytes(), b"beach photo bytes")
        self.assertFalse((stick_a / ".Trashes").exists())
        self.assertEqual(sorted(p.name for p in stick_a.rglob("*.lnk")), [])
        self.unmount(stick_a)
        self.unmount(scratch)
        w.wait_for(lambda ms: "INFO: Drive left: E:\\" in ms)
        stick_b = self.m.tmp / "media" / "STICK B"
        self.mount(clean, stick_b)
        w.wait_count("INFO: Drive done: E:\\", 2)
        code, messages, screen = w.stop(b"\x1b")
        self.assertEqual(code, 0, "\n".join(messages))
        named = [x for x in messages if " is the folder " in x]
        self.assertEqual(named, ["INFO: E:\\ is the folder %s (hot-pluggable, found mounted: %s, fuseblk)"
                                 % (stick, device) for stick, device in ((stick_a, infected), (stick_b, clean))])
        done = [x for x in messages if x.startswith("INFO: Drive done: ")]
        self.assertEqual(done, ["INFO: Drive done: E:\\ (disinfected: 1 item restored, 1 shortcut and 1 script "
                                "removed)", "INFO: Drive done: E:\\ (not infected)"])
        self.assertFalse([x for x in messages if "scratch" in x], messages)
        self.assertIn("Watch ended: 2 drives swept, 1 cleaned, 1 not infected, 0 pulled, 0 left infected", "\n".join(messages))

    def test_a_station_that_never_had_a_stick_cleaned_none(self):
        w = self.watching()
        code, messages, _ = w.stop(b"q")
        self.assertEqual(code, 1, "\n".join(messages))
        self.assertIn("ERROR: No stick was mounted while the watch ran: nothing was cleaned.", messages)
        summary = [x for x in messages if x.startswith("INFO: Summary: ")]
        self.assertTrue(summary and "verdict=no_drive exit=1 " in summary[0], messages)


if __name__ == "__main__":
    unittest.main()
