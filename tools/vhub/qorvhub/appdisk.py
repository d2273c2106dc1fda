"""The hub's persistent application disk (/mnt/app): an ext2 image made from
a folder with mke2fs -d and read back on the host with debugfs."""
import subprocess
from pathlib import Path


def make_disk(image: Path, folder: Path, size_mib: int = 32, fs_type: str = "ext2") -> None:
    if image.exists():
        image.unlink()
    subprocess.run(["mke2fs", "-q", "-F", "-t", fs_type, "-b", "1024", "-d", str(folder), str(image),
                    f"{size_mib}M"], check=True, capture_output=True)


def unpack(image: Path, folder: Path) -> None:
    """Copies the disk's files into folder (lost+found left out)."""
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(["debugfs", "-R", f"rdump / {folder}", str(image)], check=True, capture_output=True)
    lost = folder / "lost+found"
    if lost.is_dir() and not any(lost.iterdir()):
        lost.rmdir()


def read_file(image: Path, path: str) -> bytes:
    """The file at path (relative to /mnt/app); FileNotFoundError when absent,
    RuntimeError when debugfs cannot read the disk."""
    if not exists(image, path):
        raise FileNotFoundError(path)
    result = subprocess.run(["debugfs", "-R", f"cat /{path.lstrip('/')}", str(image)], capture_output=True)
    errors = [line for line in result.stderr.decode(errors="replace").splitlines()
              if line.strip() and not line.startswith("debugfs ")]
    if result.returncode != 0 or errors:
        raise RuntimeError(f"debugfs cannot read /{path.lstrip('/')} on {image}: {' '.join(errors)}")
    return result.stdout


def exists(image: Path, path: str) -> bool:
    """Whether the file at path is on the disk; RuntimeError when debugfs
    cannot tell (an image it cannot open, a folder it cannot read)."""
    result = subprocess.run(["debugfs", "-R", f"stat /{path.lstrip('/')}", str(image)],
                            capture_output=True, text=True)
    if "Inode:" in result.stdout:
        return True
    errors = [line for line in result.stderr.splitlines() if line.strip() and not line.startswith("debugfs ")]
    if result.returncode == 0 and errors and all("File not found by ext2_lookup" in line for line in errors):
        return False
    raise RuntimeError(f"debugfs cannot tell whether /{path.lstrip('/')} is on {image}: "
                       f"{' '.join(errors) or 'no answer'}")


def list_dir(image: Path, path: str = "/") -> list:
    result = subprocess.run(["debugfs", "-R", f"ls -p /{path.lstrip('/')}", str(image)],
                            capture_output=True, text=True, check=True)
    names = []
    for line in result.stdout.splitlines():
        fields = line.strip("/").split("/")
        if len(fields) >= 5 and fields[4] not in (".", ".."):
            names.append(fields[4])
    return sorted(names)


def check(image: Path) -> subprocess.CompletedProcess:
    return subprocess.run(["e2fsck", "-n", "-f", str(image)], capture_output=True, text=True)
