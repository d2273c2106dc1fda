#!/usr/bin/env python3
"""Scenarios of the virtual hub: the hub's programs of one ARM build, booted by
the hub's init scripts on a real ARM kernel, against qor-sim, with real sticks
and a persistent application disk. Each scenario is one CTest test:

    vhub_test.py --build BUILD --scenario NAME [--work DIR]

Exit status 0: passed; 77: skipped (what is missing is printed; a failure
under CI=true); anything else: failed."""
import argparse
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import traceback
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tools" / "vhub"))

from qorvhub import appdisk, kernel, paths, rootfs, stick  # noqa: E402
from qorvhub.hub import prepare  # noqa: E402

SKIP = 77
# The device identifier these settings give: identity H, MAC bytes 4 to 6, byte 6.
SIM_CONFIG = {"mac": "00:11:22:5e:77:02", "identity_byte6": 60,
              "clock": {"time": "2025-06-01 10:20:30", "weekday": 7, "running": True}}
DEVICE_ID = "H5E77023C"
ARCHIVE_MEMBERS = ["var/err1.log", "var/err2.log", "var/err.log", "var/client.log", "var/auth_usb.log"]
STARTUP_DONE = r"QOR startup task is complete\."
BOOT_TIMEOUT = 120


class Failure(Exception):
    pass


def check(condition, message: str) -> None:
    if not condition:
        raise Failure(message)


class Scenario:
    def __init__(self, build: Path, work: Path):
        self.build = build
        self.work = work

    # --- fixtures -------------------------------------------------------------
    def app_folder(self, update: bool = True, hook: str = "", jamvm: str = "checkin-period=2\n",
                   extra: dict = None) -> Path:
        folder = self.work / "app"
        (folder / "client").mkdir(parents=True, exist_ok=True)
        (folder / "client" / "config.properties").write_text("utc-offset=0\n")
        (folder / "client" / "jamvm.properties").write_text(jamvm)
        if update:
            installer = "#!/bin/sh\necho installing update 2.1\necho 2.1 > /mnt/app/client/version\n"
            write_targz(folder / "update.tar.gz", {"authorizer.sh": installer, "payload.txt": "2.1\n"})
        if hook:
            (folder / "vhub").mkdir(exist_ok=True)
            (folder / "vhub" / "boot-hook.sh").write_text(hook)
        for name, text in (extra or {}).items():
            (folder / name).write_text(text)
        return folder

    def stick_image(self, files: dict, name: str = "stick.img") -> Path:
        folder = self.work / (name + ".files")
        folder.mkdir(parents=True, exist_ok=True)
        for file_name, content in files.items():
            path = folder / file_name
            path.write_bytes(content if isinstance(content, bytes) else content.encode())
            path.chmod(0o755)
        image = self.work / name
        stick.make_stick(image, folder)
        return image

    def boot(self, sticks=(), **options):
        return prepare(self.work / "session", self.build, sticks=sticks,
                       sim_config=options.pop("sim_config", SIM_CONFIG), quiet_kernel=True, **options)

    def wait_keypad(self, session, text: str, timeout: float = 60) -> float:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t_ms, shown in session.keypad_texts():
                if shown == text:
                    return t_ms
            time.sleep(0.2)
        raise Failure(f"keypad never showed {text!r}; it showed {[t for _, t in session.keypad_texts()]}")

    def disk(self):
        return self.work / "session" / "app.img"

    # --- scenarios ------------------------------------------------------------
    def no_stick(self):
        hook = ("sleep 1\necho \"vhub-check: jamvm $(pidof jamvm || echo none)\"\n"
                "echo \"vhub-check: watchdog $(cat /var/qor-watchdog.pid 2>/dev/null || echo none)\"\n")
        with self.boot(app_folder=self.app_folder(hook=hook)) as hub:
            hub.wait_for(STARTUP_DONE, BOOT_TIMEOUT)
            line = hub.lines[hub.wait_for(r"^vhub-check: jamvm", 60)][1]
            check(line.split()[-1].isdigit(), f"the client is not running: {line}")
            line = hub.lines[hub.wait_for(r"^vhub-check: watchdog", 10)][1]
            check(line.split()[-1].isdigit(), f"qor-watchdog is not running: {line}")
            hub.sync()
            record = hub.sim_record()
        texts = [text for _, text in keypads(record)]
        check(texts[:2] == ["USB SCAN", "NO USB"], f"keypad texts: {texts}")
        check(ordered(texts, ["NO USB", "UPDATING", "UPDATED!"]), f"keypad texts: {texts}")
        check("STARTING" not in texts and "REMOVE USB" not in texts, f"keypad texts: {texts}")
        check(watchdog_periods(record) == [300], f"controller watchdog: {watchdog_periods(record)}")
        check(not appdisk.exists(self.disk(), "update.tar.gz"), "the update package is still on the disk")
        check(appdisk.read_file(self.disk(), "client/version") == b"2.1\n", "the update's installer did not run")
        check(appdisk.list_dir(self.disk(), "tmp") == [], "the temporary folder was not emptied")
        self.disk_clean()

    def stick_script(self):
        script = "#!/bin/sh\necho \"authorizer ran on $(uname -m)\"\n"
        self.stick_flow({"authorizer.sh": script}, expect_log="authorizer ran on armv5tejl")

    def stick_archive(self):
        script = "#!/bin/sh\necho \"archived authorizer ran beside $(cat companion.txt 2>/dev/null || ls $(dirname $0))\"\n"
        archive = targz_bytes({"authorizer.sh": script, "companion.txt": "its companion\n"})
        self.stick_flow({"authorizer.tar.gz": archive}, expect_log="archived authorizer ran beside")

    def stick_flow(self, files: dict, expect_log: str):
        image = self.stick_image(files)
        with self.boot(app_folder=self.app_folder(), sticks=[image]) as hub:
            self.wait_keypad(hub, "REMOVE USB", BOOT_TIMEOUT)
            time.sleep(3)
            texts = [text for _, text in hub.keypad_texts()]
            check("STARTING" not in texts, f"STARTING before the stick was pulled: {texts}")
            hub.pull("stick0")
            hub.wait_for(STARTUP_DONE, 30)
            hub.sync()
            record = hub.sim_record()
        texts = [text for _, text in keypads(record)]
        check(ordered(texts, ["USB SCAN", "READ USB", "REMOVE USB", "STARTING"]), f"keypad texts: {texts}")
        check("UPDATING" not in texts, f"the update ran after an authorizer: {texts}")
        check(appdisk.exists(self.disk(), "update.tar.gz"), "the pending update was taken")
        with self.log_archive(image) as tar:
            log = tar.extractfile("var/auth_usb.log").read().decode()
        check(expect_log in log, f"the script's log in the archive: {log!r}")
        names = stick.list_files(image)
        check("auth_usb.log" not in names, f"auth_usb.log on the stick after a good run: {names}")
        self.stick_clean(image)

    def stick_failing_script(self):
        image = self.stick_image({"authorizer.sh": "#!/bin/sh\necho \"refusing this hub\"\nexit 5\n"})
        with self.boot(app_folder=self.app_folder(), sticks=[image]) as hub:
            hub.wait_for(r"ERROR", BOOT_TIMEOUT)
            self.wait_keypad(hub, "REMOVE USB", 60)
            hub.pull("stick0")
            hub.wait_for(STARTUP_DONE, 30)
            hub.sync()
            record = hub.sim_record()
        texts = [text for _, text in keypads(record)]
        check(ordered(texts, ["READ USB", "UPDATING", "UPDATED!", "REMOVE USB", "STARTING"]),
              f"keypad texts: {texts}")
        names = stick.list_files(image)
        check("auth_usb.log" in names, f"no auth_usb.log on the stick: {names}")
        check(b"refusing this hub" in stick.read_file(image, "auth_usb.log"), "auth_usb.log lacks the script's output")
        check(not any(name.endswith("logs.tar.gz") for name in names), f"a log archive after a failed script: {names}")
        check(not appdisk.exists(self.disk(), "update.tar.gz"), "the update did not run after the failed script")
        self.stick_clean(image)

    def keyed_sticks(self):
        """A hub holding its owner's key: an unsigned stick and an unsigned
        package are refused and the hub's logs stay on the hub; a stick signed
        for this hub runs."""
        keys = self.work / "keys"
        keys.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-p", "owner.pub", "-s", "owner.key"], cwd=keys, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        root_files = {"etc/qor-startup/keys/owner.pub": (keys / "owner.pub").read_text()}
        script = "#!/bin/sh\necho \"signed authorizer ran\"\n"

        unsigned = self.stick_image({"authorizer.sh": script}, name="unsigned.img")
        with self.boot(app_folder=self.app_folder(), sticks=[unsigned], root_files=root_files) as hub:
            hub.wait_for(r"^REFUSED: ", BOOT_TIMEOUT)
            self.wait_keypad(hub, "REMOVE USB", 60)
            hub.pull("stick0")
            hub.wait_for(STARTUP_DONE, 30)
            hub.sync()
            console = [line for _, line in hub.lines]
            record = hub.sim_record()
        refusals = [line for line in console if line.startswith("REFUSED: ")]
        check(refusals == ["REFUSED: /mnt/cf/authorizer.sh: no signature",
                           "REFUSED: /mnt/app/update.tar.gz: no signature, "
                           "set aside as /mnt/app/refused-update.tar.gz"], f"console: {refusals}")
        texts = [text for _, text in keypads(record)]
        check(ordered(texts, ["READ USB", "NO SIGNATURE", "UPDATING", "NO SIGNATURE", "REMOVE USB", "STARTING"]),
              f"keypad texts: {texts}")
        names = stick.list_files(unsigned)
        check(not any(name.endswith("logs.tar.gz") for name in names) and "auth_usb.log" not in names,
              f"the hub's logs left on an unsigned stick: {names}")
        check(appdisk.exists(self.disk(), "refused-update.tar.gz"), "the refused package was not set aside")
        check(not appdisk.exists(self.disk(), "update.tar.gz"), "the refused package is still pending")
        check(not appdisk.exists(self.disk(), "client/version"), "the unsigned update's installer ran")
        self.stick_clean(unsigned)

        folder = self.work / "signed"
        folder.mkdir()
        (folder / "authorizer.sh").write_text(script)
        subprocess.run(["minisign", "-S", "-s", str(keys / "owner.key"), "-m", "authorizer.sh",
                        "-t", f"for:stick-script hubs:{DEVICE_ID} expires:2030-01-01"], cwd=folder, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        signed = self.stick_image({name: (folder / name).read_bytes()
                                   for name in ("authorizer.sh", "authorizer.sh.minisig")}, name="signed.img")
        with self.boot(app_folder=self.app_folder(), sticks=[signed], root_files=root_files) as hub:
            self.wait_keypad(hub, "REMOVE USB", BOOT_TIMEOUT)
            hub.pull("stick0")
            hub.wait_for(STARTUP_DONE, 30)
            hub.sync()
            console = [line for _, line in hub.lines]
        check(not any(line.startswith("REFUSED: ") for line in console), "a signed stick was refused")
        with self.log_archive(signed) as tar:
            log = tar.extractfile("var/auth_usb.log").read().decode()
        check("signed authorizer ran" in log, f"the script's log in the archive: {log!r}")
        self.stick_clean(signed)

    def busy_unmount(self):
        # The script leaves a process behind whose working folder is on the
        # stick, so the stick is busy when the startup task unmounts it; the
        # stick is pulled a second after "REMOVE USB", with the file system
        # still mounted: what the task wrote must be on the stick by then.
        script = "#!/bin/sh\ncd /mnt/cf && sleep 60 </dev/null >/dev/null 2>&1 &\necho \"left a process on the stick\"\n"
        image = self.stick_image({"authorizer.sh": script})
        with self.boot(app_folder=self.app_folder(), sticks=[image]) as hub:
            self.wait_keypad(hub, "REMOVE USB", BOOT_TIMEOUT)
            time.sleep(1)
            hub.pull("stick0")
            hub.wait_for(STARTUP_DONE, 30)
            console = hub.console_text()
        check("Device or resource busy" in console, "the stick was not busy at the unmount")
        check("lost async page write" not in console, "the kernel lost writes to the pulled stick")
        self.log_archive(image).close()

    def update_power_cut(self):
        # The package is removed before its installer runs, so that an update
        # runs at most once: a power cut while the installer runs must not
        # bring the package back, and the next boot must not run it again.
        installer = ("#!/bin/sh\necho vhub-installer: running > /dev/console\nsleep 30\n"
                     "echo 2.1 > /mnt/app/client/version\n")
        app = self.app_folder(update=False)
        write_targz(app / "update.tar.gz", {"authorizer.sh": installer})
        left = {}
        with self.boot(app_folder=app) as hub:
            running = hub.wait_for(r"^vhub-installer: running", BOOT_TIMEOUT)

            def read_back():
                left["fsck"] = self.replayed_copy(self.disk())
                left["package"] = appdisk.exists(left["fsck"], "update.tar.gz")
            hub.cut_power(read_back)
            again = hub.wait_for(r"Booting Linux", 60, running)
            done = hub.wait_for(STARTUP_DONE, BOOT_TIMEOUT, again)
            second_boot = [line for _, line in hub.lines[again:done + 1]]
            texts = [text for _, text in hub.keypad_texts()]
        check(left.get("package") is False, "the update package came back after a power cut during its installation")
        check(not any(line.startswith("vhub-installer: running") for line in second_boot),
              "the boot after the power cut ran the installer again")
        check(texts.count("UPDATING") == 1, f"keypad texts over both boots: {texts}")

    def command_line(self):
        """qor-vhub end to end, as a technician uses it: make a stick, boot
        with it, pull it once the keypad asks, read the stick back."""
        tool = [sys.executable, str(TOP / "tools" / "vhub" / "qor-vhub")]
        folder = self.work / "stick-files"
        folder.mkdir()
        (folder / "authorizer.sh").write_text("#!/bin/sh\necho from the command line\n")
        (folder / "docs").mkdir()
        (folder / "docs" / "notes.txt").write_text("kept\n")
        image = self.work / "cli-stick.img"
        run = subprocess.run(tool + ["stick", "--output", str(image), str(folder)], capture_output=True, text=True)
        check(run.returncode == 0, f"qor-vhub stick: {run.returncode} {run.stderr}")
        session = self.work / "cli-session"
        env = dict(os.environ)
        boot = subprocess.Popen(tool + ["boot", "--build", str(self.build), "--session", str(session),
                                        "--stick", str(image), "--until", STARTUP_DONE, "--timeout", "120"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        deadline = time.monotonic() + BOOT_TIMEOUT
        timeline = session / "timeline.log"
        while '"REMOVE USB"' not in (timeline.read_text() if timeline.exists() else ""):
            check(time.monotonic() < deadline and boot.poll() is None, "the keypad never asked for the stick")
            time.sleep(0.2)
        pull = subprocess.run(tool + ["pull", "--session", str(session), "--name", "stick0"],
                              capture_output=True, text=True)
        check(pull.returncode == 0, f"qor-vhub pull: {pull.returncode} {pull.stderr}")
        out, err = boot.communicate(timeout=60)
        check(boot.returncode == 0, f"qor-vhub boot: {boot.returncode} {err}")
        check(ordered([line.split("] ", 1)[-1] for line in out.splitlines()],
                      [f'** keypad "{t}"' for t in ("USB SCAN", "READ USB", "REMOVE USB")])
              and '** keypad "STARTING"' in out and "QOR startup task is complete." in out,
              f"the timeline qor-vhub boot printed: {out[-2000:]}")
        listing = subprocess.run(tool + ["ls", str(image)], capture_output=True, text=True)
        check(listing.returncode == 0 and f"{DEVICE_ID}logs.tar.gz" not in listing.stdout,
              f"qor-vhub ls: {listing.stdout}")  # the default controller's identity differs
        check(any(name.endswith("logs.tar.gz") for name in listing.stdout.split()), f"qor-vhub ls: {listing.stdout}")
        inside = subprocess.run(tool + ["ls", str(image), "docs"], capture_output=True, text=True)
        check(inside.returncode == 0 and inside.stdout.split() == ["notes.txt"], f"qor-vhub ls IMAGE docs: {inside.stdout}")
        again = subprocess.run(tool + ["pull", "--session", str(session), "--name", "stick0"],
                               capture_output=True, text=True)
        check(again.returncode == 1 and again.stderr.startswith("qor-vhub: "),
              f"pull on an ended session: {again.returncode} {again.stderr}")
        usage = subprocess.run(tool + ["boot"], capture_output=True, text=True)
        check(usage.returncode == 2 and "--build" in usage.stderr, f"boot without a build: {usage.stderr}")

    def sync_clock(self):
        # The board starts years off; qorutil sets the hub's clock from the controller's.
        hook = ("echo \"vhub-check: before $(date -u '+%Y-%m-%d %H:%M')\"\n"
                "qorutil --sync-sys-clock; echo \"vhub-check: status $?\"\n"
                "echo \"vhub-check: after $(date -u '+%Y-%m-%d %H:%M:%S')\"\n")
        config = dict(SIM_CONFIG, clock={"time": "2031-11-05 08:09:10", "weekday": 3, "running": True})
        with self.boot(app_folder=self.app_folder(update=False, hook=hook), sim_config=config,
                       rtc_base="2020-01-01T00:00:00") as hub:
            before = hub.lines[hub.wait_for(r"^vhub-check: before", BOOT_TIMEOUT)][1]
            status = hub.lines[hub.wait_for(r"^vhub-check: status", 30)][1]
            after = hub.lines[hub.wait_for(r"^vhub-check: after", 30)][1]
        check(before.startswith("vhub-check: before 2020-01-01"), f"the board's clock at boot: {before}")
        check(status.endswith("status 0"), f"qorutil --sync-sys-clock: {status}")
        check(after.startswith("vhub-check: after 2031-11-05 08:09:"), f"the hub's clock after the sync: {after}")

    def watchdog_loop(self):
        # A minute of the daemon's is a second: qor-time-warp, built for the
        # board, runs the daemon (the init script starts it, by the same name)
        # and shortens its pauses; its waits for the controller keep their length.
        app = self.app_folder(update=False, jamvm="checkin-period=2\nsilent-after=10\n")
        warp = Path(os.environ.get("QOR_VHUB_TIME_WARP", self.build / "tests" / "vhub" / "qor-time-warp"))
        wrapper = self.work / "qor-watchdog-warped"
        wrapper.write_text("#!/bin/sh\nexec /usr/bin/qor-time-warp 60 /usr/lib/qor-time-warp/qor-watchdog \"$@\"\n")
        wrapper.chmod(0o755)
        speed_up = {"host_files": {"usr/bin/qor-time-warp": warp, "usr/sbin/qor-watchdog": wrapper,
                                   "usr/lib/qor-time-warp/qor-watchdog": self.build / "bin" / "qor-watchdog"}}
        with self.boot(app_folder=app, **speed_up) as hub:
            first = hub.wait_for(STARTUP_DONE, BOOT_TIMEOUT)
            again = hub.wait_for(r"Booting Linux", 180, first)
            hub.wait_for(STARTUP_DONE, BOOT_TIMEOUT, again)
            resets = hub.resets
            record = hub.sim_record()
        check(resets >= 1, "the board was not reset")
        delays = [e.get("delay") for e in record if e.get("what") == "reboot"]
        # Under the speed-up the exchanges' waits are short too: a request may
        # be carried out again by a retry.
        check(delays and delays[0] == 10 and 0 in delays and delays.index(0) > 0,
              f"reboot requests: {delays}")
        check(watchdog_periods(record)[:2] == [300, 300], f"controller watchdog: {watchdog_periods(record)}")
        events = self.journal()
        check(any(e["event"] == 99 for e in events["records"]), f"no event 99 in the journal: {events}")

    def power_cuts(self):
        # Each cut falls right after the board acknowledged a seeded number of
        # appends in that boot, so the seed gives the same cuts in the
        # board's own terms. qemu drains the writes already issued before it
        # resets the board: a cut here loses the page cache only; the disk's
        # states between a write and its flush are the crash states' work.
        seed = int(os.environ.get("QOR_VHUB_SEED") or time.time_ns() % 1000000)
        cuts = int(os.environ.get("QOR_VHUB_CUTS") or 50)
        print(f"power cuts: seed {seed} (QOR_VHUB_SEED), {cuts} cuts (QOR_VHUB_CUTS)")
        chance = random.Random(seed)
        hook = ("boots=$(cat /mnt/app/vhub/boots 2>/dev/null || echo 0)\n"
                "boot=$((boots + 1)); echo $boot > /mnt/app/vhub/boots; sync\n"
                "n=0\n"
                "while :; do\n"
                "    n=$((n + 1))\n"
                "    qorutil --log-hub-event 7 \"b$boot r$n\" >/dev/null && echo \"vhub-ack: b$boot r$n\"\n"
                "done\n")
        app = self.app_folder(update=False, hook=hook)
        acked, torn_tails, read_past, records = set(), 0, 0, 0
        with self.boot(app_folder=app, disk_type="ext4") as hub:
            seen = 0
            for cut in range(1, cuts + 1):
                after = chance.randint(1, 8)
                seen = hub.wait_for(rf"^vhub-ack: b{cut} r{after}$", BOOT_TIMEOUT, seen)
                journal = {}

                def read_back():
                    acked.update(line.split(": ", 1)[1] for _, line in hub.lines if line.startswith("vhub-ack: "))
                    journal.update(self.journal(replay=True))
                hub.cut_power(read_back)
                texts = [r["text"] for r in journal["records"]]
                lost = sorted(acked - set(texts))
                check(not lost, f"cut {cut}: acknowledged records missing from the journal: {lost[:5]}")
                check(len(texts) == len(set(texts)), f"cut {cut}: a record twice in the journal")
                size = journal["summary"]["bytes"]
                for stretch in journal["summary"]["skipped"]:
                    check(stretch["length"] < 270, f"cut {cut}: more than a record skipped: {stretch}")
                    if stretch["offset"] + stretch["length"] == size:
                        torn_tails += 1
                    else:
                        read_past += 1
                # The writer cuts a torn tail before its next append: no
                # damage is ever left between records.
                check(read_past == 0, f"cut {cut}: a torn record left before later records: "
                                      f"{journal['summary']['skipped']}")
                records = len(texts)
        print(f"power cuts: {cuts} cuts, {len(acked)} records acknowledged, {records} records found, "
              f"{torn_tails} cuts left a torn tail, {read_past} torn records read past to the records after them")

    # --- crash states (qor-vhub crash-states): a seeded sample here, the
    # whole plan by hand (README) ---------------------------------------------
    def crash_states(self, scenario: str, fs: str, samples: int = 4, at_least: int = 100) -> dict:
        seed = int(os.environ.get("QOR_VHUB_SEED") or time.time_ns() % 1000000)
        states = os.environ.get("QOR_VHUB_STATES") or "250"
        tool = [sys.executable, str(TOP / "tools" / "vhub" / "qor-vhub"), "crash-states"]
        tools = Path(os.environ.get("QOR_VHUB_SIM", "")).parent
        report = self.work / "report.json"
        run = subprocess.run(tool + ["--build", str(self.build), "--tools", str(tools), "--scenario", scenario,
                                     "--fs", fs, "--seed", str(seed), "--states", states, "--appends", "40",
                                     "--samples", str(samples),
                                     "--work", str(self.work / "crash"), "--report", str(report), "--quiet"],
                             capture_output=True, text=True, timeout=1500)
        print(run.stdout[-4000:], run.stderr[-2000:])
        check(run.returncode in (0, 1) and report.exists(), f"qor-vhub crash-states: status {run.returncode}")
        results = json.loads(report.read_text())["results"]
        planned = json.loads(report.read_text())["states_planned"]
        check(len(results) == min(int(states), planned) and planned >= at_least,
              f"{len(results)} of {planned} states checked")
        found = [r for r in results if r["findings"]]
        check(run.returncode == (1 if found else 0), f"exit {run.returncode} with {len(found)} findings")
        # Each finding is replayed from its seed and index: the same image, the same verdict.
        if found:
            first = found[0]
            image = self.work / "replayed-state.img"
            again = subprocess.run(tool + ["--build", str(self.build), "--tools", str(tools), "--scenario", scenario,
                                           "--fs", fs, "--seed", str(seed), "--samples", str(samples),
                                           "--work", str(self.work / "again"),
                                           "--log", json.loads(report.read_text())["log_path"],
                                           "--base", json.loads(report.read_text())["base"],
                                           "--replay", str(first["index"]), "--output", str(image)],
                                   capture_output=True, text=True)
            check(again.returncode == 0 and image.exists(), f"replay of state {first['index']}: {again.stderr}")
            subprocess.run(["e2fsck", "-p", "-E", "journal_only", str(image)], capture_output=True)
            status = appdisk.check(image).returncode
            check(status == first["fsck"]["after_replay"],
                  f"state {first['index']} replayed: e2fsck -n {status}, checked {first['fsck']['after_replay']}")
        return {"results": results, "found": found}

    def crash_states_journal_ext2(self):
        self.crash_states_journal("ext2")

    def crash_states_journal_ext4(self):
        self.crash_states_journal("ext4")

    def crash_states_journal(self, fs: str):
        outcome = self.crash_states("journal", fs)
        lost = [r for r in outcome["results"] if r.get("lost")]
        check(not lost, f"acknowledged records lost in {len(lost)} states, e.g. {lost[0] if lost else ''}")
        check(any(r["acked"] > 0 for r in outcome["results"]), "no state after an acknowledged append")
        torn = [r for r in outcome["results"] if r.get("torn_tail")]
        check(all(r["next_append_read"] for r in torn), "qor-journal did not read past a torn tail")
        hidden = [r for r in outcome["results"] if not r["next_append_read_back_to_back"]]
        check(not hidden, f"the next append hidden from a reader taking records back to back in {len(hidden)} "
                          f"states, e.g. {hidden[:1]}")
        print(f"journal, {fs}: {len(torn)} states end in a torn record; in none is the next append hidden")

    def crash_states_update(self):
        for installer in ("naive", "safe"):
            outcome = self.crash_states(f"update-{installer}", "ext2", samples=16, at_least=30)
            results = outcome["results"]
            # The removal is on the disk before the installer starts: no state
            # after that point may run the package a second time.
            twice = [r for r in results if r.get("package") and r.get("installer_started")]
            check(not twice, f"{installer}: {len(twice)} states hold the package after its installer started, "
                             f"e.g. {twice[:1]}")
            kinds = {r.get("client") for r in results}
            check({"old", "new"} <= kinds, f"{installer}: client folders seen: {kinds}")
            mixes = [r for r in results if r.get("client") == "mix"]
            print(f"update, {installer} installer: " +
                  ", ".join(f"{kind} {sum(r.get('client') == kind for r in results)}" for kind in ("old", "new", "mix", "gone")))
            if installer == "safe":
                check(not mixes, f"the safe installer left a mix: {mixes[:1]}")
                check(kinds == {"old", "new"}, f"the safe installer left client folders: {kinds}")

    def journal(self, replay: bool = False) -> dict:
        """The journal on the application disk, as qor-journal --json reads it
        (after replaying the file system's journal on a copy with replay)."""
        image = self.replayed_copy(self.disk()) if replay else self.disk()
        data = appdisk.read_file(image, "client/hub_events.bin") if appdisk.exists(image, "client/hub_events.bin") else b""
        target = self.work / "hub_events.bin"
        target.write_bytes(data)
        reader = Path(os.environ.get("QOR_VHUB_SIM", "")).parent / "qor-journal"
        result = subprocess.run([str(reader), "--json", str(target)], capture_output=True, text=True)
        check(result.returncode in (0, 1), f"qor-journal: status {result.returncode} {result.stderr}")
        lines = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
        return {"records": [line for line in lines if "offset" in line],
                "summary": next((line for line in lines if "records" in line), {})}

    def replayed_copy(self, image: Path) -> Path:
        """A copy of the disk as the next boot finds it after a power cut: its
        file system's journal replayed; checked to need nothing more."""
        copy = self.work / "replayed.img"
        shutil.copyfile(image, copy)
        replay = subprocess.run(["e2fsck", "-p", "-E", "journal_only", str(copy)], capture_output=True, text=True)
        check(replay.returncode in (0, 1), f"e2fsck journal replay: status {replay.returncode} {replay.stdout}")
        result = appdisk.check(copy)
        check(result.returncode == 0, f"e2fsck -n after the journal replay: status {result.returncode} {result.stdout}")
        return copy

    # --- checks on images ------------------------------------------------------
    def log_archive(self, image: Path) -> tarfile.TarFile:
        """The log archive on the stick image, checked to hold the five hub files."""
        names = stick.list_files(image)
        archive = f"{DEVICE_ID}logs.tar.gz"
        check(archive in names, f"no {archive} on the stick: {names}")
        tar = tarfile.open(fileobj=io.BytesIO(stick.read_file(image, archive)))
        members = tar.getnames()
        check(members == ARCHIVE_MEMBERS, f"archive members: {members}")
        return tar

    def stick_clean(self, image: Path) -> None:
        result = stick.check_clean(image)
        check(result.returncode == 0, f"fsck.fat -n on the stick: {result.stdout}{result.stderr}")
        check("Dirty bit" not in result.stdout and "dirty" not in result.stdout.lower(),
              f"fsck.fat -n: {result.stdout}")

    def disk_clean(self) -> None:
        result = appdisk.check(self.disk())
        check(result.returncode == 0, f"e2fsck -n on the application disk: {result.stdout}")


def keypads(record):
    return [(e["t_ms"], e["text"]) for e in record
            if e.get("event") == "state" and e.get("what") == "keypad" and e.get("keypad") == 1]


def watchdog_periods(record):
    return [e.get("period") for e in record if e.get("event") == "state" and e.get("what") == "watchdog"]


def ordered(texts, wanted) -> bool:
    """wanted appear in texts in this order (others may come between)."""
    position = 0
    for text in texts:
        if position < len(wanted) and text == wanted[position]:
            position += 1
    return position == len(wanted)


def targz_bytes(files: dict) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def write_targz(path: Path, files: dict) -> None:
    path.write_bytes(targz_bytes(files))


def missing() -> list:
    reasons = paths.missing_parts()
    try:
        paths.busybox_path()
    except RuntimeError as error:
        reasons.append(str(error))
    return reasons


def skip_status(build: str, scenario: str = ""):
    """None when this machine can boot the build; else says why not and
    returns the exit status for it (a failure under CI)."""
    reasons = missing()
    if scenario == "keyed_sticks" and shutil.which("minisign") is None:
        reasons.append("minisign is missing (Debian package minisign)")
    if not (Path(build) / "bin" / "qor-startup").exists():
        reasons.append(f"no ARM build with programs at {build}")
    for reason in reasons:
        print(f"skipped: {reason}")
    if not reasons:
        return None
    return 1 if os.environ.get("CI") == "true" else SKIP


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--work")
    args = parser.parse_args()
    unable = skip_status(args.build, args.scenario)
    if unable is not None:
        return unable
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix=f"vhub-{args.scenario}-"))
    work.mkdir(parents=True, exist_ok=True)
    scenario = Scenario(Path(args.build).resolve(), work)
    started = time.monotonic()
    try:
        getattr(scenario, args.scenario)()
    except (Failure, TimeoutError) as error:
        print(f"FAILED: {error}")
        print(f"session kept in {work / 'session'}")
        timeline = work / "session" / "timeline.log"
        if timeline.exists():
            print(timeline.read_text()[-6000:])
        return 1
    except Exception:
        traceback.print_exc()
        print(f"session kept in {work / 'session'}")
        return 1
    print(f"passed in {time.monotonic() - started:.1f} s")
    if not args.work:
        subprocess.run(["rm", "-rf", str(work)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
