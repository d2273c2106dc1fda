"""Signed sticks and packages: `qor-hub sign` makes the signature with minisign,
its trusted comment in the words the hub reads; `check --trust` has it judged by
qor-hub-judge, the hub's own code built for this computer, so that the two can
never disagree; `boot --trust` gives the rehearsed hub the keys."""
import datetime
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

from .layout import UsageError

SUFFIX = ".minisig"
KEY_FOLDER = "etc/qor-startup/keys"  # on the hub, below its root
STICK_FILES = ("authorizer.sh", "authorizer.tar.gz")
STICK_MOUNT = "/mnt/cf"
PACKAGE_ON_HUB = "/mnt/app/update.tar.gz"
REFUSED_PACKAGE = "/mnt/app/refused-update.tar.gz"
HUB_ID_MAX = 32  # device identifiers are 9 characters; the hub takes no longer ones
VERSION = re.compile(r"0|[1-9][0-9]{0,8}")
# What a signature is for, by where the hub finds what it signs.
PURPOSES = {"authorizer.sh": "stick-script", "authorizer.tar.gz": "stick-archive"}
UPDATE = "update"
VERSION_FLOOR = "mnt/app/qor-startup/version-floor"  # on the hub, below its root
STICK_DAYS = 30  # a stick's signature expires this many days after signing, unless told

# The hub's refusals: the start of the console line's reason, and the keypad text.
KEYPAD_TEXTS = (
    ("no signature", "NO SIGNATURE"),
    ("bad signature", "BAD SIGNATURE"),
    ("unknown key", "UNKNOWN KEY"),
    ("not for this hub", "NOT FOR THIS HUB"),
    ("expired on", "SIG EXPIRED"),
    ("clock unreadable", "CLOCK UNREADABLE"),
    ("clock stopped", "CLOCK STOPPED"),
    ("unreadable trusted comment", "BAD COMMENT"),
    ("no usable key", "NO USABLE KEY"),
    ("wrong purpose", "WRONG PURPOSE"),
    ("version floor unreadable", "FLOOR UNREADABLE"),
    ("version ", "OLD VERSION"),
    ("unsigned file beside", "UNSIGNED FILES"),
)

SIGN_USAGE = """Usage: qor-hub sign --key SECRET_KEY --hubs ID,...|all [--expires DAY|never] [--version N] PATH...
Signs a stick or an update package with minisign, for the hubs that hold the
matching public key in /etc/qor-startup/keys: writes FILE.minisig beside the
signed file, its trusted comment naming what it is for (a stick's script, a
stick's archive or an update package: from what is signed), the hubs, the last
day and, for a package, its version.

  PATH                 a stick folder (its authorizer.sh or authorizer.tar.gz is
                       signed), a stick's authorizer.sh or authorizer.tar.gz, or
                       an update package
  --key SECRET_KEY     the minisign secret key (minisign -G); minisign asks for
                       its password on the terminal when it has one
  --hubs ID,...|all    the device identifiers of the hubs it is for (as qorutil
                       prints them), or all hubs
  --expires DAY|never  the last day it is good, YYYY-MM-DD, by the controller's
                       clock (default: a stick 30 days from today, since anyone
                       holding it may replay it until then; a package never)
  --version N          a package's version, 0 to 999999999: a hub installs it only
                       at or above the highest version it has installed (needed
                       for a package; a stick has none)
  -h, --help           this text

Then: qor-hub check --trust PUBLIC_KEY PATH shows what a hub will make of it.
Exit status: 0 signed; 1 minisign failed; 2 a usage error.
"""

CHECK_TRUST_USAGE = """
With the public keys of the hubs, the signatures too:
  --trust KEY.pub      judge each PATH as a hub holding this minisign public key
                       in /etc/qor-startup/keys does (repeatable: several keys);
                       judged by the hub's own code (qor-hub-judge: the units
                       qor-startup checks with); a refusal is an error, in the
                       hub's words
  --hub ID             the hub it is meant for: a signature not for ID is an error
                       (default: any hub the signature names)
  --today DAY          judge the expiry on DAY, YYYY-MM-DD (default: today)
  --floor N            judge a package's version against a hub whose version floor
                       is N (default 0: a hub that has installed no signed package)
"""


@dataclass
class Scope:
    """What a trusted comment names, as the hub's judge read it: the purpose, the
    hubs, the last day, the version."""
    purpose: str = ""
    version: int = None
    all_hubs: bool = False
    hubs: list = field(default_factory=list)
    names_hubs: bool = False
    last_day: datetime.date = None

    def who(self) -> str:
        if not self.names_hubs:
            return "no hub (the trusted comment names none)"
        return "all hubs" if self.all_hubs else "hubs " + ", ".join(self.hubs)

    def until(self) -> str:
        return f"until {self.last_day.isoformat()}" if self.last_day else "no expiry"

    def what(self) -> str:
        return self.purpose + (f" version {self.version}" if self.version is not None else "")


def parse_day(text: str):
    if not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", text, re.ASCII):
        return None
    try:
        return datetime.date(int(text[:4]), int(text[5:7]), int(text[8:]))
    except ValueError:
        return None


def judge_program() -> str:
    """qor-hub-judge, beside the name qor-hub was started by."""
    return str(Path(os.path.abspath(sys.argv[0])).parent / "qor-hub-judge")


def run_judge(*args: str) -> dict:
    """The judge's "name: value" lines."""
    try:
        done = subprocess.run([judge_program(), *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace")
    except OSError as error:
        raise UsageError(f"qor-hub-judge cannot run: {error.strerror} (build it: scripts/build native)") from None
    if done.returncode > 1:
        raise UsageError(f"qor-hub-judge: {done.stderr.strip()}")
    return dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)


def read_public_key(path: str) -> str:
    """The key id of a minisign public key file as the hub reads it; a usage
    error for a file the hub would not use (its only key: nothing would run)."""
    if not os.path.isfile(path):
        raise UsageError(f"--trust {path}: no such file")
    said = run_judge("--key", path)
    if "key" not in said:
        raise UsageError(f"--trust {path}: not a minisign public key as a hub reads one: two lines, as "
                         f"minisign -G writes them (no blank line after them); the hub: {said.get('unusable', '?')}")
    return said["key"]


def signed_file(path: str) -> Path:
    """What a signature for PATH covers: a stick folder's script or archive, or the file."""
    given = Path(path)
    if given.is_dir():
        present = [given / name for name in STICK_FILES if (given / name).is_file()]
        if len(present) != 1:
            holding = "both authorizer.sh and" if present else "neither authorizer.sh nor"
            raise UsageError(f"{path}: a stick folder holding {holding} authorizer.tar.gz: "
                             "the hub runs one of them, signed")
        return present[0]
    if not given.is_file():
        raise UsageError(f"{path}: no such file or folder")
    return given


def purpose_of(path: str, signed: Path) -> str:
    """What a signature for it must be made for, as the hub asks."""
    if Path(path).is_dir() or signed.name in STICK_FILES:
        return PURPOSES[signed.name]
    return UPDATE


def on_hub(path: str, signed: Path) -> str:
    """Where the hub finds it, as its console names it."""
    if Path(path).is_dir() or signed.name in STICK_FILES:
        return f"{STICK_MOUNT}/{signed.name}"
    return PACKAGE_ON_HUB


def need_minisign() -> None:
    if not shutil.which("minisign"):
        raise UsageError("minisign is not installed (Debian: apt-get install minisign)")


def keypad_text(reason: str) -> str:
    return next((text for start, text in KEYPAD_TEXTS if reason.startswith(start)), "")


# --- sign ------------------------------------------------------------------------------
def parse_hubs(given: str) -> list:
    if given == "all":
        return ["all"]
    hubs = given.split(",")
    for hub in hubs:
        if not re.fullmatch(r"[A-Za-z0-9_.-]{1,%d}" % HUB_ID_MAX, hub):
            raise UsageError(f"--hubs {given}: '{hub}' is no device identifier (letters and digits, "
                             f"at most {HUB_ID_MAX}; as qorutil prints it)")
    return hubs


def trusted_comment(purpose: str, hubs: list, last_day: datetime.date = None, version: int = None) -> str:
    comment = f"for:{purpose} hubs:" + ",".join(hubs)
    comment += f" expires:{last_day.isoformat()}" if last_day else ""
    return comment + (f" version:{version}" if version is not None else "")


def sign(args: list) -> int:
    key = hubs = last_day = version = None
    never = False
    paths = []
    while args:
        option = args.pop(0)
        if option in ("-h", "--help"):
            print(SIGN_USAGE, end="")
            return 0
        if option in ("--key", "--hubs", "--expires", "--version"):
            if not args:
                raise UsageError(f"{option} needs a value (see qor-hub sign --help)")
            value = args.pop(0)
            if option == "--key":
                if not os.path.isfile(value):
                    raise UsageError(f"--key {value}: no such file")
                key = value
            elif option == "--hubs":
                hubs = parse_hubs(value)
            elif option == "--version":
                if not VERSION.fullmatch(value):
                    raise UsageError(f"--version {value}: give a whole number, 0 to 999999999, without leading zeros")
                version = int(value)
            elif value == "never":
                never = True
            else:
                last_day = parse_day(value)
                if not last_day:
                    raise UsageError(f"--expires {value}: give the last day as YYYY-MM-DD")
                if last_day < datetime.date.today():
                    raise UsageError(f"--expires {value}: that day is past; no hub would take it")
        elif option.startswith("-"):
            raise UsageError(f"unknown option {option} (see qor-hub sign --help)")
        else:
            paths.append(option)
    if not key or not hubs or not paths:
        raise UsageError("sign needs --key SECRET_KEY, --hubs ID,...|all and a stick folder or package "
                         "(see qor-hub sign --help)")
    need_minisign()
    targets = [(signed_file(path), path) for path in paths]
    for target, path in targets:
        purpose = purpose_of(path, target)
        if (purpose == UPDATE) != (version is not None):
            raise UsageError(f"{path}: " + ("a package needs --version N (the hubs install it only at or above "
                                            "the highest version they installed)" if purpose == UPDATE
                                            else "a stick has no version: leave out --version"))
    for target, path in targets:
        purpose = purpose_of(path, target)
        until = last_day
        if purpose != UPDATE and not last_day and not never:
            until = datetime.date.today() + datetime.timedelta(days=STICK_DAYS)
        comment = trusted_comment(purpose, hubs, until, version if purpose == UPDATE else None)
        # No captured input: minisign asks for the key's password on the terminal.
        done = subprocess.run(["minisign", "-S", "-s", key, "-m", str(target), "-x", f"{target}{SUFFIX}",
                               "-t", comment])
        if done.returncode != 0:
            print(f"qor-hub: minisign could not sign {target} (exit status {done.returncode})")
            return 1
        print(f"{target}{SUFFIX}: signed, trusted comment \"{comment}\"")
    return 0


# --- check --trust -------------------------------------------------------------------
@dataclass
class Judgement:
    reason: str = ""  # the hub's reason for refusing it; empty when it would be used
    scope: Scope = None
    key: str = ""  # the key file that verified it
    keypad: str = ""  # the hub's keypad text for the refusal


def judge(signed: Path, keys: dict, hub: str = None, today: datetime.date = None, purpose: str = UPDATE,
          floor: int = 0) -> Judgement:
    """The hub's own verdict, from qor-hub-judge: signature file, key id, the
    signatures, then the trusted comment's purpose, hubs, version and last day."""
    args = ["--use", purpose, "--today", (today or datetime.date.today()).isoformat(), "--floor", str(floor)]
    args += ["--hub", hub] if hub else []
    args += ["--beside", str(signed.parent)] if purpose == PURPOSES["authorizer.sh"] else []
    for key in keys:
        args += ["--key", key]
    said = run_judge(*args, str(signed), f"{signed}{SUFFIX}")
    scope = None
    if "purpose" in said:
        hubs = said["hubs"]
        scope = Scope(purpose=said["purpose"], version=int(said["version"]) if said["version"] else None,
                      all_hubs=hubs == "all", hubs=hubs.split(",") if hubs and hubs != "all" else [],
                      names_hubs=bool(hubs), last_day=parse_day(said["expires"]))
    return Judgement(said.get("reason", ""), scope, said.get("key", ""), said.get("keypad", ""))


def split_trust_options(args: list):
    """check's own options for signatures, apart from those of the static checks."""
    keys, rest, hub, today, floor = {}, [], None, None, 0
    while args:
        option = args.pop(0)
        if option in ("--trust", "--hub", "--today", "--floor"):
            if not args:
                raise UsageError(f"{option} needs a value (see qor-hub check --help)")
            value = args.pop(0)
            if option == "--trust":
                keys[value] = read_public_key(value)
            elif option == "--hub":
                hub = value
            elif option == "--floor":
                floor = parse_floor(value)
            else:
                today = parse_day(value)
                if not today:
                    raise UsageError(f"--today {value}: give a day as YYYY-MM-DD")
        else:
            rest.append(option)
    return keys, rest, hub, today, floor


def parse_floor(value: str) -> int:
    if not VERSION.fullmatch(value):
        raise UsageError(f"--floor {value}: give a whole number, 0 to 999999999, without leading zeros")
    return int(value)


def check_signatures(paths: list, keys: dict, hub: str = None, today: datetime.date = None, floor: int = 0) -> int:
    """One finding per path in qor-hub check's form; 2 when a hub would refuse one."""
    refused = False
    for path in paths:
        shown = path.rstrip("/") or path
        try:
            signed = signed_file(path)
        except UsageError as error:
            if Path(path).is_dir():
                why = str(error).split(": ", 1)[-1]
                print(f"{shown}: error: a hub holding the key refuses it: no signature ({why})\n"
                      "    fix: keep one of authorizer.sh and authorizer.tar.gz, and sign it (qor-hub sign)")
                refused = True
            continue
        verdict = judge(signed, keys, hub, today, purpose_of(path, signed), floor)
        if verdict.reason:
            refused = True
            where = on_hub(path, signed)
            line = f"REFUSED: {where}: {verdict.reason}"
            if where == PACKAGE_ON_HUB:
                line += f", set aside as {REFUSED_PACKAGE}"
            print(f"{shown}: error: a hub holding the key refuses it: {verdict.reason}\n"
                  f"    the hub: console \"{line}\", keypads \"{verdict.keypad}\"")
            if verdict.scope:
                print(f"    signed as {verdict.scope.what() or 'nothing named'}, for {verdict.scope.who()}, "
                      f"{verdict.scope.until()}")
            print(f"    fix: {fix_for(verdict.reason)}")
        else:
            key_name = os.path.basename(verdict.key)
            print(f"{shown}: signature good: {signed.name}{SUFFIX} by {key_name} "
                  f"(key {keys[verdict.key]}), {verdict.scope.what()}, for {verdict.scope.who()}, "
                  f"{verdict.scope.until()}")
    return 2 if refused else 0


def fix_for(reason: str) -> str:
    if reason == "no signature":
        return "sign it: qor-hub sign --key SECRET_KEY --hubs ID,...|all PATH"
    if reason.startswith("unknown key"):
        return "sign it with the key whose public half the hubs hold, or give that key with --trust"
    if reason == "bad signature":
        return "the file or its .minisig changed after signing, or the .minisig is damaged: sign it again"
    if reason == "not for this hub":
        return "sign it again with this hub among --hubs (or --hubs all)"
    if reason.startswith("expired on"):
        return "sign it again with a later --expires"
    if reason.startswith("wrong purpose"):
        return "sign the file where the hub finds it: qor-hub sign writes what it is for from that"
    if reason.startswith("version "):
        return "the hub has installed a later version: sign a package of that version or higher (--version)"
    if reason.startswith("unsigned file beside"):
        return ("a keyed hub runs a plain script only alone on the stick: pack what it needs with it into "
                "authorizer.tar.gz and sign that")
    if reason == "unreadable trusted comment":
        return "sign it with qor-hub sign, whose trusted comment holds only the words the hub knows"
    return "sign it again with qor-hub sign"


# --- boot --trust ----------------------------------------------------------------------
def key_files_on_hub(keys: list) -> dict:
    """Each key's name in the hub's key folder: its own, unless that would be
    ignored (a leading dot) or taken twice."""
    placed = {}
    for index, key in enumerate(keys):
        name = os.path.basename(key)
        if name.startswith(".") or f"{KEY_FOLDER}/{name}" in placed:
            name = f"key{index + 1}-{name.lstrip('.')}"
        placed[f"{KEY_FOLDER}/{name}"] = key
    return placed
