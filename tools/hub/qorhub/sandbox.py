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

from .changes import snapshot
from .layout import HELPERS, REAL_MOUNTS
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
    unread = ()

    def __init__(self, root, speed_up: float, stick_folders: list, unchecked: list, state: Path):
        self.root = root
        self.hub_root = str(root.path)
        self.watched = root.watched()
        self.lent = root.lent  # what of the PC lies in the hub's root: not the hub's
        self.sim_record = state / "sim-record.jsonl"
        self.stand_ins = state / "standins.jsonl"
        self.speed_up = speed_up
        self.stick_folders = stick_folders
        self.unchecked = unchecked
        self.child = None
        self.exit_status = None

    def start(self) -> None:
        self.child = PtyChild(self.root.command(*INIT_SCRIPT))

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

    def hub_snapshot(self, names: dict) -> dict:
        return snapshot(names, self.lent)


# --- inside the sandbox ----------------------------------------------------------
# BusyBox applets the hub's root leaves out: they act on the machine itself
# (its power, clock, kernel modules, swap), which here is the PC's.
LEFT_OUT = {"reboot", "halt", "poweroff", "hwclock", "rdate", "ntpd", "adjtimex", "insmod", "rmmod", "modprobe",
            "depmod", "swapon", "swapoff", "mkswap", "sysctl", "busybox"}
# The PC's libraries, which the native programs and qemu-arm load; read-only in the hub's root.
HOST_LIBRARIES = ("usr/lib", "usr/lib64", "usr/lib32", "usr/libx32")
WATCHED = ("/bin", "/etc", "/home", "/mnt", "/root", "/sbin", "/tmp", "/usr", "/var")


def mount(*args: str) -> None:
    done = subprocess.run([REAL_MOUNTS["mount"], *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"mount {' '.join(args)}: {done.stderr.strip()}")


def bind(source: str, target: Path, read_only: bool = False) -> str:
    if Path(source).is_dir():
        target.mkdir(parents=True, exist_ok=True)
    else:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.touch()
    mount("--rbind", source, str(target))
    if read_only:
        mount("-o", "remount,bind,ro", str(target))
    return str(target)


def copy_into_root(source: Path, target: Path) -> None:
    """The files of source laid over target, with their modes but not their owners."""
    for entry in source.iterdir():
        destination = target / entry.name
        if entry.is_dir() and not entry.is_symlink():
            destination.mkdir(exist_ok=True)
            copy_into_root(entry, destination)
        else:
            shutil.copy2(entry, destination, follow_symlinks=False)


class HubRoot:
    """The simulated hub's root of its own, on a tmpfs of the sandbox: the hub's
    installed files and own files, BusyBox as its userland, the sandbox's /dev
    and a /proc; the PC's libraries read-only, and the sticks and the host tools
    the boot needs at their own paths. Whatever the hub's scripts write lands
    here, never on the PC."""

    def __init__(self, work: Path, settings: dict, state: Path, tools: Path):
        self.path = work / "hub-root"
        self.path.mkdir()
        self.lent = []  # what of the PC lies in the hub's root: not the hub's
        mount("-t", "tmpfs", "-o", "mode=755", "qor-hub-root", str(self.path))
        root = self.path
        for folder in ("bin", "sbin", "usr/bin", "usr/sbin", "etc/init.d", "dev", "proc", "root", "home",
                       "mnt/cf", "mnt/app", "var", HELPERS.strip("/")):
            (root / folder).mkdir(parents=True, exist_ok=True)
        (root / "tmp").mkdir(mode=0o1777)
        (root / "tmp").chmod(0o1777)
        # The application flash holds what it holds on the virtual hub too.
        mount("-t", "tmpfs", "-o", f"size={settings['app_size']}m,mode=755", "qor-hub-app", str(root / "mnt" / "app"))
        copy_into_root(work / "root", root)
        copy_into_root(work / "hub-files", root)
        if (work / "sbin").is_dir():
            shutil.copytree(work / "sbin", root / HELPERS.strip("/") / "sbin")
        (root / "etc" / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
        (root / "etc" / "group").write_text("root:x:0:\n")
        if settings["dev_mode"]:
            (root / "etc" / "init.d" / "telnetd").touch()
        self._busybox()
        (root / "etc" / "init.d" / "orvelusb").symlink_to(tools / "qor-standin")
        self._host_parts(settings, state, tools)

    def _busybox(self) -> None:
        busybox = shutil.which("busybox")
        shutil.copy(busybox, self.path / "bin" / "busybox")
        applets = subprocess.run([busybox, "--list-full"], capture_output=True, text=True, check=True).stdout.split()
        for applet in applets:
            link = self.path / applet
            if Path(applet).name in LEFT_OUT or link.exists() or link.is_symlink():
                continue
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to("/bin/busybox")

    def _host_parts(self, settings: dict, state: Path, tools: Path) -> None:
        root = self.path
        for name in ("lib", "lib64", "lib32", "libx32"):
            host = Path("/") / name
            if host.is_symlink():
                (root / name).symlink_to(os.readlink(host))
            elif host.is_dir():
                self.lent.append(bind(str(host), root / name, read_only=True))
        for name in HOST_LIBRARIES:
            if (Path("/") / name).is_dir() and not (Path("/") / name).is_symlink():
                self.lent.append(bind("/" + name, root / name, read_only=True))
        qemu = shutil.which("qemu-arm")
        if qemu:
            self.lent.append(bind(qemu, root / HELPERS.strip("/") / "qemu-arm", read_only=True))
        # At their own paths: the stand-ins on PATH and the sandbox's stick map name them so.
        self.lent.append(bind(str(tools), root / str(tools).lstrip("/"), read_only=True))
        for folder in settings["sticks"]:
            self.lent.append(bind(folder, root / folder.lstrip("/")))
        bind("/dev", root / "dev")
        mount("-t", "proc", "qor-hub-proc", str(root / "proc"))

    def command(self, *command: str) -> list:
        return ["chroot", str(self.path), *command]

    def watched(self) -> list:
        return list(WATCHED)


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
    root = HubRoot(work, settings, state, Path(os.environ["QOR_SANDBOX_TOOLS"]))
    os.environ["QOR_SBIN"] = settings["sbin"]
    os.environ["PATH"] = f"{state / 'bin'}:/bin:/sbin:/usr/bin:/usr/sbin:{settings['sbin']}"
    os.environ["HOME"] = "/root"
    names = dict(zip(settings["sticks"], settings["stick_names"]))
    if settings["mode"] == "boot":
        backend = SandboxBackend(root, settings["speed_up"], settings["sticks"], settings["unchecked"],
                                 state)
        return Rehearsal(backend, out, settings["package_given"], settings["time_limit"], names).run()
    shower = KeypadShower(state / "sim-record.jsonl")
    print("qor-hub: a shell in the simulated hub. /dev/ttyAM1 is the simulated controller;\n"
          "qorutil, qor-watchdog and qor-startup are on PATH; /etc/init.d holds the init\n"
          "scripts. Keypad changes show as [keypad ...] lines. Leave with exit.", file=sys.stderr)
    if settings["sticks"]:
        nodes = " ".join(str(p) for p in sorted(Path("/dev/scsi").glob("*/bus0/target0/lun0/part1")))
        print(f"Sticks are in: {nodes} (pull them: rm -r /dev/scsi/*)", file=sys.stderr)
    try:
        return subprocess.run(root.command("/bin/ash", "-i"), env={**os.environ, "PS1": "hub# "}).returncode
    finally:
        shower.stop()
