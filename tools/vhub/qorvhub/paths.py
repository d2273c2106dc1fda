"""Where the virtual hub finds its parts and keeps its cache."""
import os
import shutil
import subprocess
from pathlib import Path

TOOL_DIR = Path(__file__).resolve().parent.parent
KERNEL_SOURCE = Path("/usr/src/linux-source-6.1.tar.xz")
KERNEL_SOURCE_PACKAGE = "linux-source-6.1"
BUSYBOX_PACKAGE = "busybox-static:armel"
ARMEL_LIB_DIR = Path("/usr/lib/arm-linux-gnueabi")
CROSS_PREFIX = "arm-linux-gnueabi-"


def cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "qor-vhub"


def package_version(name: str) -> str:
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def missing_parts(with_busybox: bool = False) -> list:
    """What this machine lacks to run a virtual hub, each with its reason (and
    the hub's BusyBox too, with_busybox)."""
    missing = []
    if not shutil.which("qemu-system-arm"):
        missing.append("qemu-system-arm is not installed (Debian package qemu-system-arm)")
    if not KERNEL_SOURCE.exists():
        missing.append(f"the kernel source {KERNEL_SOURCE} is missing (Debian package {KERNEL_SOURCE_PACKAGE})")
    if not shutil.which(CROSS_PREFIX + "gcc"):
        missing.append("the arm-linux-gnueabi cross compiler is missing (Debian package gcc-arm-linux-gnueabi)")
    for tool in ("mke2fs", "debugfs", "e2fsck", "mcopy", "mdir", "mtype", "mkfs.vfat", "fsck.fat", "sfdisk",
                 "qemu-arm", "bison", "flex", "bc"):
        if not shutil.which(tool):
            missing.append(f"{tool} is missing")
    if with_busybox:
        try:
            busybox_path()
        except RuntimeError as error:
            missing.append(str(error))
    return missing


# Debian's busybox-static for armel cannot be installed beside the host's own
# busybox-static (same name, another architecture); scripts/deps unpacks it here.
BUSYBOX_DIRS = [Path("/usr/local/lib/qor-vhub/busybox-armel")]


def busybox_path() -> Path:
    override = os.environ.get("QOR_VHUB_BUSYBOX")
    candidates = [Path(override)] if override else []
    candidates += [folder / "bin/busybox" for folder in BUSYBOX_DIRS]
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    raise RuntimeError("BusyBox for armel is missing: scripts/deps unpacks Debian's "
                       f"{BUSYBOX_PACKAGE} into {BUSYBOX_DIRS[0]}")
