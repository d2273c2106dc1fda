"""The scenarios whose crash states qor-vhub crash-states checks. Each boots
the board once with the application disk's writes recorded, then checks the
crash states of that log (crashstates.py):

  journal  a loop appends hub events with qorutil --log-hub-event; after each
           acknowledged append the board writes a marker, so every state
           knows which appends had been acknowledged before the power went:
           each of those must be in the journal, whole.
  update   a pending update package is installed at boot; a marker says
           where its installer started. After that point the package must be
           gone from the disk (else the next boot runs it again), and each
           state says whether the client's folder holds the old version, the
           new one or a mix. A few states after the installer's start are
           booted to watch the next boot."""
import argparse
import io
import json
import random
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
from pathlib import Path

from . import appdisk, crashstates
from .hub import prepare
from .writelog import WriteLog

FS_MIB = 16
MARKER_AREA_SECTORS = 2048
SIM_CONFIG = {"clock": {"time": "2025-06-01 10:20:30", "weekday": 7, "running": True}}
STARTUP_DONE = r"QOR startup task is complete\."
SAMPLES = Path(__file__).resolve().parents[3] / "samples"
OLD_CLIENT = {"VERSION": b"4.1\n", "RELEASE-NOTES.txt": b"Client application 4.1\n"}


def marker_command(label: str, slot: str = "0", fs_mib: int = FS_MIB) -> str:
    """A shell line for the board: writes the marker into a 4 KiB slot of the
    marker area (slot: shell arithmetic) straight to the disk (O_DIRECT, no
    flush, so the disk's own flushes stay as they were)."""
    first, slots = (fs_mib << 20) // 4096, MARKER_AREA_SECTORS * 512 // 4096
    return (f"printf 'vhub-mark %s\\n' \"{label}\" | dd of=/dev/vda bs=4096 "
            f"seek=$(({first} + ({slot}) % {slots})) conv=sync,notrunc oflag=direct 2>/dev/null")


def make_disk(image: Path, folder: Path, fs_type: str, fs_mib: int = FS_MIB) -> None:
    appdisk.make_disk(image, folder, size_mib=fs_mib, fs_type=fs_type)
    with open(image, "r+b") as disk:
        disk.truncate((fs_mib << 20) + MARKER_AREA_SECTORS * 512)


def record(work: Path, build: Path, folder: Path, fs_type: str, until: str, timeout: float,
           tools: Path = None, fs_mib: int = FS_MIB, sim_config: dict = None, sticks: list = ()) -> tuple:
    """Boots the board on a disk made from folder, recording its writes until a
    console line matches until; returns (base image, write log, console text).
    sticks: stick images plugged at power-on, pulled when the keypads ask."""
    session = work / "session"
    if session.exists():
        shutil.rmtree(session)
    session.mkdir(parents=True)
    disk, base, log = session / "app.img", work / "base.img", session / "app-writes.log"
    make_disk(disk, folder, fs_type, fs_mib)
    shutil.copyfile(disk, base)
    options = {"sim_program": tools / "qor-sim"} if tools else {}
    with prepare(session, build, disk_image=disk, sim_config=sim_config or SIM_CONFIG, quiet_kernel=True,
                 write_log=log, sticks=sticks, **options) as hub:
        if sticks:
            pull_when_asked(hub, timeout)
        hub.wait_for(until, timeout)
        # What the page cache still holds reaches the disk, as writeback
        # would bring it there a few seconds later.
        hub.sync()
        console = hub.console_text()
    return base, log, console


def pull_when_asked(hub, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while not any(text == "REMOVE USB" for _, text in hub.keypad_texts()):
        if time.monotonic() > deadline:
            raise RuntimeError(f"the keypads never asked for the stick in {timeout:.0f} s")
        time.sleep(0.2)
    hub.pull("stick0")


# --- the journal ---------------------------------------------------------------
def journal_folder(work: Path, appends: int) -> Path:
    folder = work / "app"
    (folder / "client").mkdir(parents=True, exist_ok=True)
    (folder / "client" / "config.properties").write_text("utc-offset=0\n")
    (folder / "client" / "jamvm.properties").write_text("checkin-period=2\n")
    (folder / "vhub").mkdir(exist_ok=True)
    (folder / "vhub" / "boot-hook.sh").write_text(
        "n=0\n"
        f"while [ $n -lt {appends} ]; do\n"
        "    n=$((n + 1))\n"
        "    if qorutil --log-hub-event 7 \"r$n\" >/dev/null; then\n"
        f"        {marker_command('r$n', 'n')}\n"
        "    fi\n"
        "done\n"
        "echo vhub-appends-done\n")
    return folder


class JournalCheck:
    def __init__(self, log: WriteLog, reader: Path, work: Path):
        self.log = log
        self.reader = reader
        self.work = work
        self.torn_tails = 0
        self.hidden_from_sequential_reader = 0

    def __call__(self, image: Path, state) -> dict:
        acked = [label for index, label in self.log.markers if index < state.point]
        try:
            data = (appdisk.read_file(image, "client/hub_events.bin")
                    if appdisk.exists(image, "client/hub_events.bin") else b"")
        except RuntimeError as error:
            return {"findings": [str(error)], "acked": len(acked)}
        reading = self.read(data)
        texts = [r["text"] for r in reading["records"]]
        lost = [label for label in acked if label not in texts]
        skipped = reading["summary"]["skipped"]
        torn_tail = bool(skipped) and skipped[-1]["offset"] + skipped[-1]["length"] == len(data)
        findings = []
        if lost:
            findings.append(f"{len(lost)} acknowledged records lost or not whole: {lost[:5]}")
        if any(s["offset"] + s["length"] != len(data) for s in skipped):
            findings.append(f"damage before the journal's tail: {skipped}")
        if len(texts) != len(set(texts)):
            findings.append("a record twice in the journal")
        verdict = {"findings": findings, "acked": len(acked), "records": len(texts), "lost": len(lost),
                   "torn_tail": torn_tail}
        record = hub_event_record(7, b"next boot")
        if torn_tail:
            # A record appended blindly after the torn one, as older writers did.
            verdict["next_append_read"] = self.next_append_read(data + record)
        # The next boot's append, placed where the hub's writer places it.
        after = data[:reading["summary"]["next_append_at"]] + record
        verdict["next_append_read_back_to_back"] = b"next boot" in records_back_to_back(after)
        if not verdict["next_append_read_back_to_back"]:
            findings.append("the next append is hidden from a reader taking records back to back")
        return verdict

    def read(self, data: bytes) -> dict:
        target = self.work / "hub_events.bin"
        target.write_bytes(data)
        result = subprocess.run([str(self.reader), "--json", str(target)], capture_output=True, text=True)
        if result.returncode not in (0, 1):
            raise RuntimeError(f"qor-journal: status {result.returncode} {result.stderr}")
        lines = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
        return {"records": [line for line in lines if "offset" in line],
                "summary": next(line for line in lines if "records" in line)}

    def next_append_read(self, data: bytes) -> bool:
        """Whether qor-journal reads the record that the writer appended
        after the torn tail."""
        return any(r["text"] == "next boot" for r in self.read(data)["records"])


def records_back_to_back(data: bytes) -> list:
    """The texts a reader of the record layout alone finds: records back to
    back from the start, up to the first that is not whole."""
    texts, at = [], 0
    while at + 15 <= len(data) and data[at:at + 4] == b"@QOR":
        length = int.from_bytes(data[at + 4:at + 6], "big")
        body = data[at + 8:at + 8 + length]
        if length < 7 or len(body) < length or crc16(body) != int.from_bytes(data[at + 6:at + 8], "big"):
            break
        texts.append(body[7:])
        at += 8 + length
    return texts


def crc16(data: bytes) -> int:
    """CRC-16/ARC, the journal's checksum."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def hub_event_record(event: int, text: bytes, time_value: int = 0) -> bytes:
    body = time_value.to_bytes(4, "big") + bytes([event & 0xFF, 0xFF, len(text)]) + text
    return b"@QOR" + len(body).to_bytes(2, "big") + crc16(body).to_bytes(2, "big") + body


# --- the update ------------------------------------------------------------------
def update_folder(work: Path, installer: str) -> Path:
    """The disk before the update: the old client, and the package made from
    samples/package (naive) or samples/package-safe (safe), its installer run
    by a wrapper that marks where it starts."""
    folder = work / "app"
    if folder.exists():
        shutil.rmtree(folder)
    client = folder / ("client-4.1" if installer == "safe" else "client")
    client.mkdir(parents=True)
    for name, data in OLD_CLIENT.items():
        (client / name).write_bytes(data)
    (client / "config.properties").write_text("utc-offset=0\n")
    (client / "jamvm.properties").write_text("checkin-period=2\n")
    if installer == "safe":
        (folder / "client").symlink_to("client-4.1")
    source = SAMPLES / ("package-safe" if installer == "safe" else "package")
    members = {"authorizer.sh": (source / "authorizer.sh").read_bytes()}
    for path in sorted((source / "client").iterdir()):
        members[f"client/{path.name}"] = path.read_bytes()
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
    (folder / "update.tar.gz").write_bytes(with_start_marker(buffer.getvalue()))
    return folder


UNDER_TEST = "installer-under-test"


def with_start_marker(package: bytes, fs_mib: int = FS_MIB) -> bytes:
    """The package with its installer started by a wrapper that first marks
    the installer's start in the write log. The hub makes only authorizer.sh
    executable; the wrapper does the same for the installer it starts."""
    wrapper = ("#!/bin/sh\n" + marker_command("installer-start", fs_mib=fs_mib) + "\n"
               f"chmod +x \"$(dirname \"$0\")/{UNDER_TEST}\"\n"
               f"exec \"$(dirname \"$0\")/{UNDER_TEST}\" \"$@\"\n").encode()
    buffer = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(package), mode="r:gz") as source, \
            tarfile.open(fileobj=buffer, mode="w:gz") as target:
        found = False
        for info in source.getmembers():
            data = source.extractfile(info) if info.isfile() else None
            if info.name.removeprefix("./") == "authorizer.sh" and info.isfile():
                found = True
                info.name = UNDER_TEST
            target.addfile(info, data)
        if not found:
            raise RuntimeError("the package has no authorizer.sh at its top, the installer the hub runs")
        info = tarfile.TarInfo("authorizer.sh")
        info.size, info.mode = len(wrapper), 0o755
        target.addfile(info, io.BytesIO(wrapper))
    return buffer.getvalue()


def stick_with_start_marker(folder: Path, target: Path, fs_mib: int = FS_MIB) -> None:
    """A copy of a stick folder whose script (authorizer.sh, or the one in
    authorizer.tar.gz) is started by a wrapper that marks its start."""
    shutil.copytree(folder, target)
    script, archive = target / "authorizer.sh", target / "authorizer.tar.gz"
    if script.is_file():
        script.rename(target / UNDER_TEST)
        script.write_text("#!/bin/sh\n" + marker_command("installer-start", fs_mib=fs_mib) + "\n"
                          f"exec \"$(dirname \"$0\")/{UNDER_TEST}\" \"$@\"\n")
    elif archive.is_file():
        archive.write_bytes(with_start_marker(archive.read_bytes(), fs_mib))
    else:
        raise RuntimeError(f"{folder} holds neither authorizer.sh nor authorizer.tar.gz: no script to rehearse")


def new_client() -> dict:
    return {path.name: path.read_bytes() for path in (SAMPLES / "package" / "client").iterdir()}


class UpdateCheck:
    """old, new: the client folder's files (name: bytes) before the update and
    after it; a file the same in both is judged only when a state lacks it or
    holds something else."""

    def __init__(self, log: WriteLog, old: dict = None, new: dict = None):
        self.log = log
        self.started = next((index for index, label in log.markers if label == "installer-start"), None)
        self.old = OLD_CLIENT if old is None else old
        self.new = new_client() if new is None else new

    def __call__(self, image: Path, state) -> dict:
        started = self.started is not None and self.started < state.point
        try:
            package = appdisk.exists(image, "update.tar.gz")
            folder, files = self.client(image)
        except RuntimeError as error:
            return {"findings": [str(error)], "installer_started": started}
        findings = []
        if package and started:
            findings.append("the package is still on the disk after its installer started: "
                            "the next boot runs it again")
        return {"findings": findings, "installer_started": started, "package": package,
                "client": folder, "client_files": files}

    def client(self, image: Path) -> tuple:
        files = {}
        for name in sorted(set(self.new) | set(self.old)):
            path = f"client/{name}"
            data = appdisk.read_file(image, path) if appdisk.exists(image, path) else None
            files[name] = judge_file(data, self.old.get(name), self.new.get(name))
        if files and set(files.values()) == {"missing"}:
            return "gone", files
        kinds = set(files.values()) - {"unchanged"}
        return ("old" if kinds <= {"old"} else "new" if kinds == {"new"} else "mix"), files


def judge_file(data, old, new) -> str:
    """A file of a crash state against its old and new contents (None: absent)."""
    if data == old and data == new:
        return "unchanged"
    if data == old:
        return "old"
    if data == new:
        return "new"
    return "missing" if data is None else "damaged"


def watch_next_boot(work: Path, build: Path, image: Path, tools: Path = None) -> dict:
    """Boots the board from a crash state as the power cut left it (no fsck
    on the host) and says whether that boot ran the update again."""
    session = work / "next-boot"
    if session.exists():
        shutil.rmtree(session)
    options = {"sim_program": tools / "qor-sim"} if tools else {}
    with prepare(session, build, disk_image=image, sim_config=SIM_CONFIG, quiet_kernel=True, **options) as hub:
        hub.wait_for(STARTUP_DONE, 120)
        time.sleep(1)
        texts = [text for _, text in hub.keypad_texts()]
    return {"updating_shown": "UPDATING" in texts, "keypad": texts}


# --- running a scenario ------------------------------------------------------------
def replay(args, work: Path) -> None:
    """Rebuilds one state of a kept log into --output; with --repair, as the
    hub's check leaves it (the journal replayed, then e2fsck -p)."""
    log = WriteLog(Path(args.log), args.app_size << 20)
    try:
        state = crashstates.plan(log, args.seed, args.samples)[args.replay]
        images = crashstates.Images(log, Path(args.base), work / "replay")
        images.build(state, Path(args.output))
    finally:
        log.close()
    print(f"state {state.index} of seed {args.seed}: {state.describe()} -> {args.output}")
    if args.repair:
        fs = crashstates.check_file_system(Path(args.output))
        print("repaired as the hub's check would: " + (f"e2fsck -p status {fs['preen']}" if fs["after_replay"]
                                                        else "nothing to repair"))
    print(f"look: debugfs {args.output}; or boot it: qor-vhub boot --build build/arm --session DIR "
          f"--disk {args.output}")


def run_scenario(args, work: Path) -> dict:
    if args.replay is not None:
        replay(args, work)
        return {}
    build = Path(args.build).resolve()
    tools = Path(args.tools).resolve() if args.tools else None
    reader = (tools or build.parent / "native" / "tools" / "bin") / "qor-journal"
    if args.scenario == "journal":
        folder = journal_folder(work, args.appends)
        until, timeout = r"^vhub-appends-done$", 120 + args.appends * 3
    else:
        folder = update_folder(work, args.scenario.split("-", 1)[1])
        until, timeout = STARTUP_DONE, 180
    if args.log:
        base, log_path = Path(args.base), Path(args.log)
    else:
        base, log_path, _ = record(work, build, folder, args.fs, until, timeout, tools)
    log = WriteLog(log_path, FS_MIB << 20)
    check = JournalCheck(log, reader, work) if args.scenario == "journal" else UpdateCheck(log)
    report = crashstates.run(log, base, work / "states", args.seed, check, args.samples, args.states,
                             progress=None if args.quiet else progress_line)
    report.update({"scenario": args.scenario, "fs": args.fs, "log_path": str(log_path), "base": str(base)})
    if args.scenario.startswith("update") and args.watch:
        report["next_boots"] = watch_boots(report, log, base, work, build, tools, args)
    return report


def watch_boots(report, log, base, work, build, tools, args) -> list:
    after = [r for r in report["results"] if r.get("installer_started")]
    chosen = random.Random(args.seed + 2).sample(after, min(args.watch, len(after)))
    states = {s.index: s for s in crashstates.plan(log, args.seed, args.samples)}
    boots = []
    for result in sorted(chosen, key=lambda r: r["index"]):
        images = crashstates.Images(log, base, work / "watch")
        image = images.build(states[result["index"]], work / "watch" / "state.img")
        seen = watch_next_boot(work, build, image, tools)
        boots.append({"index": result["index"], **seen})
        if seen["updating_shown"]:
            result["findings"].append("the next boot ran the update again")
    return boots


def progress_line(done: int, total: int) -> None:
    if done == total or done % 50 == 0:
        print(f"crash states: {done} of {total} checked", flush=True)


def summary(report: dict) -> dict:
    results = report["results"]
    found = [r for r in results if r["findings"]]
    figures = {"scenario": report["scenario"], "fs": report["fs"], "seed": report["seed"],
               "states_planned": report["states_planned"], "states_checked": len(results),
               "states_with_findings": len(found), "log": report["log"],
               "fs_needs_more_than_replay": sum(r["fsck"]["after_replay"] != 0 for r in results),
               "fs_preen_failed": sum(r["fsck"]["preen"] >= 4 for r in results)}
    if report["scenario"] == "journal":
        figures.update({"acknowledged_records_lost": sum(r.get("lost", 0) for r in results),
                        "states_with_torn_tail": sum(bool(r.get("torn_tail")) for r in results),
                        "torn_tails_read_past_by_qor_journal": sum(bool(r.get("next_append_read"))
                                                                   for r in results),
                        "torn_tails_hiding_the_next_append_back_to_back":
                            sum(r.get("torn_tail", False) and not r.get("next_append_read_back_to_back", True)
                                for r in results)})
    else:
        counts = {}
        for r in results:
            counts[r.get("client", "unreadable")] = counts.get(r.get("client", "unreadable"), 0) + 1
        figures.update({"client": counts,
                        "package_left_after_installer_start": sum(bool(r.get("package") and r.get("installer_started"))
                                                                  for r in results),
                        "first_mix": next(({"index": r["index"], "files": r["client_files"]}
                                           for r in results if r.get("client") == "mix"), None),
                        "next_boots": report.get("next_boots", [])})
    figures["findings"] = [{"seed": report["seed"], "state": r["index"], "kind": r["kind"], "state_is": r["state"],
                            "what": r["findings"]} for r in found[:20]]
    return figures


def interrupted(*_) -> None:
    raise KeyboardInterrupt


def add_parser(sub) -> None:
    p = sub.add_parser("crash-states", help="check every crash state of the disk during a scenario",
                       description=__doc__ + "\n" + crashstates.__doc__,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", help="an ARM build folder (build/arm); not needed with --replay")
    p.add_argument("--tools", help="the native build's tools (qor-sim, qor-journal); default beside the build")
    p.add_argument("--scenario", choices=["journal", "update-naive", "update-safe"],
                   help="the scenario booted (not needed with --replay)")
    p.add_argument("--fs", default="ext2", choices=["ext2", "ext4"], help="the disk's file system (default ext2)")
    p.add_argument("--seed", type=int, default=None, help="the plan's seed (default: from the clock, printed)")
    p.add_argument("--samples", type=int, default=4, help="seeded subsets per stretch between flushes (default 4)")
    p.add_argument("--states", type=int, default=0, help="check a seeded sample of this many states (0: all)")
    p.add_argument("--appends", type=int, default=60, help="journal: appends in the loop (default 60)")
    p.add_argument("--watch", type=int, default=2,
                   help="update: boot this many states after the installer's start (default 2)")
    p.add_argument("--work", help="folder for the session, the log and the base image, kept "
                                  "(default: a temporary folder, removed at the end)")
    p.add_argument("--log", help="check this write log again instead of booting (with --base)")
    p.add_argument("--base", help="the disk image the log's session started from")
    p.add_argument("--replay", type=int, metavar="INDEX", help="only rebuild state INDEX of --seed into --output")
    p.add_argument("--output", help="the image --replay writes")
    p.add_argument("--repair", action="store_true",
                   help="--replay: repair the image as the hub's check would (journal replayed, e2fsck -p)")
    p.add_argument("--app-size", type=int, default=FS_MIB,
                   help=f"--replay: the file system's size in MiB in the log's session (default {FS_MIB})")
    p.add_argument("--report", help="write every state's result here (JSON)")
    p.add_argument("--quiet", action="store_true")
    p.set_defaults(run=cmd_crash_states)


def cmd_crash_states(args) -> int:
    if args.log and not args.base:
        raise RuntimeError("--log needs --base, the disk image its session started from")
    if args.replay is not None and not (args.log and args.output and args.seed is not None):
        raise RuntimeError("--replay needs --log, --base, --seed and --output")
    if args.replay is None and not (args.build and args.scenario):
        raise RuntimeError("crash-states needs --build and --scenario (or --replay INDEX of a kept log)")
    if args.seed is None:
        args.seed = time.time_ns() % 1000000
    if args.replay is None:
        print(f"crash states: scenario {args.scenario} on {args.fs}, seed {args.seed}", flush=True)
    signal.signal(signal.SIGTERM, interrupted)
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="qor-crash-states-"))
    try:
        work.mkdir(parents=True, exist_ok=True)
        report = run_scenario(args, work)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    if not report:
        return 0
    if args.report:
        Path(args.report).write_text(json.dumps(report, indent=1))
    figures = summary(report)
    print(json.dumps(figures, indent=1))
    return 1 if figures["states_with_findings"] else 0
