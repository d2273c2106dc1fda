"""Assembles the virtual hub's root file system (an initramfs): the hub's
installed files (cmake --install, component hub), BusyBox, the boot scripts
and, for a dynamic build, Debian's armel run-time libraries."""
import shutil
import subprocess
import tempfile
from pathlib import Path

from . import paths
from .cpio import CpioWriter

GUEST_DIR = paths.TOOL_DIR / "guest"
# The order in which the hub starts its init scripts.
BOOT_ORDER = [("S50qor-startup", "qor-startup"), ("S60orvelusb", "orvelusb"),
              ("S70qor-watchdog", "qor-watchdog"), ("S99vhub-boot-hook", "vhub-boot-hook")]
# Log files that a hub in service has from its earlier life; the startup task
# archives them onto a stick.
HUB_LOGS = ["var/err1.log", "var/err2.log", "var/err.log", "var/client.log"]
LOADER = "ld-linux.so.3"


def install_hub_files(build_dir: Path, destination: Path, strip: bool = True) -> None:
    """The build's hub files as `cmake --install` lays them, under destination."""
    done = subprocess.run(["cmake", "--install", str(build_dir), *(["--strip"] if strip else []), "--component",
                           "hub", "--prefix", "/usr"], capture_output=True, text=True,
                          env={**_environ(), "DESTDIR": str(destination)})
    # The install also writes its manifest into the build folder, which a user
    # other than the builder may not be allowed to: the files are what counts.
    if done.returncode != 0 and not (destination / "usr" / "sbin" / "qor-startup").exists():
        raise RuntimeError(f"cmake --install {build_dir} failed: {done.stderr.strip()}")


def _environ():
    import os
    return dict(os.environ)


def busybox_applets(busybox: Path) -> list:
    result = subprocess.run(["qemu-arm", str(busybox), "--list-full"], check=True,
                            capture_output=True, text=True)
    return result.stdout.split()


def needed_libraries(program: Path) -> list:
    result = subprocess.run([paths.CROSS_PREFIX + "readelf", "-d", str(program)],
                            capture_output=True, text=True)
    needed = []
    for line in result.stdout.splitlines():
        if "(NEEDED)" in line:
            needed.append(line.split("[", 1)[1].split("]", 1)[0])
    return needed


def is_dynamic(program: Path) -> bool:
    result = subprocess.run([paths.CROSS_PREFIX + "readelf", "-l", str(program)],
                            capture_output=True, text=True)
    return "INTERP" in result.stdout


def library_closure(programs: list) -> list:
    """The armel libraries the programs load, directly or through others."""
    wanted, queue = [], [lib for program in programs for lib in needed_libraries(program)]
    while queue:
        name = queue.pop()
        if name in wanted:
            continue
        source = paths.ARMEL_LIB_DIR / name
        if not source.exists():
            raise RuntimeError(f"{name} is missing from {paths.ARMEL_LIB_DIR} (Debian's armel run-time libraries)")
        wanted.append(name)
        queue.extend(needed_libraries(source.resolve()))
    return sorted(wanted)


def add_tree(root: CpioWriter, folder: Path, at: str = "") -> None:
    """The files, folders and links below folder, at `at` in the root."""
    if at:
        root.directory(at)
    first_names = {}  # (device, inode) of a file with more than one name -> its first name
    for path in sorted(folder.rglob("*")):
        name = str(Path(at) / path.relative_to(folder))
        if path.is_symlink():
            root.symlink(name, str(path.readlink()))
        elif path.is_dir():
            root.directory(name, path.stat().st_mode & 0o7777)
        elif path.is_file():
            info = path.stat()
            key = (info.st_dev, info.st_ino)
            if info.st_nlink > 1 and key in first_names:
                root.hard_link(name, first_names[key])
                continue
            if info.st_nlink > 1:
                first_names[key] = name
            root.host_file(name, path)


def build_root(build_dir: Path, target: Path, extra_files: dict = None, var_folder: Path = None,
               host_files: dict = None) -> dict:
    """Writes the initramfs to target; returns what went in (programs,
    libraries, and the tree: each path's mode and contents, a link's target).
    The hub's /var holds var_folder's files when given (else empty log files);
    host_files maps a path in the root to a host file put there."""
    busybox = paths.busybox_path()
    root = CpioWriter()
    for folder in ("proc", "sys", "dev", "tmp", "mnt/app", "mnt/cf", "root", "var", "etc/rc.d", "lib",
                   "usr/lib"):
        root.directory(folder)
    root.directory("tmp", 0o1777)
    root.char_device("dev/console", 5, 1)
    root.char_device("dev/null", 1, 3, 0o666)
    root.host_file("bin/busybox", busybox, 0o755)
    for applet in busybox_applets(busybox):
        if not root.has(applet):
            root.symlink(applet, "/bin/busybox")
    root.symlink("init", "/bin/busybox")
    root.file("etc/inittab", (GUEST_DIR / "inittab").read_bytes())
    root.file("etc/profile", (GUEST_DIR / "profile").read_bytes())
    root.file("etc/mdev.conf", (GUEST_DIR / "mdev.conf").read_bytes())
    root.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    root.file("etc/group", b"root:x:0:\n")
    root.file("etc/init.d/rcS", (GUEST_DIR / "rcS").read_bytes(), 0o755)
    root.file("etc/init.d/orvelusb", (GUEST_DIR / "orvelusb").read_bytes(), 0o755)
    root.file("etc/init.d/vhub-boot-hook", (GUEST_DIR / "boot-hook").read_bytes(), 0o755)
    root.file("usr/bin/jamvm", (GUEST_DIR / "jamvm").read_bytes(), 0o755)
    if var_folder is None:
        for log in HUB_LOGS:
            root.file(log, b"")
    else:
        add_tree(root, Path(var_folder), "var")

    with tempfile.TemporaryDirectory(prefix="qor-vhub-root-") as scratch:
        installed = Path(scratch)
        install_hub_files(build_dir, installed)
        add_tree(root, installed)
        programs = sorted(path for path in (installed / "usr" / "sbin").glob("*") if path.is_file())
        if not programs:
            raise RuntimeError(f"{build_dir} installed no programs")
        dynamic = [program for program in programs if is_dynamic(program)]
        # libfaketime (the dynamic build's speed-up of the watchdog's minutes)
        # loads libraries of its own that the programs need not.
        faketime = paths.ARMEL_LIB_DIR / "faketime" / "libfaketime.so.1"
        loaded = dynamic + ([faketime.resolve()] if dynamic and faketime.exists() else [])
        libraries = library_closure(loaded) if dynamic else []
    for link, script in BOOT_ORDER:
        if not root.has(f"etc/init.d/{script}"):
            raise RuntimeError(f"the init script /etc/init.d/{script} is missing from the root")
        root.symlink(f"etc/rc.d/{link}", f"../init.d/{script}")
    for library in libraries:
        root.host_file(f"lib/{library}", (paths.ARMEL_LIB_DIR / library).resolve(), 0o755)
    if libraries:
        root.host_file(f"lib/{LOADER}", (paths.ARMEL_LIB_DIR / LOADER).resolve(), 0o755)
        if faketime.exists():
            root.host_file("usr/lib/faketime/libfaketime.so.1", faketime.resolve(), 0o755)
    for name, data in (extra_files or {}).items():
        root.file(name, data, 0o644)
    for name, source in (host_files or {}).items():
        root.host_file(name, Path(source))
    root.write_gzip(target)
    return {"programs": [p.name for p in programs], "dynamic": bool(dynamic), "libraries": libraries,
            "tree": {name: (mode, data) for name, (mode, data, _) in root.entries.items()}}
