"""One boot of the hub on a backend (the simulated hub or the virtual hub):
the live timeline, the sticks pulled when the keypads ask, then the verdict,
what changed on the hub and on the sticks, and the installer's and script's
logs.

A backend boots, pulls the sticks, hands over the console's lines, says when
the startup task has ended and with which status, and afterwards shows the
hub's files under `hub_root` and the sticks' under `stick_folders`."""
import os
import time
from pathlib import Path

from qorvhub.records import JsonLinesTail

from .changes import changes_between, snapshot, written_at_top
from .timeline import Timeline
from .verdict import BootFacts, judge

END_GRACE = 0.3  # real seconds for the last lines after the end
VERSION_FLOOR = "/mnt/app/qor-startup/version-floor"  # a keyed hub's, kept across boots and updates


class RehearsalError(RuntimeError):
    """A part of the rehearsal itself failed: the run ends with this message."""


def show_changes(out, changes: list, names: dict) -> None:
    if not changes:
        out.write("  nothing\n")
    for change in changes:
        path = change.path
        for folder, name in names.items():
            if path.startswith(folder + "/"):
                path = name + path[len(folder):]
        out.write(f"  {change.kind} {path} ({change.note})\n")


def floor_on(root: str) -> str:
    file = Path(root + VERSION_FLOOR)
    return file.read_text(errors="replace").strip() if file.is_file() else "none"


def show_log(out, root: str, path: str, what: str) -> None:
    file = Path(root + path)
    if not file.is_file():
        out.write(f"{what} {path}: none\n")
        return
    text = file.read_bytes().decode(errors="replace")
    out.write(f"{what} {path}:{' empty' if not text else ''}\n")
    for line in text.splitlines():
        out.write(f"  | {line}\n")


class Rehearsal:
    def __init__(self, backend, out, package_given: bool, time_limit: float, stick_names: dict):
        self.backend = backend
        self.out = out
        self.package_given = package_given
        self.time_limit = time_limit
        self.stick_names = stick_names  # stick folder: how it is named in the output

    def run(self) -> int:
        backend = self.backend
        hub_names = {backend.hub_root + path: path for path in backend.watched}
        hub_before = backend.hub_snapshot(hub_names)
        sticks_before = snapshot(backend.stick_folders)
        self.floor_before = floor_on(backend.hub_root)
        facts = BootFacts(stick_given=bool(backend.stick_folders), package_given=self.package_given,
                          time_limit=self.time_limit)
        start = time.time()
        timeline = Timeline(start, backend.speed_up, facts, self.out, backend.mounts_from_console, self.stick_names)
        sim, stand_ins = JsonLinesTail(backend.sim_record), JsonLinesTail(backend.stand_ins)
        # What the records hold from before the boot (the hub's own set-up) is not part of it.
        sim.new_entries()
        stand_ins.new_entries()
        backend.start()
        if backend.whole_board:
            timeline.note("board", "power on", start)
        self._follow(backend, timeline, sim, stand_ins, facts, start)
        backend.finish()
        faults = backend.faults() + [f"the simulator's record holds {sim.bad} line(s) that are not JSON"] * bool(sim.bad)
        if faults:
            raise RehearsalError("; ".join(faults))
        return self._report(facts, hub_names, hub_before, sticks_before)

    def _follow(self, backend, timeline, sim, stand_ins, facts, start) -> None:
        asked_at = ended_at = None
        pulled = False
        while True:
            for line in backend.console_lines(0.02):
                timeline.console_line(line, time.time())
            now = time.time()
            for entry in sim.new_entries():
                timeline.simulator_entry(entry, now)
            for entry in stand_ins.new_entries():
                timeline.stand_in_entry(entry, now)
            if ended_at is None and backend.ended():
                ended_at = now
            if ended_at is not None and now - ended_at > END_GRACE:
                break
            timeline.flush(now)
            if timeline.removal_asked() and not pulled:
                asked_at = asked_at or now
                if now - asked_at >= max(0.1, 1.0 / backend.speed_up):
                    backend.pull_sticks()
                    timeline.note("stick", "pulled out, as the keypads ask", now)
                    pulled = True
            if ended_at is None and now - start > self.time_limit:
                backend.kill()
                facts.timed_out = True
                ended_at = now
        for line in backend.console_lines(0):
            timeline.console_line(line, time.time())
        timeline.flush(time.time(), everything=True)
        facts.exit_status = -1 if facts.timed_out else backend.exit_status
        facts.hub_stopped = not facts.timed_out and backend.exit_status is None
        if facts.exit_status is None:
            facts.exit_status = -1

    def _report(self, facts, hub_names, hub_before, sticks_before) -> int:
        backend, out = self.backend, self.out
        facts.package_still_there = os.path.exists(backend.hub_root + "/mnt/app/update.tar.gz")
        stick_changes = changes_between(sticks_before, snapshot(backend.stick_folders))
        if backend.stick_folders:
            facts.stick_files_written = written_at_top(stick_changes, backend.stick_folders[0])
        facts.unchecked = backend.unchecked
        verdict = judge(facts)
        if facts.hub_stopped:
            out.write("\nqor-startup did not end: the hub stopped first\n")
        else:
            out.write(f"\nqor-startup ended with exit status {facts.exit_status}\n")
        out.write(f"verdict: {verdict.text}\n")
        out.write("\nwhat changed on the hub:\n")
        show_changes(out, changes_between(hub_before, backend.hub_snapshot(hub_names)), hub_names)
        if backend.unread:
            out.write(f"  (not read: {', '.join(backend.unread)}; the board had stopped)\n")
        floor_after = floor_on(backend.hub_root)
        if (self.floor_before, floor_after) != ("none", "none"):
            out.write(f"  version floor ({VERSION_FLOOR}): {self.floor_before} before, {floor_after} after\n")
        if backend.stick_folders:
            out.write(f"what changed on the stick{'s' if len(backend.stick_folders) > 1 else ''}:\n")
            show_changes(out, stick_changes, self.stick_names)
        show_log(out, backend.hub_root, "/tmp/update-log.txt", "installer's output")
        show_log(out, backend.hub_root, "/tmp/update-err.txt", "installer's errors")
        if facts.stick_given:
            show_log(out, backend.hub_root, "/var/auth_usb.log", "script log")
        out.write(f"verdict: {verdict.text}\n")
        out.flush()
        return 0 if verdict.ok else 1
