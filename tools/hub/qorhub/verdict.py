"""The verdict of one boot, judged from what the console, the controller's
record and the hub's files showed."""
import re
from dataclasses import dataclass, field

from .signing import PACKAGE_ON_HUB, keypad_text

CHILD_PROCESS_FAILED = 7
SCRIPT_FAILED = 10
FILE_SETUP_FAILED = 13
LOG_ARCHIVE_FAILED = 15

ERROR_LINE = re.compile(r"^ERROR: .*: #([0-9]+)(, detail #(-?[0-9]+))?")
LOG_ARCHIVE = re.compile(r"^.+logs\.tar\.gz$")


@dataclass
class Reported:
    """An ERROR line of the console: its code and detail."""
    code: int
    detail: int = None
    during_update: bool = False  # after the keypads showed UPDATING

    @staticmethod
    def parse(line: str):
        match = ERROR_LINE.search(line)
        if not match:
            return None
        detail = int(match.group(3)) if match.group(3) is not None else None
        return Reported(int(match.group(1)), detail)

    def with_detail(self) -> str:
        return f"error #{self.code}" + (f", detail {self.detail}" if self.detail is not None else "")


@dataclass
class BootFacts:
    stick_given: bool = False
    package_given: bool = False
    exit_status: int = -1  # of the init script; -1 when it did not end
    time_limit: float = 0
    timed_out: bool = False
    hub_stopped: bool = False  # the hub itself ended before qor-startup did
    keypad_texts: list = field(default_factory=list)  # every new text of any keypad, in order
    errors: list = field(default_factory=list)
    mount_statuses: list = field(default_factory=list)  # of the stick mounts (mount -t vfat)
    stick_files_written: list = field(default_factory=list)  # names new or rewritten in the first stick's root
    package_still_there: bool = False
    last_event: str = ""
    unchecked: list = field(default_factory=list)  # what this backend could not reproduce of the hub
    refusals: list = field(default_factory=list)  # the REFUSED: lines of a hub that holds keys

    def showed(self, text: str) -> bool:
        return text in self.keypad_texts


@dataclass
class Verdict:
    ok: bool
    text: str


def stick_failure(error: Reported) -> str:
    if error.code == SCRIPT_FAILED:
        return f"script exited with status {error.detail}"
    if error.code == CHILD_PROCESS_FAILED:
        return f"script could not be started, or was killed ({error.with_detail()}; see auth_usb.log)"
    if error.code == LOG_ARCHIVE_FAILED:
        return f"log archive not written: tar exited with status {error.detail}"
    if error.code == FILE_SETUP_FAILED:
        return f"authorizer.tar.gz could not be unpacked or its script made executable ({error.with_detail()})"
    return f"stick processing failed ({error.with_detail()})"


def update_failure(error: Reported) -> str:
    if error.code == SCRIPT_FAILED:
        return f"installer exited with status {error.detail}"
    if error.code == CHILD_PROCESS_FAILED:
        return f"installer could not be started, or was killed ({error.with_detail()}; see /tmp/update-err.txt)"
    if error.code == FILE_SETUP_FAILED:
        return f"package could not be unpacked, or has no installer to make executable ({error.with_detail()})"
    return f"update failed ({error.with_detail()})"


def refusal(facts: BootFacts, package: bool) -> str:
    """A keyed hub's refusal of the stick's script or the package, as the hub showed it."""
    for line in facts.refusals:
        path, _, reason = line.removeprefix("REFUSED: ").partition(": ")
        if (path == PACKAGE_ON_HUB) == package:
            keypad = keypad_text(reason)
            shown = f', keypads "{keypad}"' if keypad and facts.showed(keypad) else ""
            reason = reason.split(", set aside")[0].split(", kept to be tried again")[0]
            return f'{"update" if package else "stick"} refused: {reason} (console "{line}"{shown})'
    return ""


class Parts:
    def __init__(self):
        self.ok = True
        self.texts = []

    def good(self, text: str) -> None:
        self.texts.append(text)

    def bad(self, text: str) -> None:
        self.texts.append(text)
        self.ok = False


def judge_stick(facts: BootFacts, parts: Parts) -> None:
    refused = refusal(facts, package=False)
    if refused:
        parts.bad(refused + "; nothing ran, the hub's logs stayed on the hub")
        return
    for error in facts.errors:
        if not error.during_update:
            parts.bad(stick_failure(error))
            return
    if not facts.mount_statuses:
        parts.bad("the stick was not processed (never mounted)")
        return
    if facts.mount_statuses[0] == 1:
        parts.bad("the stick could not be mounted")
        return
    # A stick that held the archive of an earlier boot has it rewritten.
    archive = next((name for name in facts.stick_files_written if LOG_ARCHIVE.match(name)), "")
    if not archive:
        parts.bad("stick processed, but no log archive was written")
    elif facts.showed("NO FILE"):
        parts.good(f"stick processed (no script on it), archive {archive} written")
    else:
        parts.good(f"stick processed, archive {archive} written")


def judge_update(facts: BootFacts, parts: Parts, stick_script_ran: bool) -> None:
    refused = refusal(facts, package=True)
    if refused:
        parts.bad(refused)
        return
    for error in facts.errors:
        if error.during_update:
            parts.bad(update_failure(error))
            return
    if facts.showed("UPDATED!") and not facts.package_still_there:
        parts.good("update installed")
    elif not facts.showed("UPDATING") and stick_script_ran and facts.package_still_there:
        parts.good("update not tried: the stick's authorizer script ran, so the package waits for the next boot")
    else:
        parts.bad("update not installed")


def judge(facts: BootFacts) -> Verdict:
    parts = Parts()
    if facts.timed_out:
        parts.bad(f"boot failed: qor-startup had not ended after {int(facts.time_limit)} s "
                  f"(last: {facts.last_event})")
    elif facts.hub_stopped:
        parts.bad(f"boot failed: the hub stopped before qor-startup ended (last: {facts.last_event})")
    stick_script_ran = False
    if facts.stick_given:
        judge_stick(facts, parts)
        stick_script_ran = (parts.ok and not facts.showed("NO FILE") and bool(facts.mount_statuses)
                            and facts.mount_statuses[0] != 1)
    if facts.package_given:
        judge_update(facts, parts, stick_script_ran)
    if not facts.timed_out and not facts.hub_stopped and facts.exit_status != 0:
        # An installer's failure ends the task with status 1: the update's part tells it already.
        told_by_update = facts.package_given and any(e.during_update for e in facts.errors)
        if not told_by_update:
            why = f"boot failed: qor-startup exited with status {facts.exit_status}"
            if facts.errors:
                why += f" ({facts.errors[-1].with_detail()})"
            parts.texts.insert(0, why)
        parts.ok = False
    if not parts.texts:
        parts.good("boot completed: no stick, no update")
    text = "; ".join(parts.texts)
    if facts.unchecked:
        # What this hub could not reproduce decides nothing: never a pass the hub might not give.
        text += " (not checked here: " + "; ".join(facts.unchecked) + ")"
        parts.ok = False
    return Verdict(parts.ok, text)
