"""A newc cpio archive (the kernel's initramfs format), written without root:
owners, modes and device nodes are whatever the entries say."""
import gzip
import stat
from pathlib import Path


class CpioWriter:
    def __init__(self):
        self.entries = {}
        # name -> the first name of its hard-link group
        self.links = {}

    def directory(self, name: str, mode: int = 0o755) -> None:
        parts = name.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            path = "/".join(parts[:depth])
            if path not in self.entries:
                self.entries[path] = (stat.S_IFDIR | mode, b"", 0)

    def file(self, name: str, data: bytes, mode: int = 0o644) -> None:
        self._parent(name)
        self._unlink(name)
        self.entries[name.strip("/")] = (stat.S_IFREG | mode, data, 0)

    def host_file(self, name: str, source: Path, mode: int = None) -> None:
        if mode is None:
            mode = source.stat().st_mode & 0o7777
        self.file(name, source.read_bytes(), mode)

    def hard_link(self, name: str, existing: str) -> None:
        """name as a second name of the file existing (one inode, as on the hub)."""
        existing = existing.strip("/")
        first = self.links.get(existing, existing)
        self._parent(name)
        self.entries[name.strip("/")] = self.entries[first]
        self.links[existing] = first
        self.links[name.strip("/")] = first

    def symlink(self, name: str, target: str) -> None:
        self._parent(name)
        self._unlink(name)
        self.entries[name.strip("/")] = (stat.S_IFLNK | 0o777, target.encode(), 0)

    def char_device(self, name: str, major: int, minor: int, mode: int = 0o600) -> None:
        self._parent(name)
        self._unlink(name)
        self.entries[name.strip("/")] = (stat.S_IFCHR | mode, b"", (major, minor))

    def _unlink(self, name: str) -> None:
        """A name put in anew is no longer a name of its hard-link group; a
        group's other names keep their data."""
        name = name.strip("/")
        first = self.links.pop(name, None)
        if first is None:
            return
        rest = sorted(other for other, group in self.links.items() if group == first)
        for other in rest:
            self.links[other] = rest[0]
        if len(rest) == 1:
            del self.links[rest[0]]

    def has(self, name: str) -> bool:
        return name.strip("/") in self.entries

    def _parent(self, name: str) -> None:
        parent = name.strip("/").rpartition("/")[0]
        if parent:
            self.directory(parent)

    def write_gzip(self, target: Path) -> None:
        with gzip.open(target, "wb", compresslevel=6) as out:
            out.write(self.archive())

    def archive(self) -> bytes:
        # The names of a hard-link group share an inode number and its link
        # count; the data goes with the group's last name only, as cpio does.
        names = sorted(self.entries)
        groups = {}
        for name in names:
            groups.setdefault(self.links.get(name, name), []).append(name)
        inodes = {first: inode for inode, first in enumerate(sorted(groups), start=1)}
        chunks = []
        for name in names:
            first = self.links.get(name, name)
            group = groups[first]
            mode, data, device = self.entries[name]
            if name != group[-1]:
                data = b""
            chunks.append(self._entry(inodes[first], name, mode, data, device, len(group)))
        chunks.append(self._entry(0, "TRAILER!!!", 0, b"", 0))
        return b"".join(chunks)

    @staticmethod
    def _entry(inode: int, name: str, mode: int, data: bytes, device, links: int = 1) -> bytes:
        rmajor, rminor = device if device else (0, 0)
        encoded = name.encode() + b"\0"
        fields = [inode, mode, 0, 0, links, 0, len(data), 0, 0, rmajor, rminor, len(encoded), 0]
        header = b"070701" + b"".join(b"%08X" % value for value in fields)
        return _pad(header + encoded) + _pad(data)


def _pad(data: bytes) -> bytes:
    return data + b"\0" * (-len(data) % 4)
