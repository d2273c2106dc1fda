"""qor-hub boot --system --update PKG --power-cuts: the package's installer
rehearsed under power cuts. The virtual hub installs the package once with the
application disk's writes recorded; every crash state of that record (the disk
as a power cut at that point could leave it) is rebuilt and read: is each
folder of /mnt/app the installer changes the old version, the new one or a
mix, and is the package still there after its installer started (the next
boot would run it again). The states are grouped by what they leave."""
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

from qorvhub import appdisk, crashscenarios, crashstates, stick
from qorvhub.writelog import WriteLog

from .layout import folder_mib, sim_config

# Seeded subsets per stretch between flushes: an installer writes few enough
# that many orders of its writes can be tried.
SUBSETS = 32
# The hub's own names in /mnt/app: the package (judged on its own) and the
# scratch folder it is unpacked into, which the hub empties after the installer.
HUB_OWN = ("update.tar.gz", "tmp", "lost+found")
QOR_VHUB = Path(crashscenarios.__file__).resolve().parents[1] / "qor-vhub"


def inside(folder: str, path: str) -> bool:
    return path == folder or path.startswith(folder + "/")


class AppView:
    """Every file of an unpacked /mnt/app as the hub and the client read it
    (relative name: bytes). A link is read under its own name: a link to a
    folder gives that folder's files, and the folder it points to is judged
    through the link alone (hidden), so a file is judged once. A link that
    leaves /mnt/app or names nothing there is judged by its text."""

    def __init__(self, app: Path, hidden: frozenset = frozenset()):
        self.app = Path(app)
        self.files, self.link_targets = {}, set()
        for top in sorted(self.app.iterdir()) if self.app.is_dir() else []:
            if top.name not in HUB_OWN:
                self._add(top, top.name, follow=True)
        hidden = hidden | self.link_targets
        self.files = {name: data for name, data in self.files.items()
                      if not any(inside(folder, name) for folder in hidden)}

    def _add(self, path: Path, name: str, follow: bool) -> None:
        if path.is_symlink():
            target = self._resolve(path)
            if follow and target is not None and (self.app / target).exists():
                self.link_targets.add(target)
                self._add(self.app / target, name, follow=False)
            else:
                self.files[name] = b"link to " + os.readlink(path).encode()
        elif path.is_dir():
            for entry in sorted(path.iterdir()):
                self._add(entry, f"{name}/{entry.name}", follow)
        elif path.is_file():
            self.files[name] = path.read_bytes()

    def _resolve(self, link: Path):
        """The link's target relative to /mnt/app, or None when it leaves it."""
        target = os.readlink(link)
        if target.startswith("/"):
            target = target[len("/mnt/app/"):] if target.startswith("/mnt/app/") else None
        else:
            target = os.path.normpath(os.path.join(os.path.dirname(str(link.relative_to(self.app))), target))
        return None if target is None or target in (".", "..") or target.startswith("../") else target


def folder_of(name: str) -> str:
    return os.path.dirname(name) or "."


def shown(folder: str) -> str:
    return "/mnt/app" if folder == "." else f"/mnt/app/{folder}"


class Changes:
    """What the installer changed in /mnt/app: its files before and after,
    grouped by folder; a folder is judged when the installer changed a file
    of it, the others only when a cut leaves one of their files damaged."""

    def __init__(self, before: dict, after: dict):
        self.before = before
        self.after = after
        names = sorted(set(before) | set(after))
        self.changed = [name for name in names if before.get(name) != after.get(name)]
        self.folders = sorted({folder_of(name) for name in self.changed})
        self.names = names

    def judge(self, files: dict) -> dict:
        """folder: (verdict, {file: kind}) for a state's files; verdicts old,
        new, mix, gone (none of its files left), damaged (a folder the
        installer did not change)."""
        kinds = {}
        for name in self.names:
            kind = crashscenarios.judge_file(files.get(name), self.before.get(name), self.after.get(name))
            kinds.setdefault(folder_of(name), {})[name.rsplit("/", 1)[-1]] = kind
        judged = {}
        for folder, files_kinds in kinds.items():
            if folder in self.folders or set(files_kinds.values()) != {"unchanged"}:
                judged[folder] = (self.folder_verdict(folder, files_kinds), files_kinds)
        return judged

    def folder_verdict(self, folder: str, kinds: dict) -> str:
        found = set(kinds.values()) - {"unchanged"}
        if folder not in self.folders:
            return "damaged"
        if found <= {"old"}:
            return "old"
        if found == {"new"}:
            return "new"
        return "gone" if set(kinds.values()) == {"missing"} else "mix"


def describe_files(files: dict) -> str:
    changed = {name: kind for name, kind in files.items() if kind != "unchanged"}
    if len(changed) > 6:
        counts = {}
        for kind in changed.values():
            counts[kind] = counts.get(kind, 0) + 1
        odd = [f"{name} {kind}" for name, kind in changed.items() if kind in ("missing", "damaged")][:3]
        return ", ".join(f"{count} {kind}" for kind, count in sorted(counts.items())) + \
            (f" (first: {', '.join(odd)})" if odd else "")
    return ", ".join(f"{name} {kind}" for name, kind in changed.items()) or "no file changed"


def describe_app(judged: dict) -> str:
    """A state's folders in one line: "client mix: VERSION damaged; client-4.2 new"."""
    return "; ".join(f"{folder} {verdict}" + (f": {describe_files(files)}" if verdict in ("mix", "damaged") else "")
                     for folder, (verdict, files) in judged.items()) or "no folder changed"


def own_findings(result: dict) -> list:
    """A state's findings but the file system's: ext2 has no journal, so a cut
    with metadata in flight leaves work for e2fsck whatever the installer does."""
    return result["findings"][1:] if result["fsck"]["after_replay"] else result["findings"]


def fsck_note(result: dict) -> str:
    fsck = result["fsck"]
    if not fsck["after_replay"]:
        return ""
    return " (e2fsck repaired the file system)" if fsck["preen"] < 4 else " (e2fsck -p could not repair it alone)"


class AppCheck:
    """A crash state's /mnt/app against the installer's changes, read with one
    debugfs rdump; and whether the package is still there, whole, after its
    installer started (the next boot runs it again) or torn (the next boot
    fails to unpack it)."""

    def __init__(self, changes: Changes, hidden: frozenset, started: int, package: bytes, work: Path):
        self.changes = changes
        self.hidden = hidden
        self.started = started
        self.package = package
        self.work = Path(work)
        self.tops = sorted({name.split("/")[0] for name in (*changes.names, *hidden)} | {"update.tar.gz"})

    def __call__(self, image: Path, state) -> dict:
        folder = self.work / f"read-{threading.get_ident()}"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        # Only the names judged: the scratch folder holds the whole package unpacked.
        names = " ".join(f'"/{name}"' for name in self.tops)
        read = subprocess.run(["debugfs", "-R", f"rdump {names} {folder}", str(image)],
                              capture_output=True, text=True)
        if read.returncode != 0:
            shutil.rmtree(folder, ignore_errors=True)
            return {"findings": [f"debugfs cannot read the disk: {read.stderr[-200:]}"]}
        try:
            started = self.started < state.point
            package = folder / "update.tar.gz"
            left = self.package is not None and package.is_file() and started
            verdict = {"findings": [], "installer_started": started, "package": left,
                       "app": self.changes.judge(AppView(folder, self.hidden).files)}
            if left:
                verdict["package_whole"] = package.read_bytes() == self.package
                if verdict["package_whole"]:
                    verdict["findings"].append("the package is still on the disk after its installer started: "
                                               "the next boot runs it again")
            return verdict
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class PowerCuts:
    def __init__(self, options, build: Path, tools: Path, work: Path, out=sys.stdout):
        self.options = options
        self.build = build
        self.tools = tools
        self.work = work
        self.out = out
        self.look = ""  # with --results: the command that writes out a state's disk, but its index

    def say(self, text: str = "") -> None:
        self.out.write(text + "\n")
        self.out.flush()

    def run(self, hub_files: Path, seed: int) -> int:
        app = hub_files / "mnt" / "app"
        size = self.options.app_size
        sticks = []
        if self.options.package:
            self.doer = "installer"
            package = app / "update.tar.gz"
            self.package = crashscenarios.with_start_marker(package.read_bytes(), size)
            package.write_bytes(self.package)
            what = f"{self.options.shown_package}'s installer"
        else:
            self.doer, self.package = "script", None
            marked, image = self.work / "stick", self.work / "stick.img"
            crashscenarios.stick_with_start_marker(Path(self.options.sticks[0]), marked, size)
            stick.make_stick(image, marked, folder_mib(marked))
            sticks = [image]
            what = f"the script of the stick {self.options.shown[0]}"
        self.say(f"== power cuts: {what} on the virtual hub, every write to /mnt/app (ext2, {size} MiB) recorded")
        self.say(f"   seed {seed} (--seed {seed} checks the same crash states again)")
        self.say(f"== the boot that runs the {self.doer} (real time, about 15 s)")
        base, log_path, console = crashscenarios.record(
            self.work, self.build, app, "ext2", crashscenarios.STARTUP_DONE, self.options.time_limit,
            self.tools, fs_mib=size, sim_config=sim_config(self.options.controller, 1), sticks=sticks)
        log = WriteLog(log_path, size << 20)
        try:
            return self.judge(log, base, console, seed)
        finally:
            log.close()

    def judge(self, log: WriteLog, base: Path, console: str, seed: int) -> int:
        started = next((index for index, label in log.markers if label == "installer-start"), None)
        if started is None:
            self.say("\n".join(f"  | {line}" for line in console.splitlines()[-15:]))
            raise RuntimeError(f"the {self.doer} never started (the console's last lines above): "
                               "nothing to rehearse")
        changes, hidden = self.versions(base, self.work / "session" / "app.img")
        check = AppCheck(changes, hidden, started, self.package, self.work)
        figures = log.figures()
        self.say(f"   the {self.doer} started at entry {started} of the disk's log: "
                 f"{figures['writes']} writes, {figures['flushes']} flushes in all")
        self.show_changes(changes)
        self.say(f"== crash states (the power lost after each write and flush, in the order and in the parts "
                 "the disk may keep them)")
        # Before its start the installer or script has done nothing a cut could mix up.
        report = crashstates.run(log, base, self.work / "states", seed, check, SUBSETS, self.options.states,
                                 keep=lambda state: state.point > started, workers=os.cpu_count() or 1,
                                 alike=lambda state: state.point > started)
        kept = report["states_kept"]
        self.say(f"   {report['states_checked']} states checked: "
                 + (f"a seeded sample (--states) of the {kept}" if report["states_checked"] < kept else "all")
                 + f" from the {self.doer}'s start on ({report['states_planned'] - kept} before it left out), "
                 f"{report['disks_checked']} distinct disks among them, in {report['seconds']:.1f} s")
        outcomes = Outcomes(report["results"])
        self.keep_record(base, log, seed)
        self.show_outcomes(outcomes)
        if self.options.report:
            self.write_report(outcomes, Path(self.options.report))
        return self.verdict(report["results"], changes, outcomes)

    def versions(self, base: Path, final: Path) -> tuple:
        """The installer's changes to /mnt/app, and the folders judged through
        a link to them, before or after."""
        folders = []
        for name, image in (("before", base), ("after", final)):
            folder = self.work / "versions" / name
            appdisk.unpack(image, folder)
            folders.append(folder)
        hidden = frozenset(AppView(folders[0]).link_targets | AppView(folders[1]).link_targets)
        before, after = (AppView(folder, hidden).files for folder in folders)
        return Changes(before, after), hidden

    def show_changes(self, changes: Changes) -> None:
        if not changes.changed:
            self.say(f"   after the boot every file of /mnt/app is as it was: the {self.doer} changed none of them")
            return
        count = len(changes.changed)
        self.say(f"   the {self.doer} changes {count} file{'s' if count > 1 else ''} of /mnt/app, in "
                 + ", ".join(f"{shown(folder)} ({sum(folder_of(n) == folder for n in changes.changed)})"
                             for folder in changes.folders))

    def keep_record(self, base: Path, log: WriteLog, seed: int) -> None:
        """With --results DIR the boot's record stays there, so that any
        state's disk can be written out again (the next boot differs)."""
        results = self.options.results
        if not results:
            return
        shutil.copyfile(base, results / "base.img")
        shutil.copyfile(log.path, results / "app-writes.log")
        shutil.copyfile(self.work / "session" / "app.img", results / "final.img")
        if self.package is not None:
            (results / "package.tar.gz").write_bytes(self.package)
        self.look = (f"{QOR_VHUB} crash-states --log {results / 'app-writes.log'} --base {results / 'base.img'} "
                     f"--app-size {self.options.app_size} --samples {SUBSETS} --seed {seed} --repair")

    def look_command(self, state: int) -> str:
        if not self.look:
            return ""
        return f"{self.look} --replay {state} --output state-{state}.img"

    def show_outcomes(self, outcomes) -> None:
        self.say(f"== outcomes: {len(outcomes.groups)} distinct in {outcomes.states} states "
                 f"(the state by state list: --report FILE)")
        self.say(f"   {'outcome':>7} {'states':>6} {'first':>6}  /mnt/app after a power cut")
        for number, group in enumerate(outcomes.groups, 1):
            first = group["first"]
            self.say(f"   {number:>7} {group['count']:>6} {first['index']:>6}  {outcome_text(first)}")
            for finding in own_findings(first):
                self.say(f"   {'':>7} {'':>6} {'':>6}  finding: {finding}")
            look = self.look_command(first["index"])
            self.say(f"   {'':>7} {'':>6} {'':>6}  look: {look}" if look else
                     f"   {'':>7} {'':>6} {'':>6}  state {first['index']}: {first['state']}")
        if not self.look:
            self.say("   (--results DIR keeps this boot's record there and prints beside each outcome the command "
                     "that writes out its state's disk, repaired)")

    def write_report(self, outcomes, path: Path) -> None:
        lines = [f"{'state':>6} {'entries':>8} {'outcome':>7}  /mnt/app after a power cut "
                 "(entries: the disk log's requests issued before the cut)"]
        for result in outcomes.results:
            lines.append(f"{result['index']:>6} {result['point']:>8} {outcomes.number(result):>7}  "
                         f"{outcome_text(result)}{fsck_note(result)}")
            lines.append(f"{'':>6} {'':>8} {'':>7}  the disk: {result['state']}")
        path.write_text("\n".join(lines) + "\n")
        self.say(f"   every state's outcome: {path}")

    def verdict(self, results: list, changes: Changes, outcomes) -> int:
        for folder in changes.folders:
            counts = {kind: sum(r.get("app", {}).get(folder, ("old",))[0] == kind for r in results)
                      for kind in ("old", "new", "mix", "gone")}
            self.say(f"== {shown(folder)} after a power cut: old in {counts['old']} states, new in {counts['new']}, "
                     f"a mix in {counts['mix']}, gone in {counts['gone']}")
        reasons = []
        for kind, text in (("mix", "a mix of the old and the new version"), ("gone", "gone")):
            folders = [folder for folder in changes.folders if outcomes.first_with(folder, kind)]
            for folder in folders:
                first = outcomes.first_with(folder, kind)
                self.say(f"   first {'mix' if kind == 'mix' else 'state without it'} of {shown(folder)}: "
                         f"state {first['index']}, the power lost after entry {first['point']} ({first['state']})"
                         + (f": {describe_files(first['app'][folder][1])}" if kind == "mix" else ""))
            if folders:
                reasons.append(f"a power cut can leave {', '.join(shown(f) for f in folders)} {text}")
        damaged = [r for r in results if any(v == "damaged" for v, _ in r.get("app", {}).values())]
        if damaged:
            reasons.append(f"a power cut can damage files the {self.doer} does not change")
        twice = [r for r in results if r.get("package_whole")]
        torn = [r for r in results if r.get("package") and r.get("package_whole") is False]
        if torn:
            self.say(f"   the package's name left with its file torn after the {self.doer} started: "
                     f"{len(torn)} states, first {torn[0]['index']} (the next boot fails to unpack it)")
        if twice:
            self.say(f"   the package still on the disk after the {self.doer} started, so the next boot runs "
                     f"it again: {len(twice)} states, first {twice[0]['index']} ({twice[0]['state']})")
            if changes.changed:
                reasons.append("a power cut can have the package installed twice")
        repaired = [r for r in results if r["fsck"]["after_replay"]]
        if repaired:
            self.say(f"   the file system needed e2fsck's repair in {len(repaired)} states "
                     f"(-p could not repair {sum(r['fsck']['preen'] >= 4 for r in repaired)} of them alone): "
                     "ext2 has no journal; /mnt/app is judged as e2fsck left it")
        other = [r for r in results if own_findings(r) and r not in twice]
        if other:
            self.say(f"   other findings: {len(other)} states, first {other[0]['index']}: "
                     f"{'; '.join(own_findings(other[0]))}")
            reasons.append("a power cut can leave the files of /mnt/app unreadable (the findings above)")
        if reasons:
            self.say(f"verdict: not safe to lose power during this {self.doer}: {'; '.join(reasons)}")
            return 1
        if not changes.changed:
            self.say(f"verdict: safe to lose power during this {self.doer}: it changes no file of /mnt/app, "
                     "so a power cut leaves nothing half done" +
                     (" (running it again changes nothing either)" if twice else ""))
            return 0
        self.say(f"verdict: safe to lose power during this {self.doer}: every state checked holds the old version "
                 f"or the new one of each folder it changes ({', '.join(shown(f) for f in changes.folders)})")
        return 0


def outcome_text(result: dict) -> str:
    if "app" not in result:
        return "unreadable"
    text = describe_app(result["app"])
    if result.get("package_whole"):
        text += "; the package left whole (runs again)"
    elif result.get("package"):
        text += "; the package left torn"
    return text


class Outcomes:
    """The states grouped by what they leave: the verdict of each file, the
    package, the findings; in the order of the first state of each."""

    def __init__(self, results: list):
        self.results = results
        self.states = len(results)
        self.groups, self._numbers = [], {}
        for result in results:
            key = outcome_key(result)
            if key not in self._numbers:
                self._numbers[key] = len(self.groups) + 1
                self.groups.append({"first": result, "count": 0})
            self.groups[self._numbers[key] - 1]["count"] += 1

    def number(self, result: dict) -> int:
        return self._numbers[outcome_key(result)]

    def first_with(self, folder: str, kind: str):
        return next((g["first"] for g in self.groups if g["first"].get("app", {}).get(folder, ("",))[0] == kind),
                    None)


def outcome_key(result: dict) -> tuple:
    app = tuple((folder, verdict, tuple(sorted(files.items())))
                for folder, (verdict, files) in sorted(result.get("app", {}).items()))
    return app, bool(result.get("package")), result.get("package_whole"), tuple(own_findings(result))
