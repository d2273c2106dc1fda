"""qor-hub: rehearses a service stick or an update package before it reaches
real hubs: static checks, one boot of the real startup task from the
installed layout, or a shell in the hub; on the simulated hub (the hub
sandbox) or, with --system, on the virtual hub (a real ARM kernel under
qemu-system-arm with real vfat sticks)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .changes import as_on_vfat, bring_back, snapshot
from .layout import UsageError, install_programs, lay_hub_files, programs_carried, sim_config
from .rehearsal import RehearsalError
from .signing import (CHECK_TRUST_USAGE, SUFFIX, VERSION_FLOOR, check_signatures, key_files_on_hub, parse_floor,
                      read_public_key, sign, split_trust_options)

USAGE = """Usage: qor-hub COMMAND [options]
Rehearses a service stick or an update package in the simulated hub, before it
reaches real hubs.

  check PATH...   static checks of a stick folder, a stick's authorizer.tar.gz,
                  an authorizer.sh or an update package
  boot [...]      one boot of the real qor-startup, as the hub's init script
                  starts it, with sticks and an update package
  shell [...]     an interactive shell in the simulated hub
  sign [...]      a minisign signature for a stick or a package, for the hubs
                  that hold its public key (check --trust and boot --trust then
                  judge it as such a hub does)

'qor-hub COMMAND --help' tells more; the manual page (man -l tools/hub/qor-hub.1) all of it.
"""

BOOT_USAGE = """Usage: qor-hub boot [options]
One boot of the real qor-startup from the installed layout, started by the hub's
init script /etc/init.d/qor-startup, with the simulated controller and BusyBox
userland. Prints the timeline as it happens, then the verdict and what changed.

  --stick DIR          a stick whose first partition holds what DIR holds; the
                       archive and auth_usb.log land in DIR as on a real stick
                       (repeatable: one stick each; the hub processes the first)
  --update PKG         an update package, put at /mnt/app/update.tar.gz
  --dry-run            the sticks are copies: DIR stays untouched
  --dev-mode           the hub is in development mode (/etc/init.d/telnetd)
  --hub-files DIR      the hub's own files from DIR (DIR/mnt/app/..., DIR/var/...)
                       instead of a working hub's (the client's folder and
                       configuration, the five log files, empty)
  --controller CONFIG  the simulated controller's configuration (JSON, see
                       docs/simulator.md): identity, faults, clock, ...
  --arm                the hub's ARM build under qemu-arm (arm926 core)
  --system             on the virtual hub instead: the ARM build (default build/arm)
                       booted by the hub's init scripts on a real ARM kernel under
                       qemu-system-arm, each stick a vfat image, /mnt/app a disk
                       image; in real time (the first run builds the kernel, about
                       5 minutes)
  --app-size MIB       the size of /mnt/app, the hub's application flash (default 128)
  --power-cuts         with --system and --update PKG (or one --stick DIR): rehearse the
                       installer (or the stick's script) under power cuts instead:
                       every write to /mnt/app recorded, the disk rebuilt as a power
                       cut at each point could leave it, and for each point whether
                       each folder of /mnt/app it changes is the old version, the new
                       one or a mix; exit 1 where a mix or a second run is possible
  --seed N             --power-cuts: the seed of the crash states (default: from the
                       clock, printed); the same seed checks the same states again
  --states N           --power-cuts: check a seeded sample of N states (default all)
  --report FILE        --power-cuts: write every state's outcome to FILE (the
                       output groups the states into their distinct outcomes)
  --real-time          keep the fixed pauses (default: 10 times faster, libfaketime)
  --time-limit S       give up when the boot has not ended after S seconds (default 300)
  --results DIR        keep the records there: sim-record.jsonl, standins.jsonl, boot.txt
                       (with --system, console.log instead of standins.jsonl; with
                       --power-cuts, the boot's disk and write log, base.img and
                       app-writes.log, and beside each outcome the command that
                       writes out its state's disk)
  --build DIR          the build whose programs run (default: build/native, or
                       build/arm with --arm)
  --trust KEY.pub      the hub holds this minisign public key in
                       /etc/qor-startup/keys (repeatable), so it runs only what is
                       signed for it (qor-hub sign), as a keyed hub does; the
                       package's PKG.minisig goes beside it onto the hub
  --floor N            with --trust: the hub has installed signed packages up to
                       version N (its version floor), so it refuses a lower one
  -h, --help           this text

It checks the sticks and the package first (qor-hub check) and shows the findings.
Exit status: 0 the boot did what it should (stick processed, update installed);
1 it did not (the verdict says why); 2 a usage error;
3 no simulated hub can be made here; 130 interrupted.
"""

SHELL_USAGE = """Usage: qor-hub shell [options]
An interactive shell in the simulated hub, as a technician finds it: BusyBox ash
with a hub# prompt, qorutil, qor-watchdog and qor-startup on PATH from the
installed layout, the init scripts in /etc/init.d, the controller clock running,
and each change of the keypad displays shown on the terminal as it happens.

  --stick DIR, --update PKG, --dry-run, --dev-mode, --hub-files DIR,
  --controller CONFIG, --app-size MIB, --arm, --build DIR, --trust KEY.pub
                       as for qor-hub boot (the pauses run in real time)
  --system             on the virtual hub: the hub boots (its init scripts run,
                       qor-startup first) and its console is this terminal; Ctrl-A p
                       pulls the sticks, Ctrl-A s plugs them back, Ctrl-A r cuts
                       the power, Ctrl-A x leaves (see qor-hub boot --help)
  -h, --help           this text

Try: qorutil -p "HELLO"; /etc/init.d/qor-startup start; pull the stick with
rm -r /dev/scsi/*; exit (or Ctrl-D) leaves the hub.
"""

# /mnt/app, the hub's application flash: its size on the simulated and the virtual hub alike.
APP_SIZE_MIB = 128
STICK_MOUNT_NOTE = "each --stick DIR is the first partition of one stick, in the order given"


class NoHub(RuntimeError):
    """No hub of the chosen kind can be made on this machine (exit status 3)."""


class Options:
    def __init__(self, mode: str, args: list):
        self.mode = mode
        self.sticks, self.shown = [], []
        self.package = self.shown_package = None
        self.dry_run = self.dev_mode = self.arm = self.system = self.real_time = False
        self.hub_files = self.controller = self.results = self.build = None
        self.time_limit = 300.0
        self.app_size = APP_SIZE_MIB
        self.trust = []  # public key files the hub holds
        self.floor = None  # the version floor the keyed hub starts with
        self.power_cuts = False
        self.seed = None
        self.states = 0
        self.report = None
        self._parse(list(args))

    def _value(self, args: list, option: str, what: str) -> str:
        if not args:
            raise UsageError(f"{option} needs {what}")
        return args.pop(0)

    def _parse(self, args: list) -> None:
        args_given = list(args)
        boot_only = {"--real-time", "--time-limit", "--results", "--power-cuts", "--seed", "--states", "--report"}
        while args:
            option = args.pop(0)
            if option in boot_only and self.mode != "boot":
                raise UsageError(f"{option} is an option of boot")
            if option == "--stick":
                given = self._value(args, option, "a folder")
                if not os.path.exists(given):
                    raise UsageError(f"--stick {given}: no such folder")
                if not os.path.isdir(given):
                    raise UsageError(f"--stick {given}: a file, not a folder (give the folder whose files "
                                     "the stick's first partition holds)")
                self.sticks.append(os.path.realpath(given))
                self.shown.append(given)
            elif option == "--update":
                given = self._value(args, option, "a package file")
                if not os.path.exists(given):
                    raise UsageError(f"--update {given}: no such file")
                if not os.path.isfile(given):
                    raise UsageError(f"--update {given}: a folder, not a package file (pack it with tar -czf)")
                self.package, self.shown_package = os.path.realpath(given), given
            elif option == "--dry-run":
                self.dry_run = True
            elif option == "--dev-mode":
                self.dev_mode = True
            elif option == "--hub-files":
                self.hub_files = self._folder(self._value(args, option, "a folder"), option)
            elif option == "--controller":
                given = self._value(args, option, "a JSON file")
                if not os.path.isfile(given):
                    raise UsageError(f"--controller {given}: no such file")
                self.controller = os.path.realpath(given)
            elif option == "--arm":
                self.arm = True
            elif option == "--system":
                self.system = True
            elif option == "--build":
                self.build = self._folder(self._value(args, option, "a build folder"), option)
            elif option == "--real-time":
                self.real_time = True
            elif option == "--time-limit":
                given = self._value(args, option, "seconds")
                try:
                    self.time_limit = float(given)
                except ValueError:
                    raise UsageError(f"--time-limit {given}: give seconds") from None
            elif option == "--app-size":
                given = self._value(args, option, "MiB")
                if not given.isdigit() or not 4 <= int(given) <= 4096:
                    raise UsageError(f"--app-size {given}: give MiB, 4 to 4096")
                self.app_size = int(given)
            elif option == "--power-cuts":
                self.power_cuts = True
            elif option in ("--seed", "--states"):
                given = self._value(args, option, "a number")
                if not given.isdigit():
                    raise UsageError(f"{option} {given}: give a whole number")
                setattr(self, option[2:], int(given))
            elif option == "--report":
                self.report = os.path.abspath(self._value(args, option, "a file"))
            elif option == "--results":
                self.results = Path(self._value(args, option, "a folder")).resolve()
                self.results.mkdir(parents=True, exist_ok=True)
            elif option == "--trust":
                given = self._value(args, option, "a minisign public key file")
                read_public_key(given)
                self.trust.append(os.path.realpath(given))
            elif option == "--floor":
                self.floor = parse_floor(self._value(args, option, "a version"))
            elif option in ("-h", "--help"):
                print(BOOT_USAGE if self.mode == "boot" else SHELL_USAGE, end="")
                raise SystemExit(0)
            else:
                raise UsageError(f"unknown option {option} (see qor-hub {self.mode} --help)")
        if self.floor is not None and not self.trust:
            raise UsageError("--floor is the version floor of a hub with keys: give its public key with --trust")
        if self.arm and self.system:
            raise UsageError("--arm and --system exclude each other: the virtual hub always runs the ARM build")
        self._check_power_cuts(args_given)
        if self.hub_files:
            for entry in sorted(Path(self.hub_files).iterdir()):
                if entry.name not in ("mnt", "var", "tmp"):
                    raise UsageError(f"--hub-files: {entry}: only mnt/, var/ and tmp/ are the hub's own files")

    def _check_power_cuts(self, given: list) -> None:
        if not self.power_cuts:
            for option in ("--seed", "--states", "--report"):
                if option in given:
                    raise UsageError(f"{option} is an option of --power-cuts")
            return
        if not self.system or not (self.package or self.sticks):
            raise UsageError("--power-cuts needs --system and --update PKG or --stick DIR: it rehearses a "
                             "package's installer or a stick's script on the virtual hub")
        if self.package and self.sticks or len(self.sticks) > 1:
            raise UsageError("--power-cuts rehearses one installer or one stick's script alone: give --update PKG "
                             "or one --stick DIR")

    @staticmethod
    def _folder(given: str, option: str) -> str:
        if not os.path.isdir(given):
            raise UsageError(f"{option} {given}: no such folder")
        return os.path.realpath(given)

    def paths_given(self) -> list:
        return self.shown + ([self.shown_package] if self.shown_package else [])


class Tool:
    """One run of qor-hub: its tools' folder and its work folder, removed at the end."""

    def __init__(self, tools: Path):
        self.tools = tools
        self.native_build = tools.parent.parent
        self.work = None

    def make_work(self) -> Path:
        self.work = Path(tempfile.mkdtemp(prefix="qor-hub.", dir=os.environ.get("TMPDIR") or "/tmp"))
        return self.work

    def clean_up(self) -> None:
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None

    def arm_build(self, options: Options) -> Path:
        if options.build:
            return Path(options.build)
        return Path(os.environ.get("QOR_ARM_BUILD") or self.native_build.parent / "arm").resolve()

    def check_first(self, options: Options) -> None:
        """The static checks' findings; a stick folder that a vfat stick cannot
        hold is refused, since no hub would see what the folder holds."""
        paths = options.paths_given()
        if not paths:
            return
        print(f"== qor-hub check {' '.join(paths)}", flush=True)
        done = subprocess.run([str(self.tools / "qor-hub-check"), *paths], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        print(done.stdout, flush=True)
        if options.trust:
            print("== the signatures, as a hub holding the keys judges them (for any hub they name, by "
                  "this PC's date; the boot below by the controller's identity and clock)", flush=True)
            check_signatures(paths, {key: read_public_key(key) for key in options.trust}, floor=options.floor or 0)
            print(flush=True)
        unholdable = [line for line in done.stdout.splitlines()
                      if ": error: " in line and "vfat stick" in line]
        if unholdable:
            raise UsageError("a vfat stick cannot hold what the stick folder holds (the errors above): "
                             "rename or remove those files first")

    @staticmethod
    def lay_hub_files(options: Options, hub_files: Path) -> None:
        """The hub's own files and the package, where the hub has them."""
        lay_hub_files(hub_files, Path(options.hub_files) if options.hub_files else None)
        (hub_files / "mnt" / "app").mkdir(parents=True, exist_ok=True)
        (hub_files / "var").mkdir(parents=True, exist_ok=True)
        if options.package:
            shutil.copy(options.package, hub_files / "mnt" / "app" / "update.tar.gz")
            if options.trust and os.path.isfile(options.package + SUFFIX):
                shutil.copy(options.package + SUFFIX, hub_files / "mnt" / "app" / ("update.tar.gz" + SUFFIX))
        if options.floor is not None:
            (hub_files / VERSION_FLOOR).parent.mkdir(parents=True, exist_ok=True)
            (hub_files / VERSION_FLOOR).write_text(f"{options.floor}\n")
        for name, key in key_files_on_hub(options.trust).items():
            (hub_files / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(key, hub_files / name)

    # --- the simulated hub ---------------------------------------------------------
    def sandbox_ready(self) -> None:
        done = subprocess.run([str(self.tools / "qor-sandbox"), "--check"], capture_output=True, text=True)
        if done.returncode != 0:
            why = (done.stderr or done.stdout).strip().removeprefix("qor-sandbox: ").removeprefix("skipped: ")
            raise NoHub(f"no simulated hub can be made here: {why}")

    def sandbox(self, options: Options, speed_up: float) -> int:
        work = self.make_work()
        self.check_first(options)
        build = Path(options.build) if options.build else (self.arm_build(options) if options.arm
                                                            else self.native_build)
        sbin = install_programs(build, work, options.arm, speed_up)
        self.lay_hub_files(options, work / "hub-files")
        config = sim_config(options.controller, speed_up, clock_running=options.mode == "shell")
        (work / "sim-config.json").write_text(json.dumps(config))
        # The hub works on a copy of each stick as vfat shows it; what it did goes
        # back into the folder afterwards (not with --dry-run), as on the virtual hub.
        sticks, names = [], []
        for index, folder in enumerate(options.sticks):
            copy = work / "sticks" / str(index)
            as_on_vfat(folder, copy)
            sticks.append(str(copy))
            names.append(f"(a copy of) {options.shown[index]}" if options.dry_run else options.shown[index])
        sticks_before = snapshot(sticks)
        settings = {"mode": options.mode, "speed_up": speed_up, "dev_mode": options.dev_mode, "sbin": sbin,
                    "package_given": bool(options.package), "time_limit": options.time_limit,
                    "sticks": sticks, "stick_names": names, "app_size": options.app_size,
                    "unchecked": [f"{what} is a program, and the simulated hub starts programs as this PC does, "
                                  "not as the hub; the virtual hub runs it as the hub does (--system)"
                                  for what in programs_carried(options.sticks, options.package)]}
        (work / "settings.json").write_text(json.dumps(settings))
        if options.mode == "boot":
            pace = (f"the fixed pauses run {speed_up:g} times faster (libfaketime; --real-time keeps them); "
                    "times are the hub's" if speed_up != 1 else "in real time")
            print(f"== boot: {build}'s qor-startup{' under qemu-arm (arm926)' if options.arm else ''}, "
                  "started by /etc/init.d/qor-startup")
            print(f"   {pace}; /mnt/app holds {options.app_size} MiB (--app-size)")
            if sticks:
                print(f"   {STICK_MOUNT_NOTE}, its files as vfat shows them (executable); "
                      f"{'DIR stays untouched (--dry-run)' if options.dry_run else 'what the hub writes lands in DIR'}")
            print(flush=True)
        self.sandbox_ready()
        command = [str(self.tools / "qor-sandbox"), "--results", str(work / "results"),
                   "--sim-config", str(work / "sim-config.json"), "--keep", str(work),
                   "--keep", str(Path(__file__).resolve().parent.parent.parent / "vhub"), "--private-net"]
        for index, folder in enumerate(sticks):
            command += ["--usb", f"host{index}/bus0/target0/lun0/part1={folder}"]
        command += ["--", str(self.tools / "qor-hub"), "__inside", str(work)]
        if os.geteuid() == 0:
            # Root of a user namespace of its own, as an ordinary user is: the PC's
            # clock, power and kernel are no business of the hub's scripts.
            command = ["unshare", "--user", "--map-root-user", *command]
        if options.mode == "shell":
            status = subprocess.run(command).returncode
        else:
            status = self.tee(command, work / "boot.txt")
        if status == 77:
            raise NoHub("no simulated hub can be made here")
        if not options.dry_run:
            for copy, folder in zip(sticks, options.sticks):
                bring_back(copy, sticks_before, folder)
        if options.mode == "shell":
            return status
        if options.results:
            shutil.copy(work / "boot.txt", options.results)
            for record in (work / "results").glob("*.jsonl"):
                shutil.copy(record, options.results)
        return status

    @staticmethod
    def tee(command: list, copy: Path) -> int:
        with open(copy, "wb") as kept, subprocess.Popen(command, stdout=subprocess.PIPE,
                                                        stderr=subprocess.STDOUT) as process:
            while chunk := process.stdout.read1(4096):
                kept.write(chunk)
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()
            return process.wait()

    # --- the virtual hub -------------------------------------------------------------
    def system_ready(self, options: Options) -> Path:
        """The ARM build to boot, once this machine can make a virtual hub."""
        from qorvhub import paths
        from .virtual import ensure_kernel
        missing = paths.missing_parts(with_busybox=True)
        if missing:
            raise NoHub("no virtual hub can be made here:\n" + "\n".join(f"  {reason}" for reason in missing))
        build = self.arm_build(options)
        if not (build / "bin" / "qor-startup").exists():
            raise UsageError(f"no ARM programs in {build}/bin: build them first "
                             "(scripts/build all, or scripts/build arm-static)")
        ensure_kernel(sys.stdout)
        return build

    def virtual_hub(self, options: Options):
        from .virtual import VirtualBackend
        work = self.make_work()
        self.check_first(options)
        build = self.system_ready(options)
        hub_files = work / "hub-files"
        self.lay_hub_files(options, hub_files)
        if (hub_files / "tmp").is_dir():
            print(f"qor-hub: the hub's /tmp is empty at boot: {options.hub_files}/tmp is left out", file=sys.stderr)
        config = sim_config(options.controller, 1, clock_running=options.mode == "shell")
        backend = VirtualBackend(work, build, hub_files, options.sticks, config, self.tools / "qor-sim",
                                 options.dev_mode, options.dry_run, options.app_size,
                                 trusted_keys=key_files_on_hub(options.trust))
        self.backend = backend
        return build, backend

    def system_power_cuts(self, options: Options) -> int:
        from .powercuts import PowerCuts
        work = self.make_work()
        self.check_first(options)
        build = self.system_ready(options)
        self.lay_hub_files(options, work / "hub-files")
        seed = options.seed if options.seed is not None else time.time_ns() % 1000000
        return PowerCuts(options, build, self.tools, work).run(work / "hub-files", seed)

    def system_boot(self, options: Options) -> int:
        from .rehearsal import Rehearsal
        build, backend = self.virtual_hub(options)
        print(f"== boot: {build}'s programs on the virtual hub (a real ARM kernel under qemu-system-arm,")
        print("   arm926 core), from power-on; the init scripts start qor-startup; in real time;")
        print(f"   /mnt/app is an ext2 disk of {options.app_size} MiB (--app-size)")
        if options.sticks:
            print(f"   each --stick DIR is a vfat image of DIR, in the order given"
                  f"{'; DIR stays untouched (--dry-run)' if options.dry_run else ''}")
        print(flush=True)
        names = {folder: (f"(a copy of) {shown}" if options.dry_run else shown)
                 for folder, shown in zip(backend.stick_folders, options.shown)}
        copy = Tee(sys.stdout, open(self.work / "boot.txt", "w"))
        try:
            status = Rehearsal(backend, copy, bool(options.package), options.time_limit, names).run()
        finally:
            backend.stop()
            copy.kept.close()
            if options.results:
                shutil.copy(self.work / "boot.txt", options.results)
                for name, kept in (("sim.jsonl", "sim-record.jsonl"), ("console.log", "console.log")):
                    if (backend.session.folder / name).exists():
                        shutil.copy(backend.session.folder / name, options.results / kept)
        return status

    def system_shell(self, options: Options) -> int:
        from qorvhub import console
        _, backend = self.virtual_hub(options)
        try:
            console.attach(backend.session)
        finally:
            backend.finish_shell()
        faults = backend.faults()
        if faults:
            raise RehearsalError("; ".join(faults))
        return 0


class Tee:
    """Output shown and kept."""

    def __init__(self, shown, kept):
        self.shown, self.kept = shown, kept

    def write(self, text: str) -> None:
        self.shown.write(text)
        self.kept.write(text)

    def flush(self) -> None:
        self.shown.flush()
        self.kept.flush()

    def isatty(self) -> bool:
        return self.shown.isatty()


def check(tool: Tool, args: list) -> int:
    """The static checks, and with --trust the signatures as a keyed hub judges them."""
    static = [str(tool.tools / "qor-hub-check")]
    if "-h" in args or "--help" in args:
        text = subprocess.run([*static, "--help"], stdout=subprocess.PIPE, text=True).stdout
        usage, _, rest = text.partition("\n")
        body, _, status = rest.rpartition("\nExit status")
        print(usage.replace("[-q]", "[-q] [--trust KEY.pub... [--hub ID] [--today DAY] [--floor N]]"))
        print(body + CHECK_TRUST_USAGE + "\nExit status" + status, end="")
        return 0
    keys, rest, hub, today, floor = split_trust_options(list(args))
    if not keys and (hub or today or floor):
        raise UsageError("--hub, --today and --floor judge signatures: give the hubs' public key with --trust")
    status = subprocess.run([*static, *rest]).returncode
    if not keys or status > 2:
        return status
    paths = [arg for arg in rest if not arg.startswith("-")]
    return max(status, check_signatures(paths, keys, hub, today, floor))


def run(tool: Tool, argv: list) -> int:
    if not argv:
        print(USAGE, end="", file=sys.stderr)
        return 2
    command, args = argv[0], argv[1:]
    if command == "check":
        return check(tool, args)
    if command == "sign":
        return sign(list(args))
    if command == "__inside":
        from .sandbox import inside
        return inside(Path(args[0]), sys.stdout)
    if command in ("-h", "--help", "help"):
        print(USAGE, end="")
        return 0
    if command not in ("boot", "shell"):
        raise UsageError(f"unknown command '{command}' (see qor-hub --help)")
    options = Options(command, args)
    if options.power_cuts:
        return tool.system_power_cuts(options)
    if options.system:
        return tool.system_boot(options) if command == "boot" else tool.system_shell(options)
    speed_up = 10 if command == "boot" and not options.real_time else 1
    return tool.sandbox(options, speed_up)


def main(argv: list, tools: Path) -> int:
    tool = Tool(tools)
    # A terminating signal ends the run as Ctrl-C does: everything it started goes.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.signal(signal.SIGHUP, signal.default_int_handler)
    try:
        return run(tool, argv)
    except UsageError as error:
        print(f"qor-hub: {error}", file=sys.stderr)
        return 2
    except NoHub as error:
        print(f"qor-hub: {error}", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        print("\nqor-hub: interrupted; everything this run started is stopped and removed", file=sys.stderr)
        return 130
    except (RehearsalError, RuntimeError, OSError, subprocess.SubprocessError) as error:
        print(f"qor-hub: {error}", file=sys.stderr)
        return 1
    finally:
        backend = getattr(tool, "backend", None)
        if backend:
            backend.stop()
        tool.clean_up()
