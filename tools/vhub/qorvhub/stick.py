"""USB stick images: a raw disk with an MBR and one FAT partition, made and
read on the host without mounting (sfdisk, mkfs.vfat, mtools)."""
import os
import subprocess
from pathlib import Path

PARTITION_START_MIB = 1


def run(*command, **options):
    done = subprocess.run(list(command), capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {(done.stderr or done.stdout).strip()}")
    return done


def mtools_target(image: Path) -> str:
    return f"{image}@@{PARTITION_START_MIB}M"


def make_stick(image: Path, files: Path = None, size_mib: int = 32) -> None:
    """An image of size_mib MiB whose first partition holds the files of the folder files."""
    with open(image, "wb") as out:
        out.truncate(size_mib * 1024 * 1024)
    run("sfdisk", "--quiet", str(image), input=f"start={PARTITION_START_MIB}MiB, type={'c' if size_mib >= 64 else 'e'}\n")
    sectors = (size_mib - PARTITION_START_MIB) * 1024 * 1024 // 512
    partition = image.with_name(image.name + ".part")
    with open(partition, "wb") as out:
        out.truncate(sectors * 512)
    run("mkfs.vfat", "-F", "32" if size_mib >= 64 else "16", "-n", "QORSTICK", str(partition))
    with open(partition, "rb") as source, open(image, "r+b") as target:
        target.seek(PARTITION_START_MIB * 1024 * 1024)
        while chunk := source.read(1 << 20):
            target.write(chunk)
    partition.unlink()
    if files:
        for entry in sorted(Path(files).iterdir()):
            run("mcopy", "-s", "-p", "-i", mtools_target(image), str(entry), "::/")


def list_files(image: Path, folder: str = "/") -> list:
    """The names in a folder of the stick (its root folder by default)."""
    where = "::/" + folder.strip("/")
    try:
        result = run("mdir", "-b", "-i", mtools_target(image), where, env={**os.environ, "MTOOLS_NO_VFAT": ""})
    except RuntimeError as error:
        raise RuntimeError(f"{image}: no folder {folder} on the stick ({error})") from None
    return sorted(line.rstrip("/").split("/")[-1] for line in result.stdout.splitlines() if line.startswith("::/"))


def unpack(image: Path, folder: Path) -> None:
    """Copies every file and folder of the stick's partition into folder."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in list_files(image):
        run("mcopy", "-s", "-n", "-m", "-i", mtools_target(image), f"::/{name}", str(folder) + "/")


def read_file(image: Path, name: str) -> bytes:
    result = subprocess.run(["mtype", "-i", mtools_target(image), f"::/{name}"],
                            check=True, capture_output=True)
    return result.stdout


def check_clean(image: Path) -> subprocess.CompletedProcess:
    """fsck.fat -n on the partition: exit status 0 and no message when clean."""
    partition = image.with_name(image.name + ".fsck")
    with open(image, "rb") as source, open(partition, "wb") as target:
        source.seek(PARTITION_START_MIB * 1024 * 1024)
        while chunk := source.read(1 << 20):
            target.write(chunk)
    try:
        return subprocess.run(["fsck.fat", "-n", str(partition)], capture_output=True, text=True)
    finally:
        partition.unlink()
