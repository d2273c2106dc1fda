"""One virtual hub session: qor-sim on the host at the board's second UART,
qemu-system-arm (versatilepb, ARM926EJ-S) booting the kernel and the hub's
root, the console kept as a log, and the board reset through QMP whenever the
simulated controller is asked for a reboot.

The session folder holds everything of one run:
  console.log   what the board wrote on its console, as it came
  timeline.log  the console lines and the session's own events, each with the
                seconds since power-on
  sim.jsonl     the simulator's record; sim.json its configuration
  qmp.sock      the QMP socket for plugging and pulling sticks (qor-vhub plug/pull)
  outbox.img    with an outbox: a raw disk (/dev/vdb) the board writes a tar
                stream onto when files are collected from it
"""
import json
import os
import re
import shutil
import shlex
import signal
import subprocess
import tarfile
import threading
import time
from pathlib import Path

from .qmp import Qmp
from .records import JsonLinesTail, KeypadTexts, RecordClock

USB_BUS = "usbhc.0"
# qemu's board model prints this on its standard output, the console's, when
# the kernel probes an interrupt-controller register it lacks: not the board's.
QEMU_NOTICE = b"vpb_sic_write: Bad register offset 0x2c\n"
POWER_ON_TIMEOUT = 10.0
# Sparse: room for a /var of any likely size costs nothing until written.
OUTBOX_MIB = 1024


class Session:
    def __init__(self, folder: Path, kernel, initramfs: Path, app_disk: Path, sim_program: Path,
                 sim_config: dict = None, rtc_base: str = None, icount: str = None,
                 sticks: dict = None, memory_mib: int = 128, extra_append: str = "",
                 outbox: bool = False, write_log: Path = None):
        self.folder = Path(folder)
        self.kernel = kernel
        self.initramfs = Path(initramfs)
        self.app_disk = Path(app_disk)
        self.sim_program = Path(sim_program)
        self.sim_config = sim_config or {}
        self.rtc_base = rtc_base
        self.icount = icount
        self.sticks_at_boot = dict(sticks or {})
        self.memory_mib = memory_mib
        self.extra_append = extra_append
        self.outbox = self.folder / "outbox.img" if outbox else None
        # With a write log, qemu's blklogwrites records every write and flush
        # that reaches the application disk (crash states are rebuilt from it).
        self.write_log = Path(write_log) if write_log else None
        # Called with each console line, each chunk of console output as it
        # came, and each of the session's own events.
        self.on_line = None
        self.on_output = None
        self.on_event = None
        self.console_commands = 0
        self.sim = None
        self.qemu = None
        self.lines = []
        self.lines_changed = threading.Condition()
        self.power_on = None
        self.resets = 0
        self.pending_reboot = None
        self.stopping = False
        self.stopped = False
        self.timeline = None
        self.threads = []
        self.failures = []
        self.keypads = KeypadTexts()
        self.record_clock = RecordClock()

    # --- start and stop -----------------------------------------------------
    def start(self) -> None:
        self.folder.mkdir(parents=True, exist_ok=True)
        for name in ("console.log", "timeline.log", "sim.jsonl", "qmp.sock", "supervisor.sock", "sim.slave"):
            (self.folder / name).unlink(missing_ok=True)
        if self.outbox:
            with open(self.outbox, "wb") as outbox:
                outbox.truncate(OUTBOX_MIB << 20)
        self.timeline = open(self.folder / "timeline.log", "a", buffering=1)
        self.console_log = open(self.folder / "console.log", "ab", buffering=0)
        try:
            self._start_sim()
            self._start_qemu()
        except BaseException:
            # Whatever did start ends with the failed start.
            self.stop()
            raise
        self._spawn(self._read_console)
        self._spawn(self._follow_sim_record)
        self._spawn(self._run_pending_reboots)

    def _spawn(self, target) -> None:
        def guarded():
            try:
                target()
            except Exception as error:  # a reader that stops must say so, not die unseen
                self.failure(f"{target.__name__.strip('_').replace('_', ' ')} stopped: {error}")
        thread = threading.Thread(target=guarded, daemon=True)
        thread.start()
        self.threads.append(thread)

    def failure(self, text: str) -> None:
        """A fault of the session itself, kept for the caller and put on the timeline."""
        self.failures.append(text)
        self.event(f"session fault: {text}")

    def _start_sim(self) -> None:
        config = self.folder / "sim.json"
        self.write_sim_config(self.sim_config)
        slave_file = self.folder / "sim.slave"
        self.sim = subprocess.Popen([str(self.sim_program), "--config", str(config),
                                     "--record", str(self.folder / "sim.jsonl"),
                                     "--slave-file", str(slave_file)],
                                    stdout=subprocess.DEVNULL, stderr=open(self.folder / "sim.err", "w"))
        deadline = time.monotonic() + POWER_ON_TIMEOUT
        while not slave_file.exists():
            if self.sim.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"qor-sim did not start (see {self.folder / 'sim.err'})")
            time.sleep(0.02)
        self.sim_slave = slave_file.read_text().strip()

    def write_sim_config(self, config: dict) -> None:
        target = self.folder / "sim.json"
        scratch = target.with_suffix(".json.tmp")
        scratch.write_text(json.dumps(config))
        os.replace(scratch, target)

    def qemu_command(self) -> list:
        append = "console=ttyAMA0 rdinit=/init " + self.extra_append
        command = ["qemu-system-arm", "-M", "versatilepb", "-cpu", "arm926", "-m", str(self.memory_mib),
                   "-kernel", str(self.kernel.zimage), "-dtb", str(self.kernel.dtb),
                   "-initrd", str(self.initramfs), "-append", append.strip(),
                   "-display", "none", "-monitor", "none", "-no-reboot",
                   "-serial", "stdio", "-serial", self.sim_slave,
                   "-qmp", f"unix:{self.folder / 'qmp.sock'},server=on,wait=off",
                   "-qmp", f"unix:{self.folder / 'supervisor.sock'},server=on,wait=off",
                   *self._app_disk_options(),
                   "-device", "virtio-blk-pci,drive=app",
                   "-device", "pci-ohci,id=usbhc"]
        if self.outbox:
            command += ["-drive", f"file={self.outbox},format=raw,if=none,id=outbox",
                        "-device", "virtio-blk-pci,drive=outbox"]
        if self.rtc_base:
            command += ["-rtc", f"base={self.rtc_base}"]
        if self.icount:
            command += ["-icount", self.icount]
        for node, image in self.sticks_at_boot.items():
            command += ["-blockdev", f"driver=raw,node-name={node},file.driver=file,file.filename={image}",
                        "-device", f"usb-storage,bus={USB_BUS},drive={node},id={node}"]
        return command

    def _app_disk_options(self) -> list:
        if not self.write_log:
            return ["-drive", f"file={self.app_disk},format=raw,if=none,id=app"]
        self.write_log.write_bytes(b"")
        return ["-blockdev", f"driver=file,node-name=app-disk,filename={self.app_disk}",
                "-blockdev", f"driver=file,node-name=app-log,filename={self.write_log}",
                "-blockdev", "driver=blklogwrites,node-name=app,file=app-disk,log=app-log,"
                             "log-sector-size=512,log-super-update-interval=1"]

    def _start_qemu(self) -> None:
        command = self.qemu_command()
        (self.folder / "qemu.cmd").write_text(" ".join(command) + "\n")
        self.qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.folder / "qemu.err", "w"))
        self.power_on = time.monotonic()
        self.event("power on")
        qmp = Qmp(self.folder / "supervisor.sock")
        # A reset asked of qemu must reboot the board, not end qemu.
        qmp.command("set-action", reboot="reset")
        qmp.close()

    def sync(self, timeout: float = 30) -> None:
        """Has the board write what it holds in its caches to its disks (the
        shell on its console runs sync), as a clean shutdown would."""
        self.run_on_console("sync", timeout)
        self.event("board synced its disks")

    def run_on_console(self, command: str, timeout: float) -> list:
        """Types command into the shell on the board's console, waits until it
        has run, and returns the console's lines meanwhile."""
        self.console_commands += 1
        mark = f"vhub-done-{self.console_commands}"
        start = self.line_count()
        self.type_on_console(f"{command}; echo {mark}\n")
        end = self.wait_for(f"^{mark}$", timeout, start)
        with self.lines_changed:
            return [line for _, line in self.lines[start:end]]

    def collect(self, paths: list, into: Path, timeout: float = 30) -> None:
        """Copies the board's files and folders at paths (absolute; those
        missing left out) into the folder into, through the outbox disk."""
        stream = self.tar_of(paths, timeout)
        if stream is None:
            return
        with stream:
            if hasattr(tarfile, "data_filter"):
                stream.extractall(into, filter="data")
            else:
                stream.extractall(into, [m for m in stream.getmembers() if m.isdir() or m.isfile()])

    def tar_of(self, paths: list, timeout: float = 30):
        """The board's files and folders at paths as a tar stream written onto
        the outbox disk (None: none of them is there). The board's root wrote
        it: read it as anyone's archive, never extract it blindly."""
        if not self.outbox:
            raise RuntimeError("this session has no outbox disk")
        names = " ".join(shlex.quote(path.lstrip("/")) for path in paths)
        # Zeros first: with nothing to copy, no stream of an earlier collection is read again.
        said = self.run_on_console(f"cd /; dd if=/dev/zero of=/dev/vdb bs=1k count=1 2>/dev/null; "
                                   f"tar -cf /dev/vdb $(ls -d {names} 2>/dev/null) || "
                                   f"echo vhub-collect-failed $?; sync", timeout)
        failed = [line for line in said if line.startswith("vhub-collect-failed ")]
        if failed:
            errors = [line for line in said if line.startswith("tar:")]
            raise RuntimeError(f"collecting {', '.join(paths)} from the board failed: tar exited with status "
                               f"{failed[0].split()[-1]}" + (f" ({'; '.join(errors[:3])})" if errors else ""))
        try:
            return tarfile.open(self.outbox)
        except tarfile.ReadError:
            return None

    def line_count(self) -> int:
        with self.lines_changed:
            return max(0, len(self.lines) - 1)

    def stop(self) -> None:
        if self.stopped:
            return
        self.stopped = True
        self.stopping = True
        if self.qemu and self.qemu.poll() is None:
            try:
                qmp = Qmp(self.folder / "supervisor.sock", timeout=2)
                qmp.command("quit")
                qmp.close()
            except Exception:
                pass
            try:
                self.qemu.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
        if self.sim and self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        for thread in self.threads:
            thread.join(timeout=2)
        self.event("stopped")
        if self.timeline:
            self.timeline.close()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- what the board says --------------------------------------------------
    def seconds(self) -> float:
        return time.monotonic() - self.power_on

    def event(self, text: str, seconds: float = None) -> None:
        if seconds is None:
            seconds = self.seconds() if self.power_on else 0
        if self.timeline and not self.timeline.closed:
            self.timeline.write(f"[{seconds:8.3f}] ** {text}\n")
        if self.on_event:
            self.on_event(text)

    def _read_console(self) -> None:
        pending = b""
        while True:
            chunk = self.qemu.stdout.read1(4096)
            if not chunk:
                break
            chunk = chunk.replace(QEMU_NOTICE, b"")
            self.console_log.write(chunk)
            if self.on_output:
                self.on_output(chunk)
            pending += chunk
            *complete, pending = pending.split(b"\n")
            if complete:
                stamp = self.seconds()
                with self.lines_changed:
                    for raw in complete:
                        line = raw.decode(errors="replace").rstrip("\r")
                        self.lines.append((stamp, line))
                        self.timeline.write(f"[{stamp:8.3f}] {line}\n")
                        if self.on_line:
                            self.on_line(line)
                    self.lines_changed.notify_all()

    def wait_for(self, pattern: str, timeout: float, start: int = 0) -> int:
        """Index of the first console line from start on that matches pattern."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.lines_changed:
            index = start
            while True:
                while index < len(self.lines):
                    if regex.search(self.lines[index][1]):
                        return index
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.qemu.poll() is not None):
                    raise TimeoutError(f"no console line matching {pattern!r} within {timeout} s "
                                       f"(console: {self.folder / 'console.log'})")
                self.lines_changed.wait(min(left, 0.5))

    def console_text(self) -> str:
        with self.lines_changed:
            return "\n".join(line for _, line in self.lines)

    def type_on_console(self, text) -> None:
        self.qemu.stdin.write(text if isinstance(text, bytes) else text.encode())
        self.qemu.stdin.flush()

    # --- the controller's record and its reboots -----------------------------
    def sim_record(self) -> list:
        path = self.folder / "sim.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    def keypad_texts(self) -> list:
        """(t_ms, text) of every keypad text, keypad 1 only."""
        return [(entry["t_ms"], entry["text"]) for entry in self.sim_record()
                if entry.get("event") == "state" and entry.get("what") == "keypad" and entry.get("keypad") == 1]

    def _follow_sim_record(self) -> None:
        tail = JsonLinesTail(self.folder / "sim.jsonl")
        while not self.stopping:
            for entry in tail.new_entries():
                self._on_sim_entry(entry)
            if tail.bad:
                self.failure(f"the simulator's record holds {tail.bad} line(s) that are not JSON objects")
                tail.bad = 0
            time.sleep(0.05)

    def _on_sim_entry(self, entry: dict) -> None:
        if "t_ms" not in entry:
            return
        # When the simulator saw it, not when the record was read here.
        when = self.record_clock.when(entry, time.monotonic()) - self.power_on
        if entry.get("event") != "state":
            return
        what = entry.get("what")
        shown = self.keypads.seen(entry)
        if shown:
            self.event(shown, when)
        elif what == "watchdog":
            self.event(f"controller watchdog {'armed for %s s' % entry['period'] if entry['armed'] else 'disarmed'}",
                       when)
        elif what == "reboot":
            if entry.get("cancelled"):
                self.event("controller: delayed reboot cancelled")
                self.pending_reboot = None
            elif entry.get("delay", 0) == 0:
                self.event("controller: reboot now")
                self.pending_reboot = None
                self.reset("the controller was asked for a reboot")
            else:
                self.event(f"controller: reboot in {entry['delay']} s")
                self.pending_reboot = time.monotonic() + entry["delay"]

    def _run_pending_reboots(self) -> None:
        while not self.stopping:
            due = self.pending_reboot
            if due is not None and time.monotonic() >= due:
                self.pending_reboot = None
                self.reset("the controller's delayed reboot ran out")
            time.sleep(0.1)

    def reset(self, why: str) -> None:
        if self.stopping or self.qemu.poll() is not None:
            return
        qmp = Qmp(self.folder / "supervisor.sock")
        qmp.command("system_reset")
        qmp.close()
        self.resets += 1
        self.event(f"board reset ({why})")

    def cut_power(self, while_off=None) -> None:
        """A power cut: the board stops, everything it had not written to its
        disks is lost, while_off() runs (the disk images are settled then), and
        the board starts again from power-on."""
        qmp = Qmp(self.folder / "supervisor.sock")
        try:
            qmp.command("stop")
            qmp.command("system_reset")
            self.resets += 1
            self.event("power cut")
            if while_off:
                while_off()
            qmp.command("cont")
        finally:
            qmp.close()

    # --- sticks -----------------------------------------------------------------
    def plug(self, image: Path, node: str) -> None:
        plug_stick(self.folder / "supervisor.sock", image, node)
        self.event(f"stick {node} plugged ({image})")

    def pull(self, node: str) -> None:
        pull_stick(self.folder / "supervisor.sock", node)
        self.event(f"stick {node} pulled")


def plug_stick(socket_path: Path, image: Path, node: str, timeout: float = 10) -> None:
    qmp = Qmp(socket_path, timeout)
    try:
        qmp.command("blockdev-add", driver="raw", **{"node-name": node},
                    file={"driver": "file", "filename": str(image)})
        qmp.command("device_add", driver="usb-storage", bus=USB_BUS, drive=node, id=node)
    finally:
        qmp.close()


def pull_stick(socket_path: Path, node: str, timeout: float = 10) -> None:
    """Pulls the stick; when this returns, qemu has closed (and so flushed) the image."""
    qmp = Qmp(socket_path, timeout)
    try:
        qmp.command("device_del", id=node)
        qmp.wait_event("DEVICE_DELETED", timeout=10, device=node)
        qmp.command("blockdev-del", **{"node-name": node})
    finally:
        qmp.close()
