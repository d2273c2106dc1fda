#!/usr/bin/env python3
"""qor-hub boot --system and qor-hub shell --system, end to end as a
technician runs them: the tool's exit status and output (timeline, verdict,
what changed, read back from the images), and what the rehearsed stick
folder holds afterwards. Each case is one CTest test:

    hub_system_test.py --build BUILD --tools TOOLS_BIN --case NAME

Exit status 0: passed; 77: skipped (a failure under CI=true); else failed."""
import argparse
import json
import os
import pty
import re
import select
import subprocess
import sys
import tarfile
import tempfile
import time
import traceback
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parent)] + [str(Path(__file__).resolve().parents[2] / "tools" / name)
                                                          for name in ("hub", "vhub")]

from qorhub.powercuts import AppView  # noqa: E402
from vhub_test import (ARCHIVE_MEMBERS, DEVICE_ID, SIM_CONFIG, Failure, check,  # noqa: E402
                       keypads, skip_status, write_targz)

RUN_LIMIT = 600
SAMPLES = Path(__file__).resolve().parents[2] / "samples"
# A state of the power cuts' report: index, log entries before the cut, outcome, what /mnt/app holds.
REPORT_LINE = re.compile(r"^ +([0-9]+) +([0-9]+) +([0-9]+)  (.*?)(?: \(e2fsck .*\))?$")
# An outcome of the power cuts: number, states, first state, what /mnt/app holds.
OUTCOME_LINE = re.compile(r"^ +([0-9]+) +([0-9]+) +([0-9]+)  (.*)$")
TIMELINE_KEYPAD = re.compile(r'^\s+[0-9.]+\s+keypad\s+"(.*)"$')


class Case:
    def __init__(self, build: Path, tools: Path, work: Path):
        self.build = build
        self.qor_hub = tools / "qor-hub"
        self.work = work
        self.controller = work / "controller.json"
        self.controller.write_text(json.dumps({**SIM_CONFIG, "firmware": 23}))

    def folder(self, name: str, files: dict) -> Path:
        folder = self.work / name
        folder.mkdir()
        for file_name, text in files.items():
            (folder / file_name).write_text(text)
            (folder / file_name).chmod(0o755)
        return folder

    def boot(self, *options) -> tuple:
        results = self.work / "results"
        command = [str(self.qor_hub), "boot", "--system", "--build", str(self.build),
                   "--controller", str(self.controller), "--results", str(results), *options]
        run = subprocess.run(command, capture_output=True, text=True, timeout=RUN_LIMIT)
        self.output = run.stdout + run.stderr
        return run.returncode, run.stdout

    def expect(self, condition, message: str) -> None:
        check(condition, f"{message}\n--- qor-hub's output:\n{self.output[-5000:]}")

    # --- cases --------------------------------------------------------------------
    def good_stick(self):
        stick = self.folder("stick", {"authorizer.sh": "#!/bin/sh\necho \"authorizing on $(uname -m)\"\n"})
        status, out = self.boot("--stick", str(stick))
        self.expect(status == 0, f"exit status {status}")
        archive = f"{DEVICE_ID}logs.tar.gz"
        self.expect(f"verdict: stick processed, archive {archive} written" in out, "the verdict")
        self.expect(f"  + {stick}/{archive} (" in out, "the archive among what changed on the stick")
        self.expect("  | authorizing on armv5tejl" in out, "the script's log, run on the hub's core")
        lines = out.splitlines()
        order = [next((i for i, line in enumerate(lines) if marker in line), -1)
                 for marker in ('keypad    "REMOVE USB"', "stick     pulled out", 'keypad    "STARTING"',
                                "rcS: /etc/rc.d/S50qor-startup start: exit status 0")]
        self.expect(-1 not in order and order == sorted(order), f"the timeline's order: {order}")
        # What the controller was sent, from its own record: the hub's sequence for a processed stick.
        recorded = self.recorded_keypads()
        self.expect(recorded == ["USB SCAN", "READ USB", "REMOVE USB", "STARTING"],
                    f"the keypad texts in the simulator's record: {recorded}")
        shown = [m.group(1) for m in map(TIMELINE_KEYPAD.match, lines) if m]
        self.expect(shown == recorded, f"timeline keypads {shown} against the simulator's record")
        # What the hub wrote onto the stick image is now in the stick folder.
        with tarfile.open(stick / archive) as tar:
            self.expect(sorted(tar.getnames()) == sorted(ARCHIVE_MEMBERS), f"archive members {tar.getnames()}")
            log = tar.extractfile("var/auth_usb.log").read().decode()
        self.expect("authorizing on armv5tejl" in log, f"the archived script log: {log!r}")
        self.expect(sorted(p.name for p in stick.iterdir()) == sorted(["authorizer.sh", archive]),
                    f"stick folder: {sorted(p.name for p in stick.iterdir())}")

    def failing_script_dry_run(self):
        """A script that writes the board's own folders before it fails: all
        of that, and nothing else of those folders, among what changed."""
        script = ("#!/bin/sh\necho x >/etc/x\necho yy >/usr/y\nmkdir -p /home/h\necho r >/root/r\n"
                  "chmod 600 /etc/passwd\nrm /bin/vi\necho \"refusing this hub\"\nexit 3\n")
        stick = self.folder("stick", {"authorizer.sh": script})
        before = snapshot(stick)
        status, out = self.boot("--stick", str(stick), "--dry-run")
        self.expect(status == 1, f"exit status {status}")
        self.expect("verdict: script exited with status 3" in out, "the verdict")
        board = [line for line in out.splitlines()
                 if re.match(r"^  [-+~] /(bin|etc|home|lib|root|sbin|tmp|usr)/", line)]
        self.expect(board == ["  - /bin/vi (0 bytes)", "  ~ /etc/passwd (30 bytes)", "  + /etc/x (2 bytes)",
                              "  + /home/h (folder)", "  + /root/r (2 bytes)", "  + /usr/y (3 bytes)"],
                    f"what changed in the board's own folders: {board}")
        self.expect(f"  + (a copy of) {stick}/auth_usb.log (" in out, "auth_usb.log on the stick's image")
        self.expect("  | refusing this hub" in out, "the script log")
        self.expect(snapshot(stick) == before, "--dry-run changed the stick folder")

    def hung_script(self):
        """A board stopped at the time limit: what could no longer be read
        from it is said, never shown as deleted."""
        stick = self.folder("stick", {"authorizer.sh": "#!/bin/sh\necho x >/etc/x\nsleep 600\n"})
        status, out = self.boot("--stick", str(stick), "--dry-run", "--time-limit", "25")
        self.expect(status == 1, f"exit status {status}")
        self.expect("verdict: boot failed: qor-startup had not ended after 25 s" in out, "the verdict")
        self.expect("  (not read: /var, /bin, /etc, /home, /lib, /root, /sbin, /tmp, /usr; the board had stopped)\n"
                    in out, "what could not be read")
        self.expect(not re.search(r"^  - /var/", out, re.M), "/var shown as deleted")

    def failing_installer(self):
        package = self.work / "update.tar.gz"
        write_targz(package, {"authorizer.sh": "#!/bin/sh\necho unpacking\necho \"no room for 2.1\" >&2\nexit 4\n"})
        status, out = self.boot("--update", str(package))
        self.expect(status == 1, f"exit status {status}")
        self.expect("verdict: installer exited with status 4" in out, "the verdict")
        self.expect("  - /mnt/app/update.tar.gz (" in out, "the package's removal, read from the disk image")
        self.expect(re.search(r"installer's errors /tmp/update-err.txt:\n  \| no room for 2.1\n", out),
                    "the installer's errors, read from the board")
        self.expect(re.search(r"installer's output /tmp/update-log.txt:\n  \| unpacking\n", out),
                    "the installer's output, read from the board")

    def keyed_sticks(self):
        """A hub holding its owner's key (--trust): a stick signed for it with
        qor-hub sign runs; an unsigned one is refused and the logs stay on the hub."""
        keys = self.work / "keys"
        keys.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-p", "owner.pub", "-s", "owner.key"], cwd=keys, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        script = "#!/bin/sh\necho \"signed authorizer ran\"\n"
        signed = self.folder("signed", {"authorizer.sh": script})
        done = subprocess.run([str(self.qor_hub), "sign", "--key", str(keys / "owner.key"), "--hubs", DEVICE_ID,
                               "--expires", "2030-01-01", str(signed)], capture_output=True, text=True)
        check(done.returncode == 0, f"qor-hub sign: {done.stdout}{done.stderr}")
        status, out = self.boot("--trust", str(keys / "owner.pub"), "--stick", str(signed))
        archive = f"{DEVICE_ID}logs.tar.gz"
        self.expect(status == 0, f"signed stick: exit status {status}")
        self.expect(f"verdict: stick processed, archive {archive} written" in out, "the signed stick's verdict")
        self.expect("  | signed authorizer ran" in out, "the signed script's log")
        self.expect((signed / archive).is_file(), "no archive on the signed stick")

        unsigned = self.folder("unsigned", {"authorizer.sh": script})
        status, out = self.boot("--trust", str(keys / "owner.pub"), "--stick", str(unsigned))
        self.expect(status == 1, f"unsigned stick: exit status {status}")
        self.expect('verdict: stick refused: no signature (console "REFUSED: /mnt/cf/authorizer.sh: no signature", '
                    'keypads "NO SIGNATURE"); nothing ran' in out, "the unsigned stick's verdict")
        self.expect(sorted(p.name for p in unsigned.iterdir()) == ["authorizer.sh"],
                    f"the hub wrote onto the unsigned stick: {sorted(p.name for p in unsigned.iterdir())}")
        recorded = self.recorded_keypads()
        self.expect("NO SIGNATURE" in recorded and "REMOVE USB" in recorded,
                    f"the keypad texts in the simulator's record: {recorded}")

    def shell(self):
        stick = self.folder("stick", {"authorizer.sh": "#!/bin/sh\necho from the stick of the shell\n"})
        terminal = Terminal([str(self.qor_hub), "shell", "--system", "--build", str(self.build),
                             "--controller", str(self.controller), "--stick", str(stick)])
        try:
            terminal.wait_for(r'\[keypad "REMOVE USB"\]')
            terminal.type(b"\x01p")
            terminal.wait_for(r"\[stick stick0 pulled\]")
            terminal.wait_for(r"hub# ")
            terminal.type(b"qorutil --fwver\r")
            terminal.wait_for(r"qorutil --fwver\s+23\s")
            terminal.type(b"\x01x")
            status = terminal.wait_end()
        finally:
            terminal.close()
        self.output = terminal.text
        self.expect(status == 0, f"exit status {status}")
        self.expect((stick / f"{DEVICE_ID}logs.tar.gz").exists(),
                    f"the archive did not land in the stick folder: {sorted(p.name for p in stick.iterdir())}")

    def power_cuts(self, sample, folder: str = "client") -> tuple:
        """A package (a sample's name, or a package file) or a stick folder
        rehearsed under power cuts on a hub whose client folder is a link;
        returns (exit status, output, each state's line of the report: index,
        entries, outcome, the verdict of folder). The outcomes against the
        report, and the first state of one of them written out and read back."""
        if isinstance(sample, str):
            package = self.work / f"{sample}.tar.gz"
            subprocess.run(["tar", "-czf", str(package), "-C", str(SAMPLES / sample), "."], check=True)
            sample = ["--update", str(package)]
        elif isinstance(sample, Path):
            sample = ["--update", str(sample)]
        scratch, results = self.work / "tmp", self.work / f"results-{Path(sample[1]).stem}"
        scratch.mkdir(exist_ok=True)
        report = self.work / "states.txt"
        command = [str(self.qor_hub), "boot", "--system", "--build", str(self.build), *sample,
                   "--power-cuts", "--seed", "7", "--app-size", "16", "--hub-files", str(SAMPLES / "hub-files"),
                   "--report", str(report), "--results", str(results)]
        run = subprocess.run(command, capture_output=True, text=True, timeout=RUN_LIMIT,
                             env={**os.environ, "TMPDIR": str(scratch)})
        self.output = run.stdout + run.stderr
        self.expect(not any(scratch.iterdir()), f"left behind: {sorted(p.name for p in scratch.iterdir())}")
        lines = [m.groups() for m in map(REPORT_LINE.match, report.read_text().splitlines()) if m]
        self.expect(len(lines) >= 10, f"{len(lines)} crash states in the report")
        states = [(index, entries, outcome, folder_verdict(text, folder)) for index, entries, outcome, text in lines]
        shown = run.stdout.split("\n== outcomes", 1)[-1]
        outcomes = [m.groups() for m in map(OUTCOME_LINE.match, shown.splitlines()) if m]
        self.expect(outcomes and sum(int(count) for _, count, _, _ in outcomes) == len(lines),
                    f"the outcomes' counts against the {len(lines)} states of the report")
        by_state = {index: (outcome, text) for index, _, outcome, text in lines}
        for number, count, first, text in outcomes:
            self.expect(by_state.get(first) == (number, text) and
                        [o for _, _, o, _ in lines].count(number) == int(count) and
                        next(index for index, _, o, _ in lines if o == number) == first,
                        f"outcome {number}: its first state {first} and count {count} against the report")
        if folder is None:
            return run.returncode, run.stdout, states
        kinds = [kind for _, _, _, kind in states]
        counts = re.search(rf"^== /mnt/app/{folder} after a power cut: old in ([0-9]+) states, new in ([0-9]+), "
                           r"a mix in ([0-9]+), gone in ([0-9]+)$", run.stdout, re.M)
        self.expect(counts and [int(n) for n in counts.groups()] ==
                    [kinds.count(k) for k in ("old", "new", "mix", "gone")],
                    "the counts against the states of the report")
        # Before the switch the old version, after the installer the new one.
        self.expect(kinds[0] == "old" and kinds[-1] == "new", f"the first and last states: {kinds[0]}, {kinds[-1]}")
        self.look_at_outcome(run.stdout, outcomes, folder, results)
        return run.returncode, run.stdout, states

    def look_at_outcome(self, out: str, outcomes: list, folder: str, results: Path) -> None:
        """The command printed beside the last outcome writes out its first
        state's disk, repaired: a clean ext2 file system whose folder holds
        what the outcome says (the one before the boot, or the one after it)."""
        number, _, first, text = outcomes[-1]
        looks = re.findall(r"^ +look: (.*--replay ([0-9]+) --output )(state-[0-9]+\.img)$", out, re.M)
        self.expect(len(looks) == len(outcomes) and looks[-1][1] == first,
                    f"{len(looks)} look commands for {len(outcomes)} outcomes")
        image = self.work / looks[-1][2]
        run = subprocess.run(looks[-1][0].split() + [str(image)], capture_output=True, text=True)
        self.output += run.stdout + run.stderr
        self.expect(run.returncode == 0 and image.is_file(), f"the look command: exit {run.returncode}")
        # Clean, unless the hub's check could not repair it alone either (the report says so).
        preen = re.search(r"e2fsck -p status ([0-9]+)", run.stdout)
        fsck = subprocess.run(["e2fsck", "-n", "-f", str(image)], capture_output=True, text=True)
        self.expect((fsck.returncode != 0) == bool(preen and int(preen.group(1)) >= 4),
                    f"state {first} written out: e2fsck -n {fsck.returncode} after {run.stdout}{fsck.stdout[-500:]}")
        held = {name: folder_files(path, folder, results / f"read-{name}")
                for name, path in (("state", image), ("old", results / "base.img"), ("new", results / "final.img"))}
        # A name of neither version (a file half way, left by the cut) is not judged.
        held["state"] = {name: data for name, data in held["state"].items() if name in {*held["old"], *held["new"]}}
        kind = folder_verdict(text, folder)
        self.expect(held["old"] != held["new"] and (kind not in ("old", "new") or held["state"] == held[kind]),
                    f"outcome {number} ({text}): state {first}'s {folder} holds {held['state']}")

    def power_cuts_naive(self):
        package = self.work / "any.tar.gz"
        write_targz(package, {"authorizer.sh": "#!/bin/sh\nexit 0\n"})
        for options in (["--update", str(package), "--power-cuts"], ["--system", "--power-cuts"],
                        ["--system", "--update", str(package), "--seed", "3"],
                        ["--system", "--update", str(package), "--report", "x"]):
            run = subprocess.run([str(self.qor_hub), "boot", *options], capture_output=True, text=True)
            self.output = run.stderr
            self.expect(run.returncode == 2 and run.stderr.startswith("qor-hub: "),
                        f"{options}: exit status {run.returncode}, a usage error expected")
        status, out, states = self.power_cuts("package")
        self.expect(status == 1, f"exit status {status}")
        self.expect("verdict: not safe to lose power during this installer: a power cut can leave "
                    "/mnt/app/client a mix of the old and the new version" in out, "the verdict")
        mixes = [state for state in states if state[3] == "mix"]
        self.expect(mixes, "no state holds a mix")
        first = re.search(r"^   first mix of /mnt/app/client: state ([0-9]+), the power lost after entry ([0-9]+) "
                          r"\(.*\): (.*)$", out, re.M)
        self.expect(first and first.groups()[:2] == mixes[0][:2], "the first mix against the states of the report")
        files = dict(part.rsplit(" ", 1) for part in first.group(3).split(", "))
        self.expect(set(files) <= {"VERSION", "RELEASE-NOTES.txt"} and
                    set(files.values()) <= {"old", "new", "missing", "damaged"} and
                    set(files.values()) - {"old"}, f"the files of the first mix: {files}")

    def power_cuts_safe(self):
        status, out, states = self.power_cuts("package-safe")
        self.expect(not [state for state in states if state[3] == "mix"] and "first mix" not in out,
                    "a state mixes the two versions")
        self.expect(status == 0 and "verdict: safe to lose power during this installer: every state checked holds "
                    "the old version or the new one" in out,
                    f"exit status {status}: " + next((line for line in out.splitlines() if line.startswith("verdict: ")),
                                                     "no verdict"))

    def power_cuts_stick(self):
        """A service stick's script under power cuts, judged on the client's
        settings it changes: appended in place (samples/stick), written
        beside, flushed and renamed over (samples/stick-safe)."""
        for sample, wanted, verdict in (
                ("stick", 1, "verdict: not safe to lose power during this script: a power cut can leave "
                             "/mnt/app/client a mix of the old and the new version"),
                ("stick-safe", 0, "verdict: safe to lose power during this script: every state checked holds "
                                  "the old version or the new one of each folder it changes (/mnt/app/client)")):
            status, out, states = self.power_cuts(["--stick", str(SAMPLES / sample)])
            self.expect(status == wanted and verdict in out, f"{sample}: exit status {status}, " +
                        next((line for line in out.splitlines() if line.startswith("verdict: ")), "no verdict"))
            mixes = [state for state in states if state[3] == "mix"]
            self.expect(bool(mixes) == bool(wanted), f"{sample}: {len(mixes)} states hold a mix")

    def power_cuts_removals(self):
        """The safe sample with one flush or its second name taken out at a
        time: the ones its safety rests on turn the verdict to not safe (the
        client folder gone in some states), the others leave it safe. Prints
        the table."""
        self.output = ""
        script = (SAMPLES / "package-safe" / "authorizer.sh").read_text().splitlines(keepends=True)
        flushes = [number for number, line in enumerate(script, 1) if line.strip() == "flush"]
        second = next(number for number, line in enumerate(script, 1) if line.startswith('ln "$app/client" '))
        self.expect(len(flushes) == 3 and flushes[0] < second < flushes[1], f"the sample's flushes {flushes}")
        table = [  # the line taken out, what it is, whether the sample stays safe
            (flushes[0], "the flush after the new folder is built", True),
            (second, "the second name of the link in use", False),
            (flushes[1], "the flush before the switch", False),
            (flushes[2], "the flush after the switch", True),
        ]
        print(f"{'line':>4}  {'taken out':<42} verdict")
        for number, what, safe in table:
            folder = self.work / f"without-{number}"
            folder.mkdir()
            subprocess.run(["cp", "-r", str(SAMPLES / "package-safe" / "client"), str(folder)], check=True)
            (folder / "authorizer.sh").write_text("".join(script[:number - 1] + script[number:]))
            package = self.work / f"without-{number}.tar.gz"
            subprocess.run(["tar", "-czf", str(package), "-C", str(folder), "."], check=True)
            status, out, states = self.power_cuts(package)
            verdict = next((line for line in out.splitlines() if line.startswith("verdict: ")), "no verdict")
            print(f"{number:>4}  {what:<42} {verdict} (exit {status})")
            gone = [state for state in states if state[3] == "gone"]
            self.expect(status == (0 if safe else 1) and bool(gone) != safe and
                        not [state for state in states if state[3] == "mix"],
                        f"without line {number} ({what}): exit {status}, {len(gone)} states without the client "
                        f"folder: {verdict}")

    def power_cuts_app_files(self):
        """Installers judged on the files of /mnt/app they change, not the
        client folder alone: one that changes nothing, one that rewrites a
        settings file of another folder in place."""
        cases = [  # installer, exit status, the verdict's start, the folder judged
            ("#!/bin/sh\n[ -L /mnt/app/client ] && echo checked\n", 0,
             "verdict: safe to lose power during this installer: it changes no file of /mnt/app", None),
            ("#!/bin/sh\nmkdir -p /mnt/app/settings\necho 'checkin-period=5' > /mnt/app/settings/hub.conf\n"
             "echo 'utc-offset=1' > /mnt/app/settings/time.conf\nsync\n", 1,
             "verdict: not safe to lose power during this installer: a power cut can leave /mnt/app/settings "
             "a mix of the old and the new version", "settings"),
        ]
        for number, (installer, wanted, verdict, folder) in enumerate(cases):
            package = self.work / f"installer-{number}.tar.gz"
            write_targz(package, {"authorizer.sh": installer})
            status, out, states = self.power_cuts(package, folder)
            self.expect(status == wanted and verdict in out, f"{installer!r}: exit status {status}, " +
                        next((line for line in out.splitlines() if line.startswith("verdict: ")), "no verdict"))
            self.expect("/mnt/app/client" not in out.split("== outcomes")[1],
                        f"{installer!r}: the client folder judged, which the installer leaves alone")
            if folder:
                kinds = {kind for _, _, _, kind in states}
                self.expect({"old", "new", "mix"} <= kinds, f"{installer!r}: the settings folder was {kinds}")

    def recorded_keypads(self) -> list:
        """Keypad 1's texts in the simulator's record, repeats folded, as the timeline shows them."""
        record = [json.loads(line) for line in (self.work / "results" / "sim-record.jsonl").read_text().splitlines()]
        texts = []
        for _, text in keypads(record):
            if not texts or texts[-1] != text:
                texts.append(text)
        return texts


class Terminal:
    """A program on a pseudo-terminal of its own, as a user's shell runs it."""

    def __init__(self, command: list):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(command[0], command)
        self.text = ""

    def read(self, timeout: float) -> bool:
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:
            return False
        self.text += chunk.decode(errors="replace")
        return bool(chunk)

    def wait_for(self, pattern: str, timeout: float = 180) -> None:
        deadline = time.monotonic() + timeout
        start = len(self.text)
        while not re.search(pattern, self.text[max(0, start - 200):]):
            if time.monotonic() > deadline or not self.read(0.2):
                raise Failure(f"the terminal never showed {pattern!r}:\n{self.text[-3000:]}")

    def type(self, data: bytes) -> None:
        os.write(self.fd, data)

    def wait_end(self, timeout: float = 60) -> int:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.read(0.2)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.pid = 0
                return os.waitstatus_to_exitcode(status)
        raise Failure(f"qor-hub shell did not end:\n{self.text[-3000:]}")

    def close(self) -> None:
        if self.pid:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def folder_files(image: Path, folder: str, read: Path) -> dict:
    """The files of /mnt/app/folder on a disk image, through a link."""
    read.mkdir()
    subprocess.run(["debugfs", "-R", f"rdump / {read}", str(image)], check=True, capture_output=True)
    return {name: data for name, data in AppView(read).files.items() if name.startswith(folder + "/")}


def folder_verdict(text: str, folder: str) -> str:
    """A folder's verdict in a state's or an outcome's line: "client mix: ...; settings new"."""
    return next((part[len(folder) + 1:].split(":")[0] for part in text.split("; ")
                 if folder and part.startswith(folder + " ")), "not judged")


def snapshot(folder: Path) -> dict:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--case", required=True)
    args = parser.parse_args()
    unable = skip_status(args.build, args.case)
    if unable is not None:
        return unable
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix=f"hub-system-{args.case}-") as work:
        try:
            getattr(Case(Path(args.build).resolve(), Path(args.tools), Path(work)), args.case)()
        except Failure as error:
            print(f"FAILED: {error}")
            return 1
        except Exception:
            traceback.print_exc()
            return 1
    print(f"passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
