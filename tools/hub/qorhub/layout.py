"""What a rehearsal lays out before the hub boots, the same for both backends:
the hub's own files, the simulated controller's configuration, and the
installed programs of a build."""
import json
import os
import shutil
import subprocess
import tarfile
from pathlib import Path

from qorvhub import rootfs

FAKETIME_LIB = "/usr/$LIB/faketime/libfaketime.so.1"
# The stand-ins' records keep real time, so that the timeline orders them right.
FAKETIME_SKIP = "mount,umount,sync,killall"
REAL_MOUNTS = {"mount": shutil.which("mount", path="/usr/bin:/bin") or "/bin/mount"}
HUB_LOGS = ("err1", "err2", "err", "client", "auth_usb")


class UsageError(RuntimeError):
    """A command line or an input the rehearsal cannot take (exit status 2)."""


def lay_hub_files(target: Path, hub_files: Path = None) -> None:
    """A working hub's own files (the client's folder and configuration, the
    five log files, empty), or those of --hub-files."""
    if hub_files:
        shutil.copytree(hub_files, target, symlinks=True, dirs_exist_ok=True)
        return
    (target / "var").mkdir(parents=True, exist_ok=True)
    (target / "mnt" / "app" / "client").mkdir(parents=True, exist_ok=True)
    for log in HUB_LOGS:
        (target / "var" / f"{log}.log").write_bytes(b"")
    (target / "mnt" / "app" / "client" / "config.properties").write_text("utc-offset=0\n")


def sim_config(path: Path = None, speed_up: float = 1, clock_running: bool = False) -> dict:
    """The simulator's configuration: the user's, with the controller answering at
    once when the programs' clock runs faster than real time."""
    config = {}
    if path:
        try:
            config = json.loads(Path(path).read_text())
        except ValueError:
            config = None
        if not isinstance(config, dict):
            raise UsageError(f"{path} is not a JSON object (see docs/simulator.md)")
    if speed_up != 1:
        config.setdefault("processing_ms", 0)
        config.setdefault("wire_time", False)
    if clock_running and "clock_bcd" not in config:
        config.setdefault("clock", {})["running"] = True
    return config


# Where the rehearsal's own helpers lie in the simulated hub's root, apart from the hub's files.
HELPERS = "/.rehearsal"


def install_programs(build: Path, work: Path, arm: bool, speed_up: float) -> str:
    """The build's hub files installed as on the hub into WORK/root; returns the
    folder on the hub whose programs the init scripts start: the installed
    /usr/sbin, or wrappers in WORK/sbin (on the hub HELPERS/sbin) that run them
    under libfaketime (the fast pauses) and under qemu-arm on the hub's core."""
    if not (build / "bin" / "qor-startup").exists():
        raise UsageError(f"no programs in {build}/bin: build them first "
                         f"(scripts/build {'all' if arm else 'native'})")
    if arm and not shutil.which("qemu-arm"):
        raise UsageError("qemu-arm is missing (Debian package qemu-user)")
    rootfs.install_hub_files(build, work / "root", strip=False)
    if not arm and speed_up == 1:
        return "/usr/sbin"
    sbin = work / "sbin"
    sbin.mkdir()
    for program in ("qor-startup", "qorutil", "qor-watchdog"):
        run = []
        if speed_up != 1:
            run += ["env", f"'FAKETIME=+0 x{speed_up:g}'", f"FAKETIME_SKIP_CMDS={FAKETIME_SKIP}"]
        if arm:
            # qemu-arm hands its environment on to the program; the preload goes to the program alone.
            run += [f"{HELPERS}/qemu-arm", "-cpu", "arm926"]
            if speed_up != 1:
                run += [f"-E 'LD_PRELOAD={FAKETIME_LIB}'"]
        elif speed_up != 1:
            # A sanitized build's runtime wants to come first; the preload does it no harm.
            run += [f"'LD_PRELOAD={FAKETIME_LIB}'", '"ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0"']
        wrapper = sbin / program
        wrapper.write_text(f"#!/bin/sh\nexec {' '.join(run)} /usr/sbin/{program} \"$@\"\n")
        wrapper.chmod(0o755)
    return f"{HELPERS}/sbin"


def folder_mib(folder: Path) -> int:
    """MiB for an image of a folder's files, with room for what the boot writes."""
    used = 0
    for base, _, files in os.walk(folder):
        for name in files:
            try:
                used += os.lstat(os.path.join(base, name)).st_size
            except OSError:
                pass
    return max(32, (used >> 20) + 17)


def checked_run(command: list, what: str) -> None:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed: {(done.stderr or done.stdout).strip()}")


def is_program(head: bytes) -> bool:
    return head[:4] == b"\x7fELF"


def _member_head(archive: Path, name: str = "authorizer.sh") -> bytes:
    try:
        with tarfile.open(archive, "r:gz") as tar:
            for member in tar:
                if member.name.lstrip("./") == name and member.isfile():
                    return tar.extractfile(member).read(4)
    except (tarfile.TarError, OSError, EOFError):
        pass
    return b""


def programs_carried(sticks: list, package: str = None) -> list:
    """The scripts of the first stick and of the package that are programs, not
    scripts: the simulated hub runs them on the PC, not as the hub would."""
    found = []
    if sticks:
        script, archive = Path(sticks[0]) / "authorizer.sh", Path(sticks[0]) / "authorizer.tar.gz"
        if script.is_file():
            if is_program(script.read_bytes()[:4]):
                found.append(f"the stick's authorizer.sh")
        elif archive.is_file() and is_program(_member_head(archive)):
            found.append("the authorizer.sh of the stick's authorizer.tar.gz")
    if package and is_program(_member_head(Path(package))):
        found.append("the package's installer")
    return found
