#!/usr/bin/env python3
"""The crash-state planner and image builder of qor-vhub against a small
write log in the dm-log-writes format made here: which states the plan holds,
that a seed and an index rebuild the same image, and that the images hold
what each state says. No board is booted."""
import io
import random
import struct
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "vhub"))

from qorvhub import crashscenarios, crashstates, writelog  # noqa: E402

SECTOR = 512
FS_BYTES = 64 * SECTOR


def make_log(path: Path, requests: list) -> None:
    """requests: ("write", sector, bytes) or ("flush",)."""
    body = b""
    for request in requests:
        if request[0] == "flush":
            entry, data = struct.pack("<QQQQ", 0, 0, writelog.FLUSH, 0), b""
        else:
            _, sector, data = request
            entry = struct.pack("<QQQQ", sector, len(data) // SECTOR, 0, 0)
        body += entry.ljust(SECTOR, b"\0") + data
    head = struct.pack("<QQQI", writelog.MAGIC, 1, len(requests), SECTOR).ljust(SECTOR, b"\0")
    path.write_bytes(head + body)


def fill(byte: int, sectors: int = 1) -> bytes:
    return bytes([byte]) * (SECTOR * sectors)


class CrashStatesTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="crashstates-test-"))
        self.base = self.folder / "base.img"
        self.base.write_bytes(bytes(FS_BYTES + 8 * SECTOR))
        # Entry: 0 write A (2 sectors) | 1 flush | 2 write B | 3 write C | 4 marker | 5 write D (3 sectors)
        make_log(self.folder / "log", [("write", 0, fill(0xA, 2)), ("flush",), ("write", 4, fill(0xB)),
                                       ("write", 5, fill(0xC)),
                                       ("write", FS_BYTES // SECTOR, b"vhub-mark r1\n".ljust(SECTOR, b"\0")),
                                       ("write", 4, fill(0xD, 3))])
        self.log = writelog.WriteLog(self.folder / "log", FS_BYTES)

    def tearDown(self):
        self.log.close()
        for path in sorted(self.folder.rglob("*"), reverse=True):
            path.rmdir() if path.is_dir() else path.unlink()
        self.folder.rmdir()

    def image(self, state) -> bytes:
        images = crashstates.Images(self.log, self.base, self.folder / f"work-{state.index}")
        return images.build(state, self.folder / f"state-{state.index}.img").read_bytes()

    def test_the_log_is_read_with_its_markers(self):
        self.assertEqual(self.log.figures(), {"entries": 6, "writes": 4, "flushes": 1, "fua_writes": 0,
                                              "discards": 0, "markers": 1})
        self.assertEqual(self.log.markers, [(4, "r1")])
        self.assertEqual(self.log.data(self.log.writes[3], 1, 1), fill(0xD))

    def test_the_plan_holds_flushes_prefixes_torn_writes_and_subsets(self):
        states = crashstates.plan(self.log, seed=7, samples=3)
        kinds = [s.kind for s in states]
        self.assertEqual(kinds.count("flush"), 1)
        # Before the flush: A torn; after it: prefixes B, B C, B C D (the last, all issued), C and D... torn.
        self.assertEqual(kinds.count("prefix"), 3)
        self.assertEqual(kinds.count("torn"), 2)
        self.assertEqual(kinds.count("subset"), 3)
        flush = next(s for s in states if s.kind == "flush")
        self.assertEqual((flush.durable, flush.extra), (2, []))
        for state in states:
            self.assertEqual([s.index for s in states].index(state.index), state.index)
            if state.kind == "torn":
                write, first, count = state.extra[-1]
                self.assertTrue(0 < count < write.sectors)

    def test_a_seed_and_an_index_rebuild_the_same_state(self):
        for seed in (1, 2, 3):
            first = crashstates.plan(self.log, seed)
            again = crashstates.plan(self.log, seed)
            self.assertEqual([s.describe() for s in first], [s.describe() for s in again])
            index = random.Random(seed).randrange(len(first))
            self.assertEqual(self.image(first[index]), self.image(again[index]))

    def test_images_hold_what_their_state_says(self):
        states = crashstates.plan(self.log, seed=5)
        cases = [
            ("flush", lambda s: s.kind == "flush", {0: 0xA, 1: 0xA, 4: 0, 5: 0}),
            ("B only", lambda s: s.kind == "prefix" and len(s.extra) == 1, {0: 0xA, 4: 0xB, 5: 0}),
            ("all issued", lambda s: s.kind == "prefix" and len(s.extra) == 3, {4: 0xD, 5: 0xD, 6: 0xD}),
            ("A torn", lambda s: s.kind == "torn" and s.durable == 0, {0: 0xA, 1: 0}),
        ]
        for name, wanted, sectors in cases:
            with self.subTest(name):
                image = self.image(next(s for s in states if wanted(s)))
                for sector, byte in sectors.items():
                    self.assertEqual(image[sector * SECTOR:(sector + 1) * SECTOR], bytes([byte]) * SECTOR, sector)

    def test_acknowledgement_points_follow_the_marker(self):
        states = crashstates.plan(self.log, seed=5)
        acked = {s.describe(): [label for index, label in self.log.markers if index < s.point] for s in states}
        self.assertEqual(acked[next(s for s in states if s.kind == "flush").describe()], [])
        last = next(s for s in states if s.kind == "prefix" and len(s.extra) == 3)
        self.assertEqual(acked[last.describe()], ["r1"])

    def test_a_log_that_is_not_one_is_refused(self):
        bad = self.folder / "bad"
        bad.write_bytes(bytes(SECTOR))
        with self.assertRaisesRegex(RuntimeError, "not a write log"):
            writelog.WriteLog(bad, FS_BYTES)
        cut = self.folder / "cut"
        cut.write_bytes((self.folder / "log").read_bytes()[:-SECTOR])
        with self.assertRaisesRegex(RuntimeError, "ends inside"):
            writelog.WriteLog(cut, FS_BYTES)


def targz(members: dict) -> bytes:
    """members: name: (bytes, mode), or name: None for a folder."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, member in members.items():
            info = tarfile.TarInfo(name)
            if member is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size, info.mode = len(member[0]), member[1]
                tar.addfile(info, io.BytesIO(member[0]))
    return buffer.getvalue()


class StartMarkerTest(unittest.TestCase):
    """The wrapper that marks an installer's start keeps the package as it was
    packed, whatever the form of its member names."""

    def test_the_installer_is_started_by_the_wrapper(self):
        installer = b"\x7fELF a program, not a script"
        for top in ("", "./"):
            with self.subTest(top=top):
                package = targz({f"{top}client": None, f"{top}client/VERSION": (b"4.2\n", 0o644),
                                 f"{top}authorizer.sh": (installer, 0o644)})
                with tarfile.open(fileobj=io.BytesIO(crashscenarios.with_start_marker(package, 16))) as tar:
                    members = {m.name: m for m in tar.getmembers()}
                    self.assertEqual(tar.extractfile(crashscenarios.UNDER_TEST).read(), installer)
                    self.assertEqual(members[crashscenarios.UNDER_TEST].mode, 0o644)
                    self.assertTrue(members[f"{top}client"].isdir())
                    self.assertEqual(tar.extractfile(f"{top}client/VERSION").read(), b"4.2\n")
                    wrapper = tar.extractfile("authorizer.sh").read().decode()
                self.assertEqual([name for name in members if name.lstrip("./") == "authorizer.sh"],
                                 ["authorizer.sh"])
                self.assertTrue(wrapper.startswith("#!/bin/sh\n"))
                # The marker lands past a 16 MiB file system, then the installer runs with its arguments.
                self.assertIn("vhub-mark %s", wrapper)
                self.assertIn(f"seek=$(({16 << 20 >> 12} + ", wrapper)
                self.assertTrue(wrapper.endswith(f'exec "$(dirname "$0")/{crashscenarios.UNDER_TEST}" "$@"\n'))

    def test_a_package_without_its_installer_at_the_top_is_refused(self):
        for members in ({"sub/authorizer.sh": (b"#!/bin/sh\n", 0o755)}, {"authorizer.sh": None}):
            with self.subTest(members=list(members)), self.assertRaises(RuntimeError):
                crashscenarios.with_start_marker(targz(members))


class ClientFileTest(unittest.TestCase):
    def test_each_file_against_the_old_and_new_version(self):
        cases = [(b"same", b"same", b"same", "unchanged"), (b"4.1", b"4.1", b"4.2", "old"),
                 (b"4.2", b"4.1", b"4.2", "new"), (None, b"4.1", b"4.2", "missing"),
                 (b"\0\0\0", b"4.1", b"4.2", "damaged"), (None, None, b"4.2", "old"),
                 (None, b"4.1", None, "new"), (b"", None, b"4.2", "damaged")]
        for data, old, new, kind in cases:
            with self.subTest(data=data, old=old, new=new):
                self.assertEqual(crashscenarios.judge_file(data, old, new), kind)


if __name__ == "__main__":
    unittest.main()
