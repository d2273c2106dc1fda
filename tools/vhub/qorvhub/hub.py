"""Puts a session together from a build: the kernel (cached), the root
assembled from the build's install, the application disk and the sticks."""
import os
import shutil
import tempfile
from pathlib import Path

from . import appdisk, kernel, paths, rootfs, stick
from .machine import Session


def default_sim(build_dir: Path) -> Path:
    """qor-sim of the native build beside an ARM build (build/arm -> build/native),
    or of this tree's native build."""
    override = os.environ.get("QOR_VHUB_SIM")
    if override:
        return Path(override)
    if build_dir is None:
        return paths.TOOL_DIR.parent.parent / "build" / "native" / "tools" / "bin" / "qor-sim"
    cache = Path(build_dir) / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("QOR_HOST_TOOLS_DIR:") and line.split("=", 1)[1]:
                candidate = Path(line.split("=", 1)[1]) / "qor-sim"
                if candidate.exists():
                    return candidate
    return Path(build_dir).resolve().parent / "native" / "tools" / "bin" / "qor-sim"


def prepare(session_dir: Path, build_dir: Path, app_folder: Path = None, disk_image: Path = None,
            sticks: list = (), sim_config: dict = None, rtc_base: str = None, icount: str = None,
            quiet_kernel: bool = False, sim_program: Path = None, root_files: dict = None,
            disk_type: str = "ext2", root_image: Path = None, kernel_args: str = "",
            outbox: bool = False, host_files: dict = None, write_log: Path = None) -> Session:
    """root_image: a root made before (qor-vhub root) instead of one from build_dir."""
    session_dir = Path(session_dir)
    session_dir.mkdir(parents=True, exist_ok=True)
    image = kernel.ensure_kernel(quiet=quiet_kernel)
    if root_image:
        initramfs = Path(root_image).resolve()
    else:
        initramfs = session_dir / "root.cpio.gz"
        rootfs.build_root(Path(build_dir), initramfs,
                          {name: text.encode() for name, text in (root_files or {}).items()},
                          host_files=host_files)
    if disk_image is None:
        disk_image = session_dir / "app.img"
        if app_folder is None:
            with tempfile.TemporaryDirectory() as empty:
                (Path(empty) / "client").mkdir()
                appdisk.make_disk(disk_image, Path(empty), fs_type=disk_type)
        else:
            appdisk.make_disk(disk_image, Path(app_folder), fs_type=disk_type)
    sim = Path(sim_program) if sim_program else default_sim(build_dir)
    if not sim.exists():
        raise RuntimeError(f"qor-sim is missing at {sim}: build the native tree first (scripts/build native)")
    named = {f"stick{index}": Path(stick).resolve() for index, stick in enumerate(sticks)}
    return Session(session_dir, image, initramfs, Path(disk_image).resolve(), sim,
                   sim_config=sim_config, rtc_base=rtc_base, icount=icount, sticks=named,
                   extra_append=kernel_args, outbox=outbox, write_log=write_log)


def finish(session: Session, unpack: Path = None, collect: list = (), sync: bool = True) -> None:
    """Collects the board's files at the paths collect into unpack, has it sync
    its disks (unless the end is a power cut), stops it, and unpacks the images:
    the disk into unpack/mnt/app, each stick given at power-on into
    unpack/sticks/NAME."""
    alive = session.qemu is not None and session.qemu.poll() is None
    try:
        if alive and collect and unpack:
            for path in collect:
                remove(unpack / path.lstrip("/"))
            session.collect(list(collect), unpack)
        if alive and sync:
            session.sync()
    except TimeoutError:
        session.failure("the shell on the board's console did not answer: nothing collected, disks not synced")
    except RuntimeError as error:
        session.failure(str(error))
    session.stop()
    if unpack:
        remove(unpack / "mnt" / "app")
        appdisk.unpack(session.app_disk, unpack / "mnt" / "app")
        for name, image in session.sticks_at_boot.items():
            remove(unpack / "sticks" / name)
            stick.unpack(image, unpack / "sticks" / name)


def remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()
