"""Crash states of the application disk: the disk as a power cut could leave
it, rebuilt from the write log of a session (writelog.py) and the disk image
the session started from.

A flush puts every write issued before it on the disk; the writes issued
after the last flush may each be there or not, in any order, and a write of
several sectors may be there in part. For every stretch between two flushes
the plan holds: the state at the flush, every prefix of the stretch's writes,
each multi-sector write torn at a sector boundary after the writes before
it, and a seeded sample of subsets of the stretch applied in a random order.
The plan is a function of the log and the seed alone, so a seed and a state's
index rebuild that state exactly.

Each state is checked: the file system's journal replayed (e2fsck -E
journal_only), then e2fsck -n -f (a file system that needs more than the
replay is a finding), then e2fsck -p -f (its status recorded), then the
scenario's own check of the named files, read with debugfs. States whose
disks are alike are checked once; a file system without a journal is checked
where it stands, on a worker's image, and copied only when it needs repair."""
import hashlib
import random
import shutil
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

from .writelog import WriteLog


@dataclass
class State:
    index: int
    kind: str        # flush, prefix, torn, subset
    point: int       # the power went after log entries 0 .. point - 1 had been issued
    durable: int     # every write before this log entry is on the disk
    extra: list = field(default_factory=list)   # (write, first sector, sectors) applied in this order

    def describe(self) -> str:
        parts = [f"#{w.index}" + (f"[{first}:{first + count}]" if (first, count) != (0, w.sectors) else "")
                 for w, first, count in self.extra]
        return f"{self.kind}: writes before entry {self.durable}" + (f" + {' '.join(parts)}" if parts else "")


def plan(log: WriteLog, seed: int, samples: int = 4) -> list:
    rng = random.Random(seed)
    states = []

    def add(kind, point, durable, extra=()):
        states.append(State(len(states), kind, point, durable, list(extra)))

    ends = [e.index for e in log.entries if e.is_flush] + [len(log.entries)]
    start = 0
    for end in ends:
        stretch = [w for w in log.writes if start <= w.index < end]
        whole = [(w, 0, w.sectors) for w in stretch]
        for j in range(1, len(stretch)):
            add("prefix", stretch[j - 1].index + 1, start, whole[:j])
        for j, w in enumerate(stretch):
            if w.sectors > 1:
                add("torn", w.index + 1, start, whole[:j] + [(w, 0, rng.randint(1, w.sectors - 1))])
        if len(stretch) >= 2:
            for _ in range(samples):
                chosen = rng.sample(range(len(stretch)), rng.randint(1, len(stretch)))
                add("subset", end, start, [whole[i] for i in chosen])
        if end < len(log.entries) and (stretch or end == ends[0]):
            add("flush", end + 1, end + 1)
        elif end == len(log.entries) and stretch:
            add("prefix", end, start, whole)
        start = end + 1
    return states


class Images:
    """Builds state images from the base image, keeping the durable part
    up to date so each state costs one copy and its own few writes."""

    def __init__(self, log: WriteLog, base: Path, work: Path):
        self.log = log
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.durable_image = self.work / "durable.img"
        shutil.copyfile(base, self.durable_image)
        self.durable_upto = 0

    def _apply(self, image, writes) -> None:
        with open(image, "r+b") as disk:
            for w, first, count in writes:
                disk.seek(self.log.byte_of(w) + first * self.log.sector_size)
                disk.write(self.log.data(w, first, count))

    def build(self, state: State, target: Path) -> Path:
        if state.durable < self.durable_upto:
            raise RuntimeError("states must be built in the plan's order")
        self._apply(self.durable_image, [(w, 0, w.sectors) for w in self.log.writes
                                         if self.durable_upto <= w.index < state.durable])
        self.durable_upto = state.durable
        shutil.copyfile(self.durable_image, target)
        self._apply(target, state.extra)
        return target


def check_file_system(image: Path) -> dict:
    """Replays the journal, then checks; leaves the image as e2fsck -p made it."""
    replay = subprocess.run(["e2fsck", "-p", "-E", "journal_only", str(image)], capture_output=True, text=True)
    strict = subprocess.run(["e2fsck", "-n", "-f", str(image)], capture_output=True, text=True)
    preen = subprocess.run(["e2fsck", "-p", "-f", str(image)], capture_output=True, text=True)
    result = {"replay": replay.returncode, "after_replay": strict.returncode, "preen": preen.returncode}
    if strict.returncode != 0:
        result["problems"] = [line for line in strict.stdout.splitlines()
                              if line and not line.startswith(("Pass ", "e2fsck ", image.name + ":"))][:8]
    return result


def select(states: list, limit: int, seed: int) -> list:
    """All states, or a seeded sample of limit of them, in the plan's order."""
    if not limit or limit >= len(states):
        return states
    return sorted(random.Random(seed + 1).sample(states, limit), key=lambda s: s.index)


def has_journal(image: Path) -> bool:
    """Whether the ext2/3/4 file system on image has a journal (the super
    block's compatible feature has_journal)."""
    with open(image, "rb") as disk:
        disk.seek(1024 + 0x5C)
        return bool(int.from_bytes(disk.read(4), "little") & 0x4)


class Timings:
    """Seconds spent per step, summed over the states and the workers."""
    STEPS = ("rebuild", "replay", "check", "read")

    def __init__(self):
        self.lock = threading.Lock()
        self.seconds = dict.fromkeys(self.STEPS, 0.0)

    def add(self, step: str, since: float) -> float:
        now = time.perf_counter()
        with self.lock:
            self.seconds[step] += now - since
        return now


class Worker:
    """One core's share of the states, in the plan's order, on an image of
    its own: the durable part brought up to date as the states go on, each
    state's own writes applied and then undone, so a state costs its writes
    and not a copy of the disk. A file system without a journal is checked
    read-only (e2fsck -n); one that needs repair is repaired in place with an
    undo file, undone after the check. One with a journal is replayed and
    checked on a copy."""

    def __init__(self, log: WriteLog, base: Path, work: Path, timings: Timings):
        self.log = log
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.image = self.work / "state.img"
        shutil.copyfile(base, self.image)
        self.journal = has_journal(self.image)
        self.durable_upto = 0
        self.timings = timings

    def _write(self, disk, writes) -> list:
        """Applies (write, first, count) in order; returns what they covered, to undo."""
        saved = []
        for w, first, count in writes:
            at = self.log.byte_of(w) + first * self.log.sector_size
            disk.seek(at)
            saved.append((at, disk.read(count * self.log.sector_size)))
            disk.seek(at)
            disk.write(self.log.data(w, first, count))
        return saved

    def check(self, state: State, check) -> tuple:
        """(file system figures, the scenario's verdict) of state."""
        if state.durable < self.durable_upto:
            raise RuntimeError("a worker's states must come in the plan's order")
        started = time.perf_counter()
        with open(self.image, "r+b") as disk:
            self._write(disk, [(w, 0, w.sectors) for w in self.log.writes
                               if self.durable_upto <= w.index < state.durable])
            self.durable_upto = state.durable
            saved = self._write(disk, state.extra)
        started = self.timings.add("rebuild", started)
        try:
            return self._check(state, check, started)
        finally:
            with open(self.image, "r+b") as disk:
                for at, data in reversed(saved):
                    disk.seek(at)
                    disk.write(data)

    def _check(self, state: State, check, started: float) -> tuple:
        if not self.journal:
            strict = subprocess.run(["e2fsck", "-n", "-f", str(self.image)], capture_output=True, text=True)
            fs = {"replay": 0, "after_replay": strict.returncode, "preen": 0}
            if strict.returncode == 0:
                started = self.timings.add("check", started)
                verdict = check(self.image, state)
                self.timings.add("read", started)
                return fs, verdict
            return self._repaired_in_place(state, check, started, fs, strict.stdout)
        repaired = self.work / "repaired.img"
        shutil.copyfile(self.image, repaired)
        started = self.timings.add("rebuild", started)
        fs = check_file_system(repaired)
        started = self.timings.add("check", started)
        verdict = check(repaired, state)
        self.timings.add("read", started)
        return fs, verdict


    def _repaired_in_place(self, state: State, check, started: float, fs: dict, strict: str) -> tuple:
        """e2fsck -p on the worker's image with an undo file, the check, then
        e2undo: what the repair changed is put back, as small as the repair."""
        undo = self.work / "repair.e2undo"
        undo.unlink(missing_ok=True)
        preen = subprocess.run(["e2fsck", "-p", "-f", "-z", str(undo), str(self.image)], capture_output=True, text=True)
        fs["preen"] = preen.returncode
        fs["problems"] = [line for line in strict.splitlines()
                          if line and not line.startswith(("Pass ", "e2fsck ", self.image.name + ":"))][:8]
        started = self.timings.add("check", started)
        try:
            verdict = check(self.image, state)
            self.timings.add("read", started)
        finally:
            if undo.exists():
                restored = subprocess.run(["e2undo", str(undo), str(self.image)], capture_output=True, text=True)
                if restored.returncode != 0:
                    raise RuntimeError(f"e2undo could not put back e2fsck's repair: {restored.stderr.strip()}")
        return fs, verdict


def image_key(log: WriteLog, state: State) -> tuple:
    """What a state's disk is: its durable point and the sectors its own
    writes leave (their data hashed); two states alike are one disk."""
    sectors = {}
    for w, first, count in state.extra:
        data = log.data(w, first, count)
        for i in range(count):
            sectors[w.sector + first + i] = data[i * log.sector_size:(i + 1) * log.sector_size]
    return state.durable, hashlib.sha256(b"".join(n.to_bytes(8, "little") + d
                                                  for n, d in sorted(sectors.items()))).hexdigest()


def run(log: WriteLog, base: Path, work: Path, seed: int, check, samples: int = 4, limit: int = 0,
        progress=None, keep=None, workers: int = 1, alike=None) -> dict:
    """Checks the states of the plan (or a sample); check(image, state) gives
    the scenario's verdict: a dict with a list "findings" and any figures,
    reading the image and never writing it.
    keep: the states that matter (a test of State), the others left out.
    workers: states checked at once (check must then be safe to call from
    several threads). alike(state): what else than its disk the verdict of a
    state depends on (default its point); states alike in both are checked once."""
    states = plan(log, seed, samples)
    kept = [s for s in states if keep(s)] if keep else states
    chosen = select(kept, limit, seed)
    alike = alike or (lambda state: state.point)
    unique = {}
    for state in chosen:
        unique.setdefault((image_key(log, state), alike(state)), state)
    order = list(unique.values())
    timings, done, lock = Timings(), [0], threading.Lock()
    started = time.perf_counter()

    def share(part: list, number: int) -> dict:
        worker = Worker(log, base, Path(work) / f"worker-{number}", timings)
        checked = {}
        for state in part:
            checked[state.index] = worker.check(state, check)
            with lock:
                done[0] += 1
                if progress:
                    progress(done[0], len(order))
        return checked

    workers = max(1, min(workers, len(order)))
    size = -(-len(order) // workers) if order else 1
    parts = [order[i:i + size] for i in range(0, len(order), size)]
    checked = {}
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for part in pool.map(share, parts, range(len(parts))):
            checked.update(part)
    results = []
    for state in chosen:
        fs, verdict = checked[unique[(image_key(log, state), alike(state))].index]
        verdict = dict(verdict)
        findings = list(verdict.pop("findings", []))
        if fs["after_replay"] != 0:
            findings.insert(0, f"the file system needs more than its journal replayed (e2fsck -n: "
                               f"{fs['after_replay']}, -p: {fs['preen']})")
        results.append({"index": state.index, "kind": state.kind, "point": state.point,
                        "state": state.describe(), "fsck": fs, "findings": findings, **verdict})
    return {"seed": seed, "states_planned": len(states), "states_kept": len(kept),
            "states_checked": len(results), "disks_checked": len(order), "log": log.figures(),
            "seconds": time.perf_counter() - started, "timings": timings.seconds, "results": results}
