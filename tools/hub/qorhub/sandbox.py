"""The simulated hub as a backend: the hub's programs of a build (natively,
or the ARM build under qemu-arm) in the hub sandbox (qor-sandbox), with the
simulated controller, BusyBox as the userland and each stick a folder.

The sandbox runs `qor-hub __inside WORK`, which lays the hub's files, starts
the hub's init script on a console of its own and follows the boot from
inside, where the sticks' nodes and the records are."""
import fcntl
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

from qorvhub.records import JsonLinesTail, KeypadTexts

from .layout import REAL_MOUNTS
from .rehearsal import Rehearsal

INIT_SCRIPT = ["/bin/ash", "/etc/init.d/qor-startup", "start"]


class PtyChild:
    """A command on a pseudo-terminal of its own, as the init script runs on the hub's console."""

    def __init__(self, command: list):
        master, slave = pty.openpty()
        attributes = termios.tcgetattr(slave)
        attributes[1] &= ~termios.ONLCR  # the lines as the program wrote them
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.master = master
        flags = fcntl.fcntl(master, fcntl.F_GETFL)
        fcntl.fcntl(master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self.partial = b""

    def read_lines(self, timeout: float) -> list:
        if self.master is None:
            return []
        ready, _, _ = select.select([self.master], [], [], timeout)
        data = b""
        while ready:
            try:
                chunk = os.read(self.master, 4096)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:  # the console closed: everything is read
                chunk = b""
            if not chunk:
                os.close(self.master)
                self.master = None
                break
            data += chunk
        *complete, self.partial = (self.partial + data).split(b"\n")
        return [line.decode(errors="replace").rstrip("\r") for line in complete]

    def rest(self) -> list:
        lines = self.read_lines(0)
        if self.partial:
            lines.append(self.partial.decode(errors="replace").rstrip("\r"))
            self.partial = b""
        return lines

    def kill(self) -> None:
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class SandboxBackend:
    whole_board = False
    mounts_from_console = False
    hub_root = ""

    def __init__(self, state: Path, speed_up: float, stick_folders: list, unchecked: list):
        self.sim_record = state / "sim-record.jsonl"
        self.stand_ins = state / "standins.jsonl"
        self.speed_up = speed_up
        self.stick_folders = stick_folders
        self.unchecked = unchecked
        self.child = None
        self.exit_status = None

    def start(self) -> None:
        self.child = PtyChild(INIT_SCRIPT)

    def console_lines(self, timeout: float) -> list:
        if self.exit_status is not None:
            return self.child.rest()
        return self.child.read_lines(timeout)

    def ended(self) -> bool:
        status = self.child.process.poll()
        if status is not None and self.exit_status is None:
            self.exit_status = status if status >= 0 else 128 - status
        return status is not None

    def pull_sticks(self) -> None:
        for entry in Path("/dev/scsi").glob("*"):
            shutil.rmtree(entry, ignore_errors=True)

    def kill(self) -> None:
        self.child.kill()
        self.child.process.wait()

    def finish(self) -> None:
        self.child.kill()

    def faults(self) -> list:
        return []


# --- inside the sandbox ----------------------------------------------------------
def hub_userland(state: Path) -> None:
    """BusyBox's applets after the stand-ins, and /bin/sh is BusyBox too; nothing
    that would act on the host's power."""
    busybox = shutil.which("busybox")
    applets = subprocess.run([busybox, "--list"], capture_output=True, text=True, check=True).stdout.split()
    folder = state / "hub-bin"
    folder.mkdir(exist_ok=True)
    for applet in applets:
        if applet in ("reboot", "halt", "poweroff", "busybox") or (state / "bin" / applet).exists():
            continue
        (folder / applet).symlink_to(busybox)
    # The real mount: the stand-in on PATH would record this as the boot's.
    subprocess.run([REAL_MOUNTS["mount"], "--bind", busybox, os.path.realpath("/bin/sh")], check=True)


def copy_into_root(source: Path, target: Path) -> None:
    """The files of source laid over target, with their modes but not their owners."""
    for entry in source.iterdir():
        destination = target / entry.name
        if entry.is_dir() and not entry.is_symlink():
            destination.mkdir(exist_ok=True)
            copy_into_root(entry, destination)
        else:
            shutil.copy2(entry, destination, follow_symlinks=False)


class KeypadShower:
    """For the shell: a line on the terminal per change of a keypad display."""

    def __init__(self, record: Path):
        self.tail = JsonLinesTail(record)
        self.keypads = KeypadTexts()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while not self.stopping.wait(0.1):
            for entry in self.tail.new_entries():
                shown = self.keypads.seen(entry)
                if shown:
                    os.write(2, f"\r[{shown}]\n".encode())

    def stop(self) -> None:
        self.stopping.set()
        self.thread.join(1)


def inside(work: Path, out) -> int:
    settings = json.loads((work / "settings.json").read_text())
    state = Path(os.environ["QOR_SANDBOX"])
    copy_into_root(work / "hub-files", Path("/"))
    for script in (work / "root" / "etc" / "init.d").iterdir():
        shutil.copy2(script, Path("/etc/init.d") / script.name)
    if settings["dev_mode"]:
        Path("/etc/init.d/telnetd").touch()
    hub_userland(state)
    os.environ["QOR_SBIN"] = settings["sbin"]
    os.environ["PATH"] = f"{state / 'bin'}:{state / 'hub-bin'}:{settings['sbin']}"
    os.chdir("/")
    names = dict(zip(settings["sticks"], settings["stick_names"]))
    if settings["mode"] == "boot":
        backend = SandboxBackend(state, settings["speed_up"], settings["sticks"], settings["unchecked"])
        return Rehearsal(backend, out, settings["package_given"], settings["time_limit"], names).run()
    shower = KeypadShower(state / "sim-record.jsonl")
    print("qor-hub: a shell in the simulated hub. /dev/ttyAM1 is the simulated controller;\n"
          "qorutil, qor-watchdog and qor-startup are on PATH; /etc/init.d holds the init\n"
          "scripts. Keypad changes show as [keypad ...] lines. Leave with exit.", file=sys.stderr)
    if settings["sticks"]:
        nodes = " ".join(str(p) for p in sorted(Path("/dev/scsi").glob("*/bus0/target0/lun0/part1")))
        print(f"Sticks are in: {nodes} (pull them: rm -r /dev/scsi/*)", file=sys.stderr)
    try:
        return subprocess.run(["/bin/ash", "-i"], env={**os.environ, "PS1": "hub# ", "HOME": "/tmp"}).returncode
    finally:
        shower.stop()
