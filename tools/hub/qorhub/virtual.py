"""The virtual hub as a backend: the ARM build booted from power-on by the
hub's init scripts on a real ARM kernel under qemu-system-arm, each stick a
vfat image of its folder, /mnt/app an ext2 disk image. The hub's files are
read back from the images and the board afterwards, under WORK/view."""
import os
import queue
import subprocess
import re
import shutil
from pathlib import Path

from qorvhub import appdisk, kernel, rootfs, stick
from qorvhub.hub import finish, prepare, remove

from .changes import bring_back, entry_of, snapshot, snapshot_of_tar
from .layout import folder_mib

STATUS_LINE = re.compile(r"^rcS: /etc/rc\.d/S[0-9]+qor-startup start: exit status ([0-9]+)$")
BOOT_COMPLETE = re.compile(r"^rcS: boot complete$")
COLLECTED = ("/var", "/tmp/update-log.txt", "/tmp/update-err.txt")
# The folders of the board's own root (an initramfs) that "what changed"
# covers: read from the root as built, and from the board after the boot.
BOARD_FOLDERS = ("/bin", "/etc", "/home", "/lib", "/root", "/sbin", "/tmp", "/usr")


def ensure_kernel(out) -> None:
    if not kernel.cached_image().exists():
        out.write("== the virtual hub's kernel is built first\n")
        out.flush()
    kernel.ensure_kernel()


class VirtualBackend:
    whole_board = True
    mounts_from_console = True
    speed_up = 1
    stand_ins = None
    unchecked = []
    watched = ["/mnt/app", "/var", *BOARD_FOLDERS]
    unread = ()  # of watched, what could not be read after the boot

    def __init__(self, work: Path, build: Path, hub_files: Path, sticks: list, sim_config: dict, sim_program: Path,
                 dev_mode: bool, dry_run: bool, app_size: int, trusted_keys: dict = None):
        self.work = work
        self.view = work / "view"
        self.sticks = sticks  # the folders given
        self.dry_run = dry_run
        self.lines = queue.Queue()
        self.exit_status = None
        self.complete = False
        root_files = {}
        if dev_mode:
            (work / "telnetd").write_bytes(b"")
            root_files["etc/init.d/telnetd"] = work / "telnetd"
        root_files.update(trusted_keys or {})  # the keys the hub holds, in its key folder
        built = rootfs.build_root(build, work / "root.cpio.gz", var_folder=hub_files / "var", host_files=root_files)
        self.board = board_snapshot(built["tree"], str(self.view))
        try:
            appdisk.make_disk(work / "app.img", hub_files / "mnt" / "app", app_size)
        except subprocess.CalledProcessError as error:
            raise RuntimeError(f"the hub's /mnt/app files do not go on a disk of {app_size} MiB (--app-size): "
                               f"{error.stderr.decode(errors='replace').strip()}") from None
        appdisk.unpack(work / "app.img", self.view / "mnt" / "app")
        shutil.copytree(hub_files / "var", self.view / "var", symlinks=True)
        images = []
        for index, folder in enumerate(sticks):
            image = work / f"stick{index}.img"
            stick.make_stick(image, folder, folder_mib(folder))
            stick.unpack(image, self.view / "sticks" / f"stick{index}")
            images.append(image)
        self.stick_folders = [str(self.view / "sticks" / f"stick{i}") for i in range(len(sticks))]
        self.sticks_before = snapshot(self.stick_folders)
        self.session = prepare(work / "session", None, disk_image=work / "app.img", sticks=images,
                               sim_config=sim_config, root_image=work / "root.cpio.gz", kernel_args="quiet",
                               outbox=True, sim_program=sim_program, quiet_kernel=True)
        self.hub_root = str(self.view)
        self.sim_record = self.session.folder / "sim.jsonl"

    def start(self) -> None:
        self.session.on_line = self.lines.put
        self.session.start()

    def console_lines(self, timeout: float) -> list:
        lines = []
        try:
            lines.append(self.lines.get(timeout=timeout) if timeout else self.lines.get_nowait())
            while True:
                lines.append(self.lines.get_nowait())
        except queue.Empty:
            pass
        if self.complete:
            return []  # the console's shell greeting is no part of the boot
        for index, line in enumerate(lines):
            match = STATUS_LINE.match(line)
            if match and self.exit_status is None:
                self.exit_status = int(match.group(1))
            if BOOT_COMPLETE.match(line):
                self.complete = True
                return lines[:index + 1]
        return lines

    def ended(self) -> bool:
        return self.complete or self.session.qemu.poll() is not None

    def pull_sticks(self) -> None:
        for name in self.session.sticks_at_boot:
            self.session.pull(name)

    def kill(self) -> None:
        self.session.stop()

    def finish(self) -> None:
        """The board's /var and installer logs collected, its disks synced, the
        board stopped, the images unpacked, and what the hub wrote on each stick
        brought back into its folder, as a real stick's files would be there."""
        self.session.on_line = None
        self.board = self.board_now()
        finish(self.session, self.view, COLLECTED)
        if not self.dry_run:
            self.bring_back_sticks()

    def finish_shell(self) -> None:
        finish(self.session, self.view)
        if not self.dry_run:
            self.bring_back_sticks()

    def bring_back_sticks(self) -> None:
        for view, folder in zip(self.stick_folders, self.sticks):
            bring_back(view, self.sticks_before, folder)

    def faults(self) -> list:
        return list(self.session.failures)

    def hub_snapshot(self, names: dict) -> dict:
        return {**snapshot(names), **self.board}

    def board_now(self) -> dict:
        """The board's own folders as they are now; as they were built when
        the board has stopped (its root was in its memory), and said so."""
        if self.session.qemu is None or self.session.qemu.poll() is not None:
            self.unread = ("/var", *BOARD_FOLDERS)  # /var stays as it was laid out
            return self.board
        try:
            stream = self.session.tar_of(list(BOARD_FOLDERS))
        except (TimeoutError, RuntimeError) as error:
            self.session.failure(f"reading the board's own folders: {error}")
            return {}
        if stream is None:
            return {}
        with stream:
            return snapshot_of_tar(stream, str(self.view), BOARD_FOLDERS)

    def stop(self) -> None:
        self.session.stop()


def board_snapshot(tree: dict, view: str) -> dict:
    """What snapshot would see of the board's folders in the root as built."""
    prefixes = tuple(folder.strip("/") + "/" for folder in BOARD_FOLDERS)
    return {os.path.join(view, name): entry_of(mode, data)
            for name, (mode, data) in tree.items() if name.startswith(prefixes)}
