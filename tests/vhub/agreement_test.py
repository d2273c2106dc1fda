#!/usr/bin/env python3
"""The project's table of sticks and packages, each booted with qor-hub on
every hub: the simulated hub (this PC's build), --arm (the ARM build under
qemu-arm) and --system (the virtual hub). Their verdict lines and exit
statuses must agree, or the one that cannot reproduce the hub must say what it
did not check and give no pass. What each case expects is read from the
hub's side: the simulator's record and the stick folder afterwards.

    agreement_test.py --build ARM_BUILD --tools TOOLS_BIN [--case NAME]

Exit status 0: passed; 77: skipped (a failure under CI=true); else failed."""
import argparse
import io
import json
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from vhub_test import ARCHIVE_MEMBERS, DEVICE_ID, SIM_CONFIG, keypads, skip_status  # noqa: E402

ARCHIVE = f"{DEVICE_ID}logs.tar.gz"
GOOD = "#!/bin/sh\necho authorized\n"
INSTALLER = "#!/bin/sh\necho installing\nmkdir -p /mnt/app/client\necho 4.2 >/mnt/app/client/version\n"
NOT_CHECKED = "(not checked here: "


class Case:
    """A stick (files with their modes) and/or a package, the options, and what
    the hub does with them: the exit status, the verdict, the keypad texts the
    controller is sent, whether the log archive lands on the stick."""

    def __init__(self, name, status, verdict, stick=None, package=None, options=(), keypad=(), archive=False,
                 program=False):
        self.name, self.status, self.verdict = name, status, verdict
        self.stick, self.package, self.options = stick, package, list(options)
        self.keypad, self.archive, self.program = list(keypad), archive, program


def program(processor: str) -> bytes:
    """A program that exits 0: this PC's, or one built for the hub."""
    if processor == "x86":
        return Path("/bin/true").read_bytes()
    with tempfile.TemporaryDirectory(prefix="hub-program-") as scratch:
        target = Path(scratch) / "true"
        subprocess.run(["arm-linux-gnueabi-gcc", "-static", "-march=armv5te", "-mfloat-abi=soft", "-o", str(target),
                        "-x", "c", "-"], input=b"int main(void) { return 0; }\n", check=True)
        return target.read_bytes()


CASES = [
    Case("good stick", 0, f"stick processed, archive {ARCHIVE} written",
         stick={"authorizer.sh": (GOOD, 0o755)}, keypad=["READ USB", "REMOVE USB", "STARTING"], archive=True),
    Case("stick booted a second time", 0, f"stick processed, archive {ARCHIVE} written",
         stick={"authorizer.sh": (GOOD, 0o755), ARCHIVE: ("from the first hub", 0o644)}, archive=True),
    Case("script without its run bit", 0, f"stick processed, archive {ARCHIVE} written",
         stick={"authorizer.sh": (GOOD, 0o644)}, archive=True),
    Case("stick without a script", 0, f"stick processed (no script on it), archive {ARCHIVE} written",
         stick={"notes.txt": ("hello", 0o644)}, keypad=["NO FILE"], archive=True),
    Case("failing script", 1, "script exited with status 5",
         stick={"authorizer.sh": ("#!/bin/sh\necho refused\nexit 5\n", 0o755)}),
    Case("bash script", 1, "script could not be started, or was killed (error #7; see auth_usb.log)",
         stick={"authorizer.sh": ("#!/bin/bash\necho authorized\n", 0o755)}),
    Case("good package", 0, "update installed", package={"authorizer.sh": INSTALLER},
         keypad=["UPDATING", "UPDATED!"]),
    Case("failing installer", 1, "installer exited with status 3",
         package={"authorizer.sh": "#!/bin/sh\necho 'no room' >&2\nexit 3\n"}, keypad=["UPDATING"]),
    Case("bash installer", 1,
         "installer could not be started, or was killed (error #7; see /tmp/update-err.txt)",
         package={"authorizer.sh": "#!/bin/bash\necho installing\n"}),
    Case("package too large for the flash", 1,
         "package could not be unpacked, or has no installer to make executable (error #13, detail 1)",
         package={"authorizer.sh": INSTALLER, "client.bin": "random:5000000"}, options=["--app-size", "8"]),
    Case("installer built for the PC", 1, "installer exited with status 2", package={"authorizer.sh": "x86"},
         program=True),
    Case("installer built for the hub", 0, "update installed", package={"authorizer.sh": "arm"}, program=True,
         keypad=["UPDATING", "UPDATED!"]),
    Case("names no vfat stick holds", 2, "",
         stick={"authorizer.sh": (GOOD, 0o755), "README.txt": ("a", 0o644), "readme.txt": ("b", 0o644)}),
]


class Failure(Exception):
    pass


def make_stick(folder: Path, files: dict) -> None:
    folder.mkdir()
    for name, (text, mode) in files.items():
        (folder / name).write_text(text)
        (folder / name).chmod(mode)


def make_package(path: Path, files: dict) -> None:
    members = {}
    for name, text in files.items():
        if text in ("x86", "arm"):
            members[name] = program(text)
        elif text.startswith("random:"):
            with open("/dev/urandom", "rb") as source:
                members[name] = source.read(int(text.split(":")[1]))
        else:
            members[name] = text.encode()
    with tarfile.open(path, "w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))


def verdict_of(output: str) -> str:
    lines = [line for line in output.splitlines() if line.startswith("verdict: ")]
    return lines[-1][len("verdict: "):] if lines else ""


def boot(tools: Path, build: Path, case: Case, backend: str, work: Path) -> dict:
    """One boot of the case on one hub: what the tool said, and what the hub's
    side shows afterwards (the simulator's record, the stick folder)."""
    folder = work / (backend.strip("-") or "native")
    folder.mkdir(parents=True)
    command = [str(tools / "qor-hub"), "boot", "--controller", str(work / "controller.json"),
               "--results", str(folder / "results"), *case.options]
    if backend:
        command += [backend, "--build", str(build)]
    stick = folder / "stick"
    if case.stick is not None:
        make_stick(stick, case.stick)
        command += ["--stick", str(stick)]
    if case.package is not None:
        make_package(folder / "update.tar.gz", case.package)
        command += ["--update", str(folder / "update.tar.gz")]
    started = time.monotonic()
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    record_file = folder / "results" / "sim-record.jsonl"
    record = [json.loads(line) for line in record_file.read_text().splitlines()] if record_file.exists() else []
    return {"status": run.returncode, "verdict": verdict_of(run.stdout), "output": run.stdout + run.stderr,
            "keypad": [text for _, text in keypads(record)], "stick": stick, "seconds": time.monotonic() - started}


def judge(case: Case, results: dict) -> list:
    faults = []
    for backend, got in results.items():
        said = f"{backend or 'simulated hub'}: exit {got['status']}, verdict {got['verdict']!r}"
        if case.program and backend != "--system":
            # It cannot start the program as the hub does: it says so, and gives no pass.
            if NOT_CHECKED not in got["verdict"] or got["status"] != 1:
                faults.append(f"{said}; it must say what it did not check, with exit 1")
            continue
        if got["status"] != case.status:
            faults.append(f"{said}; the hub gives exit {case.status}")
        if got["verdict"] != case.verdict:
            faults.append(f"{said}; the hub's verdict is {case.verdict!r}")
        missing = [text for text in case.keypad if text not in got["keypad"]]
        if missing:
            faults.append(f"{said}; the controller was never sent {missing} (its record: {got['keypad']})")
        if case.archive:
            archive = got["stick"] / ARCHIVE
            try:
                with tarfile.open(archive) as tar:
                    names = sorted(tar.getnames())
                if names != sorted(ARCHIVE_MEMBERS):
                    faults.append(f"{said}; the archive on the stick holds {names}")
            except (OSError, tarfile.TarError) as error:
                faults.append(f"{said}; no readable archive in the stick folder ({error})")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--case", help="only this case (by name)")
    args = parser.parse_args()
    unable = skip_status(args.build)
    if unable is not None:
        return unable
    build, tools = Path(args.build).resolve(), Path(args.tools)
    cases = [case for case in CASES if not args.case or case.name == args.case]
    if not cases:
        print(f"no case named {args.case!r}")
        return 2
    failed = 0
    print(f"{'case':<34} {'simulated hub':<18} {'--arm':<18} {'--system':<18}")
    for case in cases:
        with tempfile.TemporaryDirectory(prefix="hub-agreement-") as scratch:
            work = Path(scratch)
            (work / "controller.json").write_text(json.dumps(SIM_CONFIG))
            results = {backend: boot(tools, build, case, backend, work) for backend in ("", "--arm", "--system")}
            faults = judge(case, results)
        cells = [f"exit {got['status']}{' (n.c.)' if NOT_CHECKED in got['verdict'] else ''}"
                 for got in results.values()]
        print(f"{case.name:<34} {cells[0]:<18} {cells[1]:<18} {cells[2]:<18}"
              f"{'' if faults else 'agree'}", flush=True)
        for backend, got in results.items():
            print(f"    {backend or 'simulated':<10} {got['seconds']:5.1f} s  verdict: {got['verdict']}")
        for fault in faults:
            failed += 1
            print(f"  FAULT: {fault}")
        if faults:
            for backend, got in results.items():
                print(f"--- {backend or 'simulated hub'}'s output:\n{got['output'][-3000:]}")
    print("passed" if not failed else f"FAILED: {failed} disagreement(s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
