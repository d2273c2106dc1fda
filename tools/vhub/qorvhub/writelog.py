"""A disk's write log as qemu's blklogwrites driver records it (the
dm-log-writes format): a super block in the first log sector, then one entry
per request the board issued, in the order it issued them: a write with its
data in the log sectors after the entry, a flush, a discard.

Markers: the board writes a line "vhub-mark LABEL" into a sector past the end
of the file system (its marker area) to say where in the log something
happened that the host must know, e.g. that an append was acknowledged."""
import struct
from dataclasses import dataclass
from pathlib import Path

MAGIC = 0x6A736677736872
FLUSH = 1 << 0
FUA = 1 << 1
DISCARD = 1 << 2
MARK = 1 << 3
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")
MARKER_PREFIX = b"vhub-mark "


@dataclass(frozen=True)
class Entry:
    index: int
    flags: int
    sector: int    # in the log's sector size
    sectors: int
    data_at: int   # where its data starts in the log file

    @property
    def is_flush(self) -> bool:
        return bool(self.flags & FLUSH)

    @property
    def has_data(self) -> bool:
        return self.sectors > 0 and not self.flags & (FLUSH | DISCARD | MARK)


class WriteLog:
    def __init__(self, path: Path, fs_bytes: int):
        """fs_bytes: the file system's size; writes from there on are markers."""
        self.path = Path(path)
        self.fs_bytes = fs_bytes
        self.file = open(self.path, "rb")
        try:
            head = self.file.read(SUPER.size)
            if len(head) < SUPER.size or SUPER.unpack(head)[0] != MAGIC:
                raise RuntimeError(f"{self.path} is not a write log (no dm-log-writes super block)")
            _, _, count, self.sector_size = SUPER.unpack(head)
            self.entries = self._read_entries(count)
        except Exception:
            self.file.close()
            raise
        self.writes = [e for e in self.entries if e.has_data and self.byte_of(e) < fs_bytes]
        self.markers = self._read_markers()

    def _read_entries(self, count: int) -> list:
        size = self.path.stat().st_size
        entries, at = [], self.sector_size
        for index in range(count):
            self.file.seek(at)
            raw = self.file.read(ENTRY.size)
            if len(raw) < ENTRY.size:
                raise RuntimeError(f"{self.path} ends inside entry {index} of {count}")
            sector, sectors, flags, _ = ENTRY.unpack(raw)
            entry = Entry(index, flags, sector, sectors, at + self.sector_size)
            at = entry.data_at + (sectors * self.sector_size if entry.has_data else 0)
            if at > size:
                raise RuntimeError(f"{self.path} ends inside the data of entry {index} of {count}")
            entries.append(entry)
        return entries

    def byte_of(self, entry: Entry) -> int:
        return entry.sector * self.sector_size

    def data(self, entry: Entry, first: int = 0, count: int = None) -> bytes:
        """The entry's data, or sectors first to first + count of it."""
        count = entry.sectors - first if count is None else count
        self.file.seek(entry.data_at + first * self.sector_size)
        return self.file.read(count * self.sector_size)

    def _read_markers(self) -> list:
        """(entry index, label) of each marker, where its label first reached
        the disk: a write of the marker area may carry several slots, some
        of them written before."""
        markers, seen = [], set()
        for e in self.entries:
            if not e.has_data or self.byte_of(e) < self.fs_bytes:
                continue
            for first in range(e.sectors):
                line = self.data(e, first, 1).split(b"\n", 1)[0]
                label = line[len(MARKER_PREFIX):].decode(errors="replace")
                if line.startswith(MARKER_PREFIX) and label not in seen:
                    seen.add(label)
                    markers.append((e.index, label))
        return markers

    def figures(self) -> dict:
        return {"entries": len(self.entries), "writes": len(self.writes),
                "flushes": sum(e.is_flush for e in self.entries),
                "fua_writes": sum(bool(e.flags & FUA) for e in self.entries),
                "discards": sum(bool(e.flags & DISCARD) for e in self.entries),
                "markers": len(self.markers)}

    def close(self) -> None:
        self.file.close()
