"""Builds the virtual hub's kernel once and keeps it in a cache outside the tree.

The cache entry is keyed by the kernel source package's version and a hash of
the configuration (the base defconfig, the added options and the compiler), so
it is rebuilt only when one of those changes.
"""
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from . import paths

BASE_CONFIG = "versatile_defconfig"
DTB_NAME = "versatile-pb.dtb"
# What a build of this configuration compiles, counted once; the progress
# line's estimate.
EXPECTED_UNITS = 1150
FIRST_BUILD_NOTE = "about 5 minutes on 2 idle cores"


class KernelImage:
    def __init__(self, folder: Path):
        self.folder = folder
        self.zimage = folder / "zImage"
        self.dtb = folder / DTB_NAME

    def exists(self) -> bool:
        return self.zimage.is_file() and self.dtb.is_file()


def config_fragment() -> Path:
    return paths.TOOL_DIR / "kernel.config"


def compiler_version() -> str:
    result = subprocess.run([paths.CROSS_PREFIX + "gcc", "-dumpfullversion"],
                            capture_output=True, text=True)
    return result.stdout.strip()


def cache_key() -> str:
    version = paths.package_version(paths.KERNEL_SOURCE_PACKAGE) or "unknown"
    digest = hashlib.sha256()
    digest.update(BASE_CONFIG.encode())
    digest.update(config_fragment().read_bytes())
    digest.update(compiler_version().encode())
    return f"kernel-{version}-{digest.hexdigest()[:12]}"


def cached_image() -> KernelImage:
    return KernelImage(paths.cache_dir() / cache_key())


def ensure_kernel(jobs: int = 2, quiet: bool = False) -> KernelImage:
    image = cached_image()
    if image.exists():
        return image
    image.folder.parent.mkdir(parents=True, exist_ok=True)
    # One build at a time: a second caller waits for the first one's kernel.
    with open(image.folder.with_name(image.folder.name + ".lock"), "w") as lock:
        if not quiet:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                say("waiting for the kernel build that is already running")
                wait_for_other_build(lock, image)
        else:
            fcntl.flock(lock, fcntl.LOCK_EX)
        if not image.exists():
            build_kernel(image, jobs, quiet)
    return image


def wait_for_other_build(lock, image: KernelImage) -> None:
    """Takes the lock once the build another run started has ended, telling its
    progress from that build's log meanwhile."""
    log = image.folder.with_name(image.folder.name + ".work") / "build.log"
    started, last_report = time.monotonic(), time.monotonic()
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            time.sleep(1)
        if time.monotonic() - last_report >= 15:
            last_report = time.monotonic()
            try:
                units = sum(1 for line in log.read_text(errors="replace").splitlines() if line.startswith("  CC "))
            except OSError:
                units = 0
            say(f"kernel (the build already running): {units} of about {EXPECTED_UNITS} files compiled; "
                f"waited {(time.monotonic() - started) / 60:.1f} min")


def say(text: str) -> None:
    print(f"qor-vhub: {text}", file=sys.stderr, flush=True)


def build_kernel(image: KernelImage, jobs: int, quiet: bool) -> None:
    for reason in paths.missing_parts():
        raise SystemExit(f"qor-vhub: cannot build the kernel: {reason}")
    say(f"building the kernel once, {FIRST_BUILD_NOTE} "
        f"(then cached in {image.folder})")
    work = image.folder.with_name(image.folder.name + ".work")
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    started = time.monotonic()
    try:
        source = unpack_source(work)
        log = work / "build.log"
        configure(source, log)
        compile_kernel(source, log, jobs, started, quiet)
        staging = image.folder.with_name(image.folder.name + ".new")
        shutil.rmtree(staging, ignore_errors=True)
        staging.mkdir()
        shutil.copy2(source / "arch/arm/boot/zImage", staging / "zImage")
        shutil.copy2(source / "arch/arm/boot/dts" / DTB_NAME, staging / DTB_NAME)
        shutil.copy2(source / ".config", staging / "config")
        shutil.rmtree(image.folder, ignore_errors=True)
        os.rename(staging, image.folder)
    except BaseException:
        keep = work / "build.log"
        if keep.exists():
            saved = image.folder.with_name(image.folder.name + ".failed.log")
            shutil.copy2(keep, saved)
            say(f"the kernel build failed; its log: {saved}")
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    say(f"kernel built in {time.monotonic() - started:.0f} s: {image.zimage}")


def unpack_source(work: Path) -> Path:
    say(f"unpacking {paths.KERNEL_SOURCE}")
    # All of it: Kconfig reads files all over the tree.
    excludes = []
    subprocess.run(["tar", "-xJf", str(paths.KERNEL_SOURCE), "-C", str(work), *excludes],
                   check=True)
    return work / "linux-source-6.1"


def make(source: Path, log: Path, *targets: str, jobs: int = 1) -> subprocess.Popen:
    command = ["make", "-C", str(source), "ARCH=arm", f"CROSS_COMPILE={paths.CROSS_PREFIX}",
               f"-j{jobs}", *targets]
    out = open(log, "a")
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=out, text=True)


def run_make(source: Path, log: Path, *targets: str) -> None:
    process = make(source, log, *targets)
    output, _ = process.communicate()
    with open(log, "a") as out:
        out.write(output)
    if process.returncode != 0:
        raise RuntimeError(f"make {' '.join(targets)} failed (log: {log})")


def configure(source: Path, log: Path) -> None:
    run_make(source, log, BASE_CONFIG)
    merged = subprocess.run(
        [str(source / "scripts/kconfig/merge_config.sh"), "-m", "-O", str(source),
         str(source / ".config"), str(config_fragment())],
        cwd=source, capture_output=True, text=True,
        env={**os.environ, "ARCH": "arm", "CROSS_COMPILE": paths.CROSS_PREFIX})
    with open(log, "a") as out:
        out.write(merged.stdout + merged.stderr)
    if merged.returncode != 0:
        raise RuntimeError(f"merging the configuration failed (log: {log})")
    run_make(source, log, "olddefconfig")
    check_config(source / ".config")


def check_config(config: Path) -> None:
    """Every option asked for must have held: Kconfig drops what it cannot satisfy."""
    have = {}
    for line in config.read_text().splitlines():
        if line.startswith("CONFIG_"):
            key, value = line.split("=", 1)
            have[key] = value
        elif line.startswith("# CONFIG_") and line.endswith(" is not set"):
            have[line[2:-len(" is not set")]] = "n"
    wrong = []
    for line in config_fragment().read_text().splitlines():
        if not line.startswith("CONFIG_"):
            continue
        key, value = line.split("=", 1)
        actual = have.get(key, "n")
        if actual != value and not (value == "n" and key not in have):
            wrong.append(f"{key}={value} (got {actual})")
    if wrong:
        raise RuntimeError("kernel options that did not hold: " + ", ".join(wrong))


def compile_kernel(source: Path, log: Path, jobs: int, started: float, quiet: bool) -> None:
    process = make(source, log, "zImage", "dtbs", jobs=jobs)
    units = 0
    last_report = 0.0
    with open(log, "a") as out:
        for line in process.stdout:
            out.write(line)
            if line.startswith("  CC "):
                units += 1
            now = time.monotonic()
            if not quiet and now - last_report >= 15:
                last_report = now
                elapsed = now - started
                share = min(units / EXPECTED_UNITS, 0.99)
                left = elapsed / share - elapsed if share > 0.05 else None
                estimate = f", about {left / 60:.0f} min left" if left is not None else ""
                say(f"kernel: {units} of about {EXPECTED_UNITS} files compiled, "
                    f"{elapsed / 60:.1f} min{estimate}")
    if process.wait() != 0:
        raise RuntimeError(f"the kernel build failed (log: {log})")
    say(f"kernel: {units} files compiled")
