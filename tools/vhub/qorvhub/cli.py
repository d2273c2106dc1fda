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

from . import appdisk, kernel, paths, rootfs, stick
from .hub import prepare
from .machine import plug_stick, pull_stick


def cmd_kernel(args) -> int:
    image = kernel.ensure_kernel(jobs=args.jobs)
    print(image.folder)
    return 0


def cmd_check(args) -> int:
    missing = paths.missing_parts()
    try:
        paths.busybox_path()
    except RuntimeError as error:
        missing.append(str(error))
    for reason in missing:
        print(f"qor-vhub: {reason}", file=sys.stderr)
    if not missing:
        image = kernel.cached_image()
        state = "built" if image.exists() else "not built yet (about 5 minutes on its first use)"
        print(f"qor-vhub: ready; kernel {state}: {image.folder}")
    return 1 if missing else 0


def cmd_root(args) -> int:
    info = rootfs.build_root(Path(args.build), Path(args.output))
    print(json.dumps(info))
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
        names = stick.list_files(image)
    print("\n".join(names))
    return 0


def cmd_cat(args) -> int:
    image = Path(args.image)
    data = appdisk.read_file(image, args.path) if args.disk else stick.read_file(image, args.path)
    sys.stdout.buffer.write(data)
    return 0


def cmd_boot(args) -> int:
    sim_config = json.loads(Path(args.sim_config).read_text()) if args.sim_config else {}
    session = prepare(Path(args.session), Path(args.build), app_folder=args.app,
                      disk_image=args.disk, sticks=args.stick, sim_config=sim_config,
                      rtc_base=args.rtc_base, icount=args.icount)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    session.start()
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
        if not args.no_sync and session.qemu.poll() is None:
            try:
                session.sync()
            except TimeoutError:
                print("qor-vhub: the board did not sync its disks", file=sys.stderr)
        session.stop()
    sys.stdout.write((Path(args.session) / "timeline.log").read_text())
    return status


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
    p.set_defaults(run=cmd_root)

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
    p.add_argument("--build", required=True, help="an ARM build folder (build/arm, build/arm-static)")
    p.add_argument("--session", required=True, help="folder for the logs, records and sockets")
    source = p.add_mutually_exclusive_group()
    source.add_argument("--app", help="folder to make the /mnt/app disk from")
    source.add_argument("--disk", help="an application disk image to boot with (kept)")
    p.add_argument("--stick", action="append", default=[], help="a stick image plugged at power-on (repeatable)")
    p.add_argument("--sim-config", help="the simulator's configuration (JSON)")
    p.add_argument("--rtc-base", help="the board clock at power-on, e.g. 2024-03-07T13:05:09")
    p.add_argument("--icount", help="qemu -icount setting (instruction-counted guest clock)")
    p.add_argument("--until", help="stop when a console line matches this regular expression")
    p.add_argument("--timeout", type=float, default=0, help="give up after this many seconds (0: none)")
    p.add_argument("--no-sync", action="store_true",
                   help="end as a power cut would, without the board's sync of its disks first")
    p.set_defaults(run=cmd_boot)

    for name, run, text in (("plug", cmd_plug, "plug a stick image into a running virtual hub"),
                            ("pull", cmd_pull, "pull a stick out of a running virtual hub")):
        p = sub.add_parser(name, help=text)
        p.add_argument("--session", required=True)
        p.add_argument("--name", default="stick1", help="the stick's name (sticks given to boot: stick0...)")
        if name == "plug":
            p.add_argument("image")
        p.set_defaults(run=run)
    return top


def main(argv) -> int:
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except (RuntimeError, OSError) as error:
        print(f"qor-vhub: {error}", file=sys.stderr)
        return 1
