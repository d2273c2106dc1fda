#!/usr/bin/env python3
"""The rehearsal following a whole board, as on the virtual hub: the exit
status and the stick mounts come from the board's console, the sticks are
pulled when the keypads ask, and the hub's files are read under a folder.
The board here is a shell script printing what a board's console would, with
its hub files and stick in folders of its own.

    rehearsal_test.py SOURCE_DIR     (exit 0 passed, 1 failed)"""
import io
import json
import re
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SOURCE / "tools" / "hub"), str(SOURCE / "tools" / "vhub")]

from qorhub.changes import snapshot, snapshot_of_tar  # noqa: E402
from qorhub.rehearsal import Rehearsal  # noqa: E402
from qorhub.sandbox import PtyChild  # noqa: E402
from qorhub.virtual import BOOT_COMPLETE, STATUS_LINE  # noqa: E402

PROCESSED = "echo 'Processing USB device on /dev/scsi/host0/bus0/target0/lun0/part1'\n"
ENDED = "echo 'rcS: /etc/rc.d/S50qor-startup start: exit status 0'\necho 'rcS: boot complete'\n"
REMOVAL = json.dumps({"t_ms": 100, "event": "state", "what": "keypad", "keypad": 1, "text": "REMOVE USB"})


class ScriptedBoard:
    """A board whose console is a shell script's output."""
    whole_board = True
    mounts_from_console = True
    speed_up = 1
    stand_ins = None
    unchecked = []
    watched = ["/mnt/app", "/var"]
    unread = ()

    def __init__(self, folder: Path, console: str, with_stick: bool):
        self.folder = folder
        self.hub = folder / "hub"
        for sub in ("mnt/app", "var", "tmp"):
            (self.hub / sub).mkdir(parents=True)
        (self.hub / "var" / "auth_usb.log").write_bytes(b"")
        self.stick = folder / "stick"
        self.stick.mkdir()
        self.hub_root = str(self.hub)
        self.stick_folders = [str(self.stick)] if with_stick else []
        self.sim_record = folder / "sim.jsonl"
        self.sim_record.write_text("")
        variables = f"HUB='{self.hub}' STICK='{self.stick}' WORK='{folder}'\n"
        (folder / "board.sh").write_text("set -e\n" + variables + console)
        self.exit_status = None
        self.complete = False

    def start(self):
        self.child = PtyChild(["/bin/sh", str(self.folder / "board.sh")])

    def console_lines(self, timeout):
        lines = self.child.read_lines(timeout) + (self.child.rest() if self.child.process.poll() is not None else [])
        for line in lines:
            match = STATUS_LINE.match(line)
            if match and self.exit_status is None:
                self.exit_status = int(match.group(1))
            self.complete = self.complete or bool(BOOT_COMPLETE.match(line))
        return lines

    def ended(self):
        return self.complete or self.child.process.poll() is not None

    def pull_sticks(self):
        (self.folder / "pulled").touch()

    def kill(self):
        self.child.kill()

    def finish(self):
        self.child.kill()
        self.child.process.wait()

    def faults(self):
        return []

    def hub_snapshot(self, names):
        return snapshot(names)


def rehearse(console: str, with_stick: bool, package: bool = False, time_limit: float = 30):
    with tempfile.TemporaryDirectory(prefix="rehearsal-test-") as folder:
        board = ScriptedBoard(Path(folder), console, with_stick)
        out = io.StringIO()
        names = {board.stick_folders[0]: "stick/"} if with_stick else {}
        status = Rehearsal(board, out, package, time_limit, names).run()
        return status, out.getvalue(), board


class TheVerdictComesFromTheConsoleAndTheFiles(unittest.TestCase):
    CASES = [
        ("no stick", False, ENDED, 0, "boot completed: no stick, no update"),
        ("status from the console", False,
         "echo 'rcS: /etc/rc.d/S50qor-startup start: exit status 1'\nexit 0\n", 1,
         "boot failed: qor-startup exited with status 1"),
        ("board stopped first", False, "echo 'Looking for USB Drives...'\nexit 0\n", 1,
         "boot failed: the hub stopped before qor-startup ended (last: console Looking for USB Drives...)"),
        ("mount failed on the board", True,
         PROCESSED + "echo 'mount: mounting /dev/scsi/host0/bus0/target0/lun0/part1 on /mnt/cf failed: "
                     "Invalid argument'\n" + ENDED, 1, "the stick could not be mounted"),
        ("never mounted", True, ENDED, 1, "the stick was not processed (never mounted)"),
        ("stick processed", True, PROCESSED + 'echo archive >"$STICK/HXlogs.tar.gz"\n' + ENDED, 0,
         "stick processed, archive HXlogs.tar.gz written"),
        ("an earlier archive rewritten", True,
         'echo old >"$STICK/HXlogs.tar.gz"\nsleep 0.3\n' + PROCESSED + 'echo new >"$STICK/HXlogs.tar.gz"\n' + ENDED,
         0, "stick processed, archive HXlogs.tar.gz written"),
        ("script failed", True,
         PROCESSED + "echo 'ERROR: script failed: #10, detail #5 (thrown from UsbDrive.cpp:10)'\n" + ENDED, 1,
         "script exited with status 5"),
        ("installer failed", False,
         "echo 'ERROR: script failed: #10, detail #2 (thrown from UsbDrive.cpp:10)'\n"
         "echo 'rcS: /etc/rc.d/S50qor-startup start: exit status 1'\necho 'rcS: boot complete'\n", 1,
         "boot failed: qor-startup exited with status 1 (error #10, detail 2)"),
        ("stick refused by a keyed hub", True,
         PROCESSED + "echo 'REFUSED: /mnt/cf/authorizer.sh: unknown key CB1C273B5F33FEDD'\n" + ENDED, 1,
         'stick refused: unknown key CB1C273B5F33FEDD (console "REFUSED: /mnt/cf/authorizer.sh: unknown key '
         'CB1C273B5F33FEDD"); nothing ran, the hub\'s logs stayed on the hub'),
        ("timed out", False, "echo 'Looking for USB Drives...'\nsleep 30\n", 1,
         "boot failed: qor-startup had not ended after 2 s (last: console Looking for USB Drives...)"),
    ]

    def test_cases(self):
        for name, stick, console, status, verdict in self.CASES:
            with self.subTest(name):
                got, out, _ = rehearse(console, stick, time_limit=2 if name == "timed out" else 30)
                self.assertEqual(got, status, out)
                self.assertIn(f"verdict: {verdict}\n", out)

    def test_an_earlier_archive_shows_as_rewritten(self):
        # The stick already holds the archive when the boot begins, as on its second hub.
        console = PROCESSED + 'echo new >"$STICK/HXlogs.tar.gz"\n' + ENDED
        with tempfile.TemporaryDirectory(prefix="rehearsal-test-") as folder:
            board = ScriptedBoard(Path(folder), console, True)
            (board.stick / "HXlogs.tar.gz").write_text("from the first hub\n")
            out = io.StringIO()
            status = Rehearsal(board, out, False, 30, {board.stick_folders[0]: "stick"}).run()
        self.assertEqual(status, 0, out.getvalue())
        self.assertIn("  ~ stick/HXlogs.tar.gz (4 bytes)\n", out.getvalue())


class TheHubsFiles(unittest.TestCase):
    def test_shown_by_their_paths_on_the_hub(self):
        status, out, board = rehearse('echo refused >"$HUB/var/auth_usb.log"\n'
                                      'echo failed >"$HUB/tmp/update-err.txt"\n' + ENDED, False)
        self.assertIn("\n  ~ /var/auth_usb.log (8 bytes)\n", out)
        self.assertIn("installer's errors /tmp/update-err.txt:\n  | failed\n", out)
        self.assertNotIn(str(board.hub), out, "a host path shown for the hub's")

    def test_a_boards_tar_stream_reads_as_its_unpacked_tree(self):
        """The board's own folders come back as a tar stream that the board's
        root wrote: read in memory, it must show what the unpacked tree would,
        and nothing that names a place outside the folders asked for."""
        with tempfile.TemporaryDirectory(prefix="rehearsal-test-") as folder:
            tree = Path(folder) / "tree"
            (tree / "etc" / "sub").mkdir(parents=True)
            (tree / "etc" / "passwd").write_text("root:x:0:0\n")
            (tree / "etc" / "passwd").chmod(0o600)
            (tree / "etc" / "sub" / "second-name").hardlink_to(tree / "etc" / "passwd")
            (tree / "etc" / "link").symlink_to("/bin/busybox")
            stream = io.BytesIO()
            with tarfile.open(fileobj=stream, mode="w") as tar:
                tar.add(tree / "etc", arcname="etc")
                outside = tarfile.TarInfo("etc/../../escaped")
                tar.addfile(outside, io.BytesIO())
            stream.seek(0)
            with tarfile.open(fileobj=stream) as tar:
                read = snapshot_of_tar(tar, "/hub", ["/etc"])
            unpacked = {path.replace(str(tree), "/hub"): entry for path, entry in snapshot([str(tree / "etc")]).items()}
        self.assertEqual(read, unpacked)
        self.assertEqual(sorted(read), ["/hub/etc/link", "/hub/etc/passwd", "/hub/etc/sub", "/hub/etc/sub/second-name"])


class TheSticks(unittest.TestCase):
    def test_pulled_when_the_keypads_ask(self):
        console = (PROCESSED + f"echo '{REMOVAL}' >>\"$WORK/sim.jsonl\"\necho 'waiting for removal'\n"
                   'while [ ! -e "$WORK/pulled" ]; do sleep 0.1; done\n'
                   "echo 'QOR startup task is complete.'\n" + ENDED)
        status, out, _ = rehearse(console, True)
        self.assertEqual(status, 1, "no archive: " + out)
        shown = [out.find(marker) for marker in ('keypad    "REMOVE USB"', "stick     pulled out, as the keypads ask",
                                                 "QOR startup task is complete.")]
        self.assertNotIn(-1, shown, out)
        self.assertEqual(shown, sorted(shown), out)
        self.assertTrue(re.search(r"^ +0\.00  board +power on$", out, re.M), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
