"""A newc cpio archive (the kernel's initramfs format), written without root:
owners, modes and device nodes are whatever the entries say."""
import gzip
import stat
from pathlib import Path


class CpioWriter:
    def __init__(self):
        self.entries = {}

    def directory(self, name: str, mode: int = 0o755) -> None:
        parts = name.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            path = "/".join(parts[:depth])
            if path not in self.entries:
                self.entries[path] = (stat.S_IFDIR | mode, b"", 0)

    def file(self, name: str, data: bytes, mode: int = 0o644) -> None:
        self._parent(name)
        self.entries[name.strip("/")] = (stat.S_IFREG | mode, data, 0)

    def host_file(self, name: str, source: Path, mode: int = None) -> None:
        if mode is None:
            mode = source.stat().st_mode & 0o7777
        self.file(name, source.read_bytes(), mode)

    def symlink(self, name: str, target: str) -> None:
        self._parent(name)
        self.entries[name.strip("/")] = (stat.S_IFLNK | 0o777, target.encode(), 0)

    def char_device(self, name: str, major: int, minor: int, mode: int = 0o600) -> None:
        self._parent(name)
        self.entries[name.strip("/")] = (stat.S_IFCHR | mode, b"", (major, minor))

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
        chunks = []
        for inode, name in enumerate(sorted(self.entries), start=1):
            mode, data, device = self.entries[name]
            chunks.append(self._entry(inode, name, mode, data, device))
        chunks.append(self._entry(0, "TRAILER!!!", 0, b"", 0))
        return b"".join(chunks)

    @staticmethod
    def _entry(inode: int, name: str, mode: int, data: bytes, device) -> bytes:
        rmajor, rminor = device if device else (0, 0)
        encoded = name.encode() + b"\0"
        fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, rmajor, rminor, len(encoded), 0]
        header = b"070701" + b"".join(b"%08X" % value for value in fields)
        return _pad(header + encoded) + _pad(data)


def _pad(data: bytes) -> bytes:
    return data + b"\0" * (-len(data) % 4)
