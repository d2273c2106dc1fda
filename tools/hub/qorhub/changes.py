"""What changed in a set of folders between two looks: added, rewritten and
removed files and folders."""
import hashlib
import os
import shutil
import stat
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Entry:
    folder: bool
    mode: int
    size: int = 0
    digest: str = ""

    def note(self) -> str:
        return "folder" if self.folder else f"{self.size} bytes"


@dataclass(frozen=True)
class Change:
    kind: str  # "+", "~" or "-"
    path: str
    note: str


def digest_of(path: str) -> str:
    with open(path, "rb") as source:
        return digest_of_stream(source)


def digest_of_stream(source) -> str:
    hasher = hashlib.blake2b(digest_size=16)
    while chunk := source.read(1 << 16):
        hasher.update(chunk)
    return hasher.hexdigest()


def entry_of(mode: int, data: bytes = b"") -> Entry:
    """What snapshot sees of a file of this mode and contents."""
    regular = stat.S_ISREG(mode)
    return Entry(stat.S_ISDIR(mode), stat.S_IMODE(mode), len(data) if regular else 0,
                 hashlib.blake2b(data, digest_size=16).hexdigest() if regular else "")


def snapshot_of_tar(tar, root: str, folders) -> dict:
    """snapshot's view of what lies below folders (relative to /, as the tar
    stream names them) in a tar stream, as if unpacked under root; nothing is
    written anywhere."""
    entries, seen = {}, {}
    prefixes = tuple(folder.strip("/") + "/" for folder in folders)
    for member in tar:
        name = os.path.normpath(member.name.lstrip("/"))
        if not name.startswith(prefixes):
            continue
        if member.islnk():
            entry = seen.get(os.path.normpath(member.linkname.lstrip("/")))
            if entry is None:
                continue
        elif member.isfile():
            entry = Entry(False, stat.S_IMODE(member.mode), member.size, digest_of_stream(tar.extractfile(member)))
        else:
            kind = stat.S_IFDIR if member.isdir() else stat.S_IFLNK if member.issym() else stat.S_IFCHR
            entry = entry_of(kind | member.mode)
        seen[name] = entry
        entries[os.path.join(root, name)] = entry
    return entries


def snapshot(roots, skipped=()) -> dict:
    """{path: Entry} of everything below each root (the roots themselves left
    out), but for the folders `skipped` (what is only lent to the hub)."""
    entries = {}
    skipped = set(skipped)
    for root in roots:
        for folder, names, files in os.walk(root):
            names[:] = [name for name in names if os.path.join(folder, name) not in skipped]
            files = [name for name in files if os.path.join(folder, name) not in skipped]
            for name in names + files:
                path = os.path.join(folder, name)
                try:
                    info = os.lstat(path)
                except OSError:
                    continue
                regular = stat.S_ISREG(info.st_mode)
                try:
                    digest = digest_of(path) if regular else ""
                except OSError:
                    digest = "unreadable"
                entries[path] = Entry(stat.S_ISDIR(info.st_mode), stat.S_IMODE(info.st_mode),
                                      info.st_size if regular else 0, digest)
    return entries


def changes_between(before: dict, after: dict) -> list:
    changes = []
    for path in sorted(set(before) | set(after)):
        old, new = before.get(path), after.get(path)
        if old is None:
            changes.append(Change("+", path, new.note()))
        elif new is None:
            changes.append(Change("-", path, old.note()))
        elif old != new and not new.folder:
            changes.append(Change("~", path, new.note()))
    return changes


def written_at_top(changes: list, folder) -> list:
    """The names in folder itself that were added or rewritten."""
    return [Path(c.path).name for c in changes if c.kind in "+~" and Path(c.path).parent == Path(folder)]


def bring_back(seen: str, before: dict, folder: str) -> None:
    """What changed in the folder `seen` since the snapshot `before` (what the
    hub did to a stick) done to `folder` too, as a real stick's files would be
    there afterwards: files written, folders made, files removed."""
    for change in changes_between(before, snapshot([seen])):
        target = Path(folder) / os.path.relpath(change.path, seen)
        if change.kind == "-":
            if target.is_dir() and not target.is_symlink():
                shutil.rmtree(target)
            elif target.exists() or target.is_symlink():
                target.unlink()
        elif Path(change.path).is_dir():
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(change.path, target)


def as_on_vfat(source: str, copy: Path) -> None:
    """A copy of a stick folder as the hub sees it on a vfat stick: every file
    and folder readable, writable and executable by its owner, and by others
    to read and execute (mode 755)."""
    shutil.copytree(source, copy, symlinks=True, copy_function=shutil.copyfile)
    for folder, names, files in os.walk(copy):
        for name in names + files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755)
