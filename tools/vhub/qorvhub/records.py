"""The records that the simulator and the stand-ins append as JSON lines, read
as they grow, and the keypad texts they show."""
import json
from pathlib import Path


class JsonLinesTail:
    """The complete lines appended to a file since the last look; a line that
    is not a JSON object is counted in `bad` and passed over."""

    def __init__(self, path):
        self.path = Path(path) if path else None
        self.offset = 0
        self.partial = b""
        self.bad = 0

    def new_entries(self) -> list:
        if self.path is None:
            return []
        try:
            with open(self.path, "rb") as record:
                record.seek(self.offset)
                data = record.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        *complete, self.partial = (self.partial + data).split(b"\n")
        entries = []
        for raw in complete:
            try:
                entry = json.loads(raw)
            except ValueError:
                entry = None
            if isinstance(entry, dict):
                entries.append(entry)
            elif raw.strip():
                self.bad += 1
        return entries


class KeypadTexts:
    """The keypad displays as the controller was told: `seen` gives the text to
    show for a record entry that changes a display, None otherwise. A text that
    both keypads show is told once."""

    def __init__(self):
        self.shown = {}
        self.history = []  # every new text of any keypad, in order

    def seen(self, entry: dict):
        if entry.get("event") != "state" or entry.get("what") != "keypad":
            return None
        number = entry.get("keypad", 1)
        text = entry.get("text", "")
        if self.shown.get(number) == text:
            return None
        self.shown[number] = text
        self.history.append(text)
        if number != 1 and self.shown.get(1) == text:
            return None
        return f'keypad "{text}"' if number == 1 else f'keypad {number} "{text}"'

    def showed(self, text: str) -> bool:
        return text in self.history


class RecordClock:
    """When the simulator's entries happened, on the reader's clock. An entry's
    t_ms counts from the simulator's start; each entry is read a little after
    it was written, so the smallest lag seen is the best estimate of that start."""

    def __init__(self):
        self.zero = None

    def when(self, entry: dict, seen_at: float) -> float:
        offset = seen_at - entry["t_ms"] / 1000
        self.zero = offset if self.zero is None else min(self.zero, offset)
        return self.zero + entry["t_ms"] / 1000
