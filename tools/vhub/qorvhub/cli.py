"""qor-vhub: the virtual hub. The hub's programs, as a build installs them,
booted by the hub's init scripts on a real ARM kernel (qemu-system-arm,
versatilepb, ARM926EJ-S), with qor-sim on the host at /dev/ttyAM1, USB sticks
plugged and pulled from the host, a persistent /mnt/app disk, and a board reset
whenever the simulated controller is asked for a reboot.

The first run builds the kernel (about 5 minutes on 2 cores) and keeps it in
~/.cache/qor-vhub (XDG_CACHE_HOME); later runs boot in seconds."""
import argparse
import json
import signal
import sys
import time
from pathlib import Path

from . import appdisk, console, crashscenarios, kernel, paths, rootfs, stick
from .hub import finish, prepare
from .machine import plug_stick, pull_stick


def cmd_kernel(args) -> int:
    image = kernel.ensure_kernel(jobs=args.jobs)
    print(image.folder)
    return 0


def cmd_check(args) -> int:
    missing = paths.missing_parts(with_busybox=True)
    for reason in missing:
        print(f"qor-vhub: {reason}", file=sys.stderr)
    if not missing:
        image = kernel.cached_image()
        state = "built" if image.exists() else "not built yet (about 5 minutes on its first use)"
        print(f"qor-vhub: ready; kernel {state}: {image.folder}")
    return 1 if missing else 0


def guest_files(pairs: list) -> dict:
    """GUEST=HOST pairs into {path in the root: host file}."""
    files = {}
    for pair in pairs:
        guest, _, host = pair.partition("=")
        if not guest or not host or not Path(host).is_file():
            raise RuntimeError(f"--file {pair}: give GUEST=HOST with HOST an existing file")
        files[guest.strip("/")] = Path(host)
    return files


def cmd_root(args) -> int:
    info = rootfs.build_root(Path(args.build), Path(args.output), var_folder=args.var,
                             host_files=guest_files(args.file))
    print(json.dumps(info))
    return 0


def cmd_unpack(args) -> int:
    (appdisk.unpack if args.disk else stick.unpack)(Path(args.image), Path(args.folder))
    return 0


def cmd_stick(args) -> int:
    stick.make_stick(Path(args.output), Path(args.folder) if args.folder else None, args.size)
    return 0


def cmd_disk(args) -> int:
    appdisk.make_disk(Path(args.output), Path(args.folder), args.size)
    return 0


def cmd_ls(args) -> int:
    image = Path(args.image)
    if args.disk:
        names = appdisk.list_dir(image, args.path or "/")
    else:
        names = stick.list_files(image, args.path or "/")
    print("\n".join(names))
    return 0


def cmd_cat(args) -> int:
    image = Path(args.image)
    data = appdisk.read_file(image, args.path) if args.disk else stick.read_file(image, args.path)
    sys.stdout.buffer.write(data)
    return 0


def prepare_session(args, **options):
    sim_config = json.loads(Path(args.sim_config).read_text()) if args.sim_config else {}
    return prepare(Path(args.session), Path(args.build) if args.build else None, app_folder=args.app,
                   disk_image=args.disk, sticks=args.stick, sim_config=sim_config,
                   rtc_base=args.rtc_base, root_image=args.root,
                   kernel_args="quiet" if args.quiet_kernel else "", **options)


def cmd_boot(args) -> int:
    for path in args.collect:
        if not args.unpack or ".." in Path(path).parts:
            raise RuntimeError(f"--collect {path}: give an absolute path on the board, and --unpack DIR")
    session = prepare_session(args, icount=args.icount, outbox=bool(args.collect))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    if args.live:
        session.on_line = lambda line: print(line, flush=True)
    session.start()
    if not args.live:
        print(f"qor-vhub: booting; session {args.session} (plug and pull with "
              f"qor-vhub plug/pull --session {args.session})", file=sys.stderr)
    status = 0
    try:
        deadline = time.monotonic() + args.timeout if args.timeout else None
        index = 0
        while not stop:
            if args.until:
                try:
                    index = session.wait_for(args.until, 0.5, index)
                    break
                except TimeoutError:
                    pass
            else:
                time.sleep(0.5)
            if session.qemu.poll() is not None:
                print("qor-vhub: qemu ended", file=sys.stderr)
                status = 1
                break
            if deadline and time.monotonic() > deadline:
                print(f"qor-vhub: timed out after {args.timeout} s", file=sys.stderr)
                status = 1
                break
    except KeyboardInterrupt:
        pass
    finally:
        session.on_line = None
        status = end_session(session, args) or status
    if not args.live:
        sys.stdout.write((Path(args.session) / "timeline.log").read_text())
    return status


def end_session(session, args) -> int:
    """Ends the session; 1 when a part of it failed (each said on the way)."""
    finish(session, Path(args.unpack) if args.unpack else None, args.collect, sync=not args.no_sync)
    for fault in session.failures:
        print(f"qor-vhub: {fault}", file=sys.stderr)
    return 1 if session.failures else 0


def running_session(folder) -> Path:
    socket_path = Path(folder) / "qmp.sock"
    if not socket_path.exists():
        raise RuntimeError(f"no virtual hub is running in {folder} (no {socket_path})")
    return socket_path


def cmd_plug(args) -> int:
    plug_stick(running_session(args.session), Path(args.image).resolve(), args.name, timeout=2)
    return 0


def cmd_pull(args) -> int:
    pull_stick(running_session(args.session), args.name, timeout=2)
    return 0


def add_session_arguments(p) -> None:
    built = p.add_mutually_exclusive_group(required=True)
    built.add_argument("--build", help="an ARM build folder (build/arm, build/arm-static)")
    built.add_argument("--root", help="a root made before with qor-vhub root")
    p.add_argument("--session", required=True, help="folder for the logs, records and sockets")
    source = p.add_mutually_exclusive_group()
    source.add_argument("--app", help="folder to make the /mnt/app disk from")
    source.add_argument("--disk", help="an application disk image to boot with (kept)")
    p.add_argument("--stick", action="append", default=[], help="a stick image plugged at power-on (repeatable)")
    p.add_argument("--sim-config", help="the simulator's configuration (JSON)")
    p.add_argument("--rtc-base", help="the board clock at power-on, e.g. 2024-03-07T13:05:09")
    p.add_argument("--quiet-kernel", action="store_true", help="the kernel's console shows its errors only")
    p.add_argument("--unpack", metavar="DIR",
                   help="at the end, copy the disk's files into DIR/mnt/app and each stick's into "
                        "DIR/sticks/NAME (the sticks given at power-on)")


def cmd_shell(args) -> int:
    session = prepare_session(args)
    try:
        console.attach(session)
    finally:
        status = end_session(session, args)
    return status


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="qor-vhub", description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = top.add_subparsers(dest="command", required=True)

    p = sub.add_parser("check", help="say whether this machine can run a virtual hub")
    p.set_defaults(run=cmd_check)

    p = sub.add_parser("kernel", help="build the kernel once (cached) and print its folder")
    p.add_argument("-j", "--jobs", type=int, default=2)
    p.set_defaults(run=cmd_kernel)

    p = sub.add_parser("root", help="assemble the hub's root (initramfs) from an ARM build")
    p.add_argument("--build", required=True, help="an ARM build folder (build/arm, build/arm-static)")
    p.add_argument("--output", required=True)
    p.add_argument("--var", help="the hub's /var from this folder (default: empty log files)")
    p.add_argument("--file", action="append", default=[], metavar="GUEST=HOST",
                   help="put the host file HOST at GUEST in the root (repeatable)")
    p.set_defaults(run=cmd_root)

    p = sub.add_parser("unpack", help="copy a stick's files (or a disk's with --disk) into a folder")
    p.add_argument("--disk", action="store_true", help="the image is an application disk")
    p.add_argument("image")
    p.add_argument("folder")
    p.set_defaults(run=cmd_unpack)

    p = sub.add_parser("stick", help="make a stick image (MBR, one FAT partition) from a folder")
    p.add_argument("--output", required=True)
    p.add_argument("--size", type=int, default=32, help="MiB (default 32)")
    p.add_argument("folder", nargs="?", help="files for the stick's root folder")
    p.set_defaults(run=cmd_stick)

    p = sub.add_parser("disk", help="make an application disk (/mnt/app, ext2) from a folder")
    p.add_argument("--output", required=True)
    p.add_argument("--size", type=int, default=32, help="MiB (default 32)")
    p.add_argument("folder")
    p.set_defaults(run=cmd_disk)

    for name, run, text in (("ls", cmd_ls, "list a stick's root folder (or a disk folder with --disk)"),
                            ("cat", cmd_cat, "print a file of a stick (or of a disk with --disk)")):
        p = sub.add_parser(name, help=text)
        p.add_argument("--disk", action="store_true", help="the image is an application disk")
        p.add_argument("image")
        p.add_argument("path", nargs="?" if name == "ls" else None)
        p.set_defaults(run=run)

    p = sub.add_parser("boot", help="boot a virtual hub and print its timeline")
    add_session_arguments(p)
    p.add_argument("--icount", help="qemu -icount setting (instruction-counted guest clock)")
    p.add_argument("--until", help="stop when a console line matches this regular expression")
    p.add_argument("--timeout", type=float, default=0, help="give up after this many seconds (0: none)")
    p.add_argument("--no-sync", action="store_true",
                   help="end as a power cut would, without the board's sync of its disks first")
    p.add_argument("--live", action="store_true",
                   help="print the console's lines as they come (and no timeline at the end)")
    p.add_argument("--collect", action="append", default=[], metavar="PATH",
                   help="at the end, copy this file or folder of the board into the --unpack folder (repeatable)")
    p.set_defaults(run=cmd_boot, icount=None)

    p = sub.add_parser("shell", help="boot a virtual hub with its console on this terminal",
                       description=console.__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_session_arguments(p)
    p.set_defaults(run=cmd_shell, collect=[], icount=None, no_sync=False)

    for name, run, text in (("plug", cmd_plug, "plug a stick image into a running virtual hub"),
                            ("pull", cmd_pull, "pull a stick out of a running virtual hub")):
        p = sub.add_parser(name, help=text)
        p.add_argument("--session", required=True)
        p.add_argument("--name", default="stick1", help="the stick's name (sticks given to boot: stick0...)")
        if name == "plug":
            p.add_argument("image")
        p.set_defaults(run=run)
    crashscenarios.add_parser(sub)
    return top


def main(argv) -> int:
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except (RuntimeError, OSError) as error:
        print(f"qor-vhub: {error}", file=sys.stderr)
        return 1
