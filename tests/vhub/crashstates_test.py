#!/usr/bin/env python3
"""The crash-state planner and image builder of qor-vhub against a small
write log in the dm-log-writes format made here: which states the plan holds,
that a seed and an index rebuild the same image, and that the images hold
what each state says. No board is booted."""
import io
import random
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parents[2] / "tools" / name) for name in ("vhub", "hub")]

from qorhub import powercuts  # noqa: E402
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


def version_check(image: Path, state) -> dict:
    """What a state's disk holds at /client/VERSION (None: no such file)."""
    from qorvhub import appdisk
    data = appdisk.read_file(image, "client/VERSION") if appdisk.exists(image, "client/VERSION") else None
    return {"findings": [], "version": data}


class FastCheckTest(unittest.TestCase):
    """The crash states of a real ext2 disk whose writes are the blocks an
    update changed (a flush half way): every state checked on the workers'
    images (writes applied and undone, identical disks once) reads as the
    same state rebuilt on a whole copy of the disk and checked there."""

    def setUp(self):
        from qorvhub import appdisk
        self.folder = Path(tempfile.mkdtemp(prefix="crashstates-fast-"))
        lay(self.folder / "app", {"client/VERSION": b"4.1\n", "client/NOTES": b"old notes\n" * 300})
        self.base = self.folder / "base.img"
        appdisk.make_disk(self.base, self.folder / "app", size_mib=4)
        after = self.folder / "after.img"
        after.write_bytes(self.base.read_bytes())
        (self.folder / "VERSION").write_bytes(b"4.2\n")
        (self.folder / "NOTES").write_bytes(b"the new version's notes\n" * 300)
        subprocess.run(["debugfs", "-w", "-f", "-", str(after)], check=True, capture_output=True,
                       input=f"rm /client/VERSION\nwrite {self.folder}/VERSION /client/VERSION\n"
                             f"rm /client/NOTES\nwrite {self.folder}/NOTES /client/NOTES\n"
                             f"write {self.folder}/VERSION /client/BUILD\n".encode())
        old, new = self.base.read_bytes(), after.read_bytes()
        sector = lambda data, n: data[n * SECTOR:(n + 1) * SECTOR]  # noqa: E731
        requests = [("write", n, sector(new, n)) for n in range(len(old) // SECTOR) if sector(old, n) != sector(new, n)]
        # Neighbouring sectors as writes of a block (two sectors), as the file system issues them.
        merged = []
        for request in requests:
            last = merged[-1] if merged else None
            if last and last[1] + len(last[2]) // SECTOR == request[1] and len(last[2]) < 2 * SECTOR:
                merged[-1] = ("write", merged[-1][1], merged[-1][2] + request[2])
            else:
                merged.append(request)
        make_log(self.folder / "log", merged[:len(merged) // 2] + [("flush",)] + merged[len(merged) // 2:])
        self.log = writelog.WriteLog(self.folder / "log", len(old))

    def tearDown(self):
        import shutil
        self.log.close()
        shutil.rmtree(self.folder)

    def test_workers_agree_with_a_whole_copy_per_state(self):
        report = crashstates.run(self.log, self.base, self.folder / "fast", 3, version_check, samples=6, workers=2)
        states = crashstates.plan(self.log, 3, 6)
        self.assertEqual(report["states_checked"], len(states))
        self.assertLess(report["disks_checked"], len(states), "no two states alike: the plan repeats a prefix")
        self.assertEqual({r["version"] for r in report["results"]} - {None, b"\0" * 4}, {b"4.1\n", b"4.2\n"})
        for state, result in zip(states, report["results"]):
            with self.subTest(state=state.index):
                images = crashstates.Images(self.log, self.base, self.folder / "slow")
                image = images.build(state, self.folder / "slow.img")
                fs = crashstates.check_file_system(image)
                # e2fsck -p runs only where -n finds more than summary counts to mend.
                self.assertEqual(result["fsck"]["after_replay"], fs["after_replay"])
                if fs["after_replay"]:
                    self.assertEqual(result["fsck"]["preen"], fs["preen"])
                self.assertEqual(result["version"], version_check(image, state)["version"])
        # The workers' images are the base again with the durable writes on them, nothing of a state left.
        self.assertTrue(all(path.stat().st_size == self.base.stat().st_size
                            for path in (self.folder / "fast").rglob("state.img")))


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


def lay(folder: Path, files: dict) -> Path:
    """files: name: bytes, or name: "->target" for a link."""
    for name, data in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, str):
            path.symlink_to(data[2:])
        else:
            path.write_bytes(data)
    return folder


OLD_APP = {"client": "->client-4.1", "client-4.1/VERSION": b"4.1", "client-4.1/config": b"c",
           "etc/hub.conf": b"a", "update.tar.gz": b"package", "tmp/authorizer.sh": b"#!"}


class AppJudgementTest(unittest.TestCase):
    """/mnt/app as the power cuts read it: every file the installer changes,
    through the links the hub follows, judged per folder in each state."""

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="powercuts-test-"))

    def tearDown(self):
        import shutil
        shutil.rmtree(self.folder)

    def view(self, name: str, files: dict, hidden=frozenset()) -> powercuts.AppView:
        return powercuts.AppView(lay(self.folder / name, files), hidden)

    def test_the_view_follows_links_and_leaves_out_the_hubs_own_files(self):
        view = self.view("app", {**OLD_APP, "out": "->/etc/passwd", "dangling": "->nowhere",
                                 "up": "->../x", "self": "->."})
        self.assertEqual(view.files, {"client/VERSION": b"4.1", "client/config": b"c", "etc/hub.conf": b"a",
                                      "out": b"link to /etc/passwd", "dangling": b"link to nowhere",
                                      "up": b"link to ../x", "self": b"link to ."})
        self.assertEqual(view.link_targets, {"client-4.1"})

    def changes(self, after: dict) -> tuple:
        """The changes from OLD_APP to after, as the power cuts find them."""
        runs = len(list(self.folder.iterdir()))
        folders = [lay(self.folder / f"{name}-{runs}", files) for name, files in (("before", OLD_APP),
                                                                               ("after", after))]
        hidden = frozenset(powercuts.AppView(folders[0]).link_targets | powercuts.AppView(folders[1]).link_targets)
        before, after = (powercuts.AppView(folder, hidden).files for folder in folders)
        return powercuts.Changes(before, after), hidden

    def test_each_state_is_judged_per_folder_the_installer_changes(self):
        switched = {**OLD_APP, "client": "->client-4.2", "client-4.2/VERSION": b"4.2", "client-4.2/config": b"c"}
        del switched["update.tar.gz"]
        changes, hidden = self.changes(switched)
        self.assertEqual(changes.folders, ["client"])
        self.assertEqual(hidden, {"client-4.1", "client-4.2"})
        cases = [  # the state's files, the verdict of each folder shown
            ({"client/VERSION": b"4.1", "client/config": b"c", "etc/hub.conf": b"a"}, {"client": "old"}),
            ({"client/VERSION": b"4.2", "client/config": b"c", "etc/hub.conf": b"a"}, {"client": "new"}),
            ({"client/VERSION": b"4.2", "etc/hub.conf": b"a"}, {"client": "mix"}),
            ({"client/VERSION": b"\0\0", "client/config": b"c", "etc/hub.conf": b"a"}, {"client": "mix"}),
            ({"etc/hub.conf": b"a"}, {"client": "gone"}),
            ({"client/VERSION": b"4.1", "client/config": b"c", "etc/hub.conf": b""},
             {"client": "old", "etc": "damaged"}),
        ]
        for files, verdicts in cases:
            with self.subTest(files=files):
                judged = changes.judge(files)
                self.assertEqual({folder: verdict for folder, (verdict, _) in judged.items()}, verdicts)

    def test_an_installer_that_changes_nothing_or_other_folders(self):
        changes, _ = self.changes({k: v for k, v in OLD_APP.items() if k != "update.tar.gz"})
        self.assertEqual((changes.changed, changes.folders), ([], []))
        self.assertEqual(changes.judge(changes.before), {})
        changes, _ = self.changes({**OLD_APP, "etc/hub.conf": b"b", "etc/new.conf": b"n"})
        self.assertEqual((changes.changed, changes.folders), (["etc/hub.conf", "etc/new.conf"], ["etc"]))
        judged = changes.judge({**changes.before, "etc/new.conf": b"n"})
        self.assertEqual(judged, {"etc": ("mix", {"hub.conf": "old", "new.conf": "new"})})
        self.assertEqual(powercuts.describe_app(judged), "etc mix: hub.conf old, new.conf new")

    def test_a_state_is_read_from_its_disk(self):
        from qorvhub import appdisk
        switched = {**OLD_APP, "client": "->client-4.2", "client-4.2/VERSION": b"4.2", "client-4.2/config": b"c"}
        changes, hidden = self.changes(switched)
        cases = [  # the disk, the verdicts, the package left whole
            (OLD_APP, {"client": "old"}, True),
            ({**switched, "update.tar.gz": b"pack"}, {"client": "new"}, False),
            ({**OLD_APP, "client": "->client-4.2", "client-4.2/VERSION": b"4.2"}, {"client": "mix"}, True),
        ]
        for number, (files, verdicts, whole) in enumerate(cases):
            with self.subTest(files=files):
                image = self.folder / f"state-{number}.img"
                appdisk.make_disk(image, lay(self.folder / f"state-{number}", files), size_mib=4)
                check = powercuts.AppCheck(changes, hidden, 10, b"package", self.folder / "check")
                verdict = check(image, crashstates.State(0, "prefix", 11, 11))
                self.assertEqual({folder: kind for folder, (kind, _) in verdict["app"].items()}, verdicts)
                self.assertEqual((verdict["package"], verdict["package_whole"]), (True, whole))
                self.assertEqual(bool(verdict["findings"]), whole)
                self.assertEqual(list((self.folder / "check").iterdir()), [])

    def test_states_are_grouped_by_what_they_leave(self):
        def result(index, verdict, files, package=False):
            return {"index": index, "app": {"client": (verdict, files)}, "package": package,
                    "findings": [], "fsck": {"after_replay": 0}}
        results = [result(1, "old", {"V": "old"}), result(2, "mix", {"V": "damaged"}), result(3, "old", {"V": "old"}),
                   result(4, "old", {"V": "old"}, package=True), result(5, "mix", {"V": "damaged"}),
                   result(6, "new", {"V": "new"})]
        outcomes = powercuts.Outcomes(results)
        self.assertEqual([(g["first"]["index"], g["count"]) for g in outcomes.groups],
                         [(1, 2), (2, 2), (4, 1), (6, 1)])
        self.assertEqual([outcomes.number(r) for r in results], [1, 2, 1, 3, 2, 4])
        self.assertEqual(outcomes.first_with("client", "mix")["index"], 2)
        self.assertIsNone(outcomes.first_with("client", "gone"))


if __name__ == "__main__":
    unittest.main()
