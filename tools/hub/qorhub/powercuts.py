"""qor-hub boot --system --update PKG --power-cuts: the package's installer
rehearsed under power cuts. The virtual hub installs the package once with the
application disk's writes recorded; every crash state of that record (the disk
as a power cut at that point could leave it) is rebuilt and read: is
/mnt/app/client the old version, the new one or a mix, and is the package
still there after its installer started (the next boot would run it again)."""
import os
import sys
from pathlib import Path

from qorvhub import appdisk, crashscenarios, crashstates
from qorvhub.writelog import WriteLog

from .layout import sim_config

CLIENT = "client"
# Seeded subsets per stretch between flushes: an installer writes few enough
# that many orders of its writes can be tried.
SUBSETS = 32


def client_files(app: Path) -> dict:
    """The client folder's files (relative name: bytes) in an unpacked
    /mnt/app; the folder may be a link to a version's folder beside it."""
    folder = app / CLIENT
    if folder.is_symlink():
        target = os.readlink(folder)
        if target.startswith("/") or ".." in Path(target).parts:
            raise RuntimeError(f"/mnt/app/{CLIENT} links to {target}, out of /mnt/app: give a link "
                               "relative to /mnt/app")
        folder = app / target
    if not folder.is_dir():
        return {}
    return {str(path.relative_to(folder)): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file() and not path.is_symlink()}


def own_findings(result: dict) -> list:
    """A state's findings but the file system's: ext2 has no journal, so a cut
    with metadata in flight leaves work for e2fsck whatever the installer does."""
    return result["findings"][1:] if result["fsck"]["after_replay"] else result["findings"]


def fsck_note(result: dict) -> str:
    fsck = result["fsck"]
    if not fsck["after_replay"]:
        return ""
    return " (e2fsck repaired the file system)" if fsck["preen"] < 4 else " (e2fsck -p could not repair it alone)"


def describe_files(files: dict) -> str:
    shown = [f"{name} {kind}" for name, kind in files.items() if kind != "unchanged"]
    return ", ".join(shown) or "no file changed"


class LeftPackage:
    """The update check, sharpened for the author: a package left after its
    installer started runs again only when it is still whole; a name whose
    file is gone or torn is one the next boot fails to unpack."""

    def __init__(self, check, package: bytes):
        self.check = check
        self.package = package
        self.started = check.started

    def __call__(self, image: Path, state) -> dict:
        verdict = self.check(image, state)
        if verdict.get("package") and verdict.get("installer_started"):
            verdict["package_whole"] = appdisk.read_file(image, "update.tar.gz") == self.package
            if not verdict["package_whole"]:
                verdict["findings"] = [f for f in verdict["findings"] if "runs it again" not in f]
        return verdict


class PowerCuts:
    def __init__(self, options, build: Path, tools: Path, work: Path, out=sys.stdout):
        self.options = options
        self.build = build
        self.tools = tools
        self.work = work
        self.out = out

    def say(self, text: str = "") -> None:
        self.out.write(text + "\n")
        self.out.flush()

    def run(self, hub_files: Path, seed: int) -> int:
        app = hub_files / "mnt" / "app"
        size = self.options.app_size
        package = app / "update.tar.gz"
        self.package = crashscenarios.with_start_marker(package.read_bytes(), size)
        package.write_bytes(self.package)
        self.say(f"== power cuts: {self.options.shown_package}'s installer on the virtual hub, every write "
                 f"to /mnt/app (ext2, {size} MiB) recorded")
        self.say(f"   seed {seed} (--seed {seed} checks the same crash states again)")
        self.say("== the boot that installs the package (real time, about 15 s)")
        base, log_path, console = crashscenarios.record(
            self.work, self.build, app, "ext2", crashscenarios.STARTUP_DONE, self.options.time_limit,
            self.tools, fs_mib=size, sim_config=sim_config(self.options.controller, 1))
        log = WriteLog(log_path, size << 20)
        try:
            return self.judge(log, base, console, seed)
        finally:
            log.close()

    def judge(self, log: WriteLog, base: Path, console: str, seed: int) -> int:
        old, new = self.versions(base, self.work / "session" / "app.img")
        check = LeftPackage(crashscenarios.UpdateCheck(log, old, new), self.package)
        if check.started is None:
            self.say("\n".join(f"  | {line}" for line in console.splitlines()[-15:]))
            raise RuntimeError("the installer never started (the console's last lines above): "
                               "nothing to rehearse")
        figures = log.figures()
        self.say(f"   the installer started at entry {check.started} of the disk's log: "
                 f"{figures['writes']} writes, {figures['flushes']} flushes in all")
        if old == new:
            self.say(f"   after the boot /mnt/app/{CLIENT} is as it was: the installer changed none of its files")
        self.say(f"== crash states (the power lost after each write and flush, in the order and in the parts "
                 "the disk may keep them)")
        # Before its start the installer has done nothing a cut could mix up.
        started = check.started
        report = crashstates.run(log, base, self.work / "states", seed, check, SUBSETS, self.options.states,
                                 keep=lambda state: state.point > started)
        self.show_states(report)
        return self.verdict(report, old == new)

    def versions(self, base: Path, final: Path) -> tuple:
        unpacked = []
        for name, image in (("before", base), ("after", final)):
            folder = self.work / "versions" / name
            appdisk.unpack(image, folder)
            unpacked.append(client_files(folder))
        return tuple(unpacked)

    def show_states(self, report: dict) -> None:
        kept = report["states_kept"]
        self.say(f"   {report['states_checked']} states checked: "
                 + (f"a seeded sample (--states) of the {kept}" if report["states_checked"] < kept else "all")
                 + f" from the installer's start on ({report['states_planned'] - kept} before it left out)")
        self.say(f"   {'state':>6} {'entries':>8}  client folder (entries: the disk log's requests issued before the cut)")
        for result in report["results"]:
            client = result.get("client", "unreadable")
            files = f": {describe_files(result['client_files'])}" if client == "mix" else ""
            self.say(f"   {result['index']:>6} {result['point']:>8}  {client}{files}{fsck_note(result)}")
            for finding in own_findings(result):
                self.say(f"   {'':>6} {'':>8}  finding: {finding}")

    def verdict(self, report: dict, unchanged: bool) -> int:
        results = report["results"]
        counts = {kind: sum(r.get("client") == kind for r in results) for kind in ("old", "new", "mix", "gone")}
        self.say(f"== client folder after a power cut: old in {counts['old']} states, new in {counts['new']}, "
                 f"a mix in {counts['mix']}, gone in {counts['gone']}")
        first_mix = next((r for r in results if r.get("client") == "mix"), None)
        if first_mix:
            self.say(f"   first mix: state {first_mix['index']}, the power lost after entry {first_mix['point']} "
                     f"({first_mix['state']}): {describe_files(first_mix['client_files'])}")
        twice = [r for r in results if r.get("package_whole")]
        torn = [r for r in results if r.get("package") and r.get("package_whole") is False]
        if torn:
            self.say(f"   the package's name left with its file gone or torn after the installer started: "
                     f"{len(torn)} states, first {torn[0]['index']} (the next boot fails to unpack it)")
        if twice:
            self.say(f"   the package still on the disk after its installer started, so the next boot runs "
                     f"it again: {len(twice)} states, first {twice[0]['index']} ({twice[0]['state']})")
        repaired = [r for r in results if r["fsck"]["after_replay"]]
        if repaired:
            self.say(f"   the file system needed e2fsck's repair in {len(repaired)} states "
                     f"(-p could not repair {sum(r['fsck']['preen'] >= 4 for r in repaired)} of them alone): "
                     "ext2 has no journal; the client folder is judged as e2fsck left it")
        other = [r for r in results if own_findings(r) and r not in twice]
        if other:
            self.say(f"   other findings: {len(other)} states, first {other[0]['index']}: "
                     f"{'; '.join(own_findings(other[0]))}")
        reasons = []
        if counts["mix"]:
            reasons.append(f"a power cut can leave /mnt/app/{CLIENT} a mix of the old and the new version")
        if counts["gone"]:
            first = next(r for r in results if r.get("client") == "gone")
            self.say(f"   first state without /mnt/app/{CLIENT}: {first['index']} ({first['state']})")
            reasons.append(f"a power cut can leave no /mnt/app/{CLIENT} at all")
        if twice:
            reasons.append("a power cut can have the package installed twice")
        if other:
            reasons.append("a power cut can leave the client's files unreadable (the findings above)")
        if unchanged:
            reasons.append(f"the installer changed nothing in /mnt/app/{CLIENT}")
        if reasons:
            self.say(f"verdict: not safe to lose power during this installer: {'; '.join(reasons)}")
            return 1
        self.say(f"verdict: safe to lose power during this installer: every state checked holds the old "
                 "version or the new one")
        return 0
