"""The boot's timeline as it happens: console lines, keypad texts, the
controller's watchdog, LEDs and reboots, the stand-ins' calls and the
rehearsal's own notes, in the order they happened, each with the hub's seconds
since the boot began; and the facts the verdict is judged from."""
import json
import re
import sys

from qorvhub.records import KeypadTexts, RecordClock

from .verdict import BootFacts, Reported

HOLD_BACK = 0.08       # real seconds an event waits for earlier ones from other sources
SHOWN_PAUSE = 1.0      # hub seconds without events shown as a pause
LIVE_PAUSE_REAL = 2.0  # real seconds of quiet before "pausing" is shown on a terminal
MOUNT_FAILED = re.compile(r"^mount: .* failed")


def describe_state(entry: dict) -> str:
    what = entry.get("what", "")
    if what == "watchdog":
        return f"armed for {entry.get('period', 0)} s" if entry.get("armed") else "disarmed"
    if what == "leds":
        return "blinking" if entry.get("blinking") else "stopped"
    if what == "reboot":
        if entry.get("cancelled"):
            return "pending reboot cancelled"
        delay = entry.get("delay", 0)
        return "the board resets now" if delay == 0 else f"board reset in {delay} s"
    if what == "clock":
        return f"set to {entry.get('time', '')}"
    return json.dumps(entry)


class Timeline:
    def __init__(self, start_real: float, speed_up: float, facts: BootFacts, out=sys.stdout,
                 mounts_from_console: bool = False, stick_names: dict = None):
        self.start_real = start_real
        self.speed_up = speed_up
        self.facts = facts
        self.out = out
        self.live = out.isatty()
        self.mounts_from_console = mounts_from_console
        self.stick_names = stick_names or {}
        self.pending = []
        self.order = 0
        self.record_clock = RecordClock()
        self.keypads = KeypadTexts()
        self.last_printed_hub = 0.0
        self.pause_shown = False

    # --- what comes in -------------------------------------------------------
    def _add(self, real: float, kind: str, text: str, source: str, entry: dict = None) -> None:
        self.order += 1
        self.pending.append((real, self.order, kind, text, source, entry))

    def console_line(self, line: str, seen_real: float) -> None:
        self._add(seen_real, "console", line.replace("\t", "    "), "console")

    def simulator_entry(self, entry: dict, seen_real: float) -> None:
        if "t_ms" not in entry:
            return
        when = self.record_clock.when(entry, seen_real)  # the same clock as the virtual hub's own timeline
        event = entry.get("event", "")
        if event == "state":
            self._add(when, entry.get("what", ""), "", "simulator", entry)
        elif event == "config_error":
            self._add(seen_real, "config", "controller configuration refused: " + str(entry.get("error", "")),
                      "simulator", entry)

    def stand_in_entry(self, entry: dict, seen_real: float) -> None:
        self._add(min(entry.get("t", seen_real), seen_real), entry.get("tool", "?"), "", "stand-in", entry)

    def note(self, kind: str, text: str, real: float) -> None:
        self._add(real, kind, text, "note")

    # --- what goes out ---------------------------------------------------------
    def _take_facts(self, kind: str, text: str, source: str, entry: dict) -> None:
        facts = self.facts
        if source == "console":
            error = Reported.parse(text)
            if error:
                error.during_update = facts.showed("UPDATING")
                facts.errors.append(error)
            if text.startswith("REFUSED: "):
                facts.refusals.append(text)
            if self.mounts_from_console and text.startswith("Processing USB device on "):
                facts.mount_statuses.append(0)
            if self.mounts_from_console and facts.mount_statuses and MOUNT_FAILED.match(text):
                facts.mount_statuses[-1] = 1
        elif source == "stand-in" and kind == "mount":
            args = entry.get("args", [])
            if len(args) == 4 and args[:2] == ["-t", "vfat"]:
                facts.mount_statuses.append(entry.get("status", -1))

    def _shown(self, kind: str, text: str, source: str, entry: dict):
        """(kind, text) as printed, or None when the event changes nothing shown."""
        if source == "simulator" and kind == "keypad":
            shown = self.keypads.seen(entry)
            self.facts.keypad_texts = list(self.keypads.history)
            if shown is None:
                return None
            label, _, quoted = shown.partition(' "')
            return label, '"' + quoted
        if source == "simulator" and entry.get("event") == "state":
            return kind, describe_state(entry)
        if source == "stand-in":
            text = " ".join(entry.get("args", []))
            status = entry.get("status", 0)
            if status != 0:
                text += f"  -> exit status {status}"
            why = entry.get("note", "")
            if why.startswith("bound "):
                text += f"  (the stick {self.stick_names.get(why[6:], why[6:])})"
        return kind, text

    def _emit(self, event) -> None:
        real, _, kind, text, source, entry = event
        self._take_facts(kind, text, source, entry)
        shown = self._shown(kind, text, source, entry)
        if shown is None:
            return
        kind, text = shown
        hub = max(0.0, (real - self.start_real) * self.speed_up)
        if hub - self.last_printed_hub >= SHOWN_PAUSE:
            self.out.write(f"{'':>8}  {'...':<9} {hub - self.last_printed_hub:.1f} s pause\n")
        self.last_printed_hub = max(self.last_printed_hub, hub)
        self.pause_shown = False
        self.out.write(f"{hub:8.2f}  {kind:<9} {text}\n")
        self.out.flush()
        self.facts.last_event = f"{kind} {text}"

    def flush(self, now_real: float, everything: bool = False) -> None:
        self.pending.sort(key=lambda event: (event[0], event[1]))
        while self.pending and (everything or self.pending[0][0] < now_real - HOLD_BACK):
            self._emit(self.pending.pop(0))
        quiet = now_real - (self.start_real + self.last_printed_hub / self.speed_up)
        if self.live and not everything and not self.pause_shown and not self.pending and quiet > LIVE_PAUSE_REAL:
            self.out.write(f"{'':>8}  {'...':<9} pausing ({quiet * self.speed_up:.0f} s so far)...\n")
            self.out.flush()
            self.pause_shown = True

    def removal_asked(self) -> bool:
        return self.keypads.showed("REMOVE USB")
