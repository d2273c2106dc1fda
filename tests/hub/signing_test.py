#!/usr/bin/env python3
"""qor-hub sign, check --trust and boot --trust end to end, with key pairs that
minisign makes here: what sign writes, what check says of good, foreign,
expired and tampered signatures, and boots of the simulated hub holding the key.

    signing_test.py SOURCE_DIR TOOLS_BIN     (exit 0 passed, 1 failed)
Without minisign or a simulated hub the cases say "skipped" and why (a failure
under CI=true)."""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
TOOLS = Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else SOURCE / "build" / "native" / "tools" / "bin"
QOR_HUB = TOOLS / "qor-hub"

DEVICE_ID = "H5E77023C"  # what the controller below makes the hub's identifier
CONTROLLER = {"mac": "00:11:22:5e:77:02", "identity_byte6": 60,
              "clock": {"time": "2029-06-01 10:20:30", "weekday": 5}}
LAST_DAY = "2030-01-01"
SCRIPT = "#!/bin/sh\necho \"signed authorizer ran\"\n"


def unless_missing(why: str):
    """A class of cases that needs what `why` says is missing: skipped, or failed under CI."""
    if not why:
        return lambda cases: cases
    if os.environ.get("CI") != "true":
        return unittest.skip(f"skipped: {why}")

    def failing(cases):
        def set_up_class(_):
            raise AssertionError(f"cannot run under CI=true: {why}")
        cases.setUpClass = classmethod(set_up_class)
        return cases
    return failing


def run(*args, stdin=subprocess.DEVNULL, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(QOR_HUB), *args], stdin=stdin, capture_output=True, text=True, timeout=300,
                          **kwargs)


def sandbox_refusal() -> str:
    done = subprocess.run([str(TOOLS / "qor-sandbox"), "--check"], capture_output=True, text=True)
    return "" if done.returncode == 0 else "no simulated hub here: " + (done.stderr or done.stdout).strip()


NO_MINISIGN = "" if shutil.which("minisign") else "minisign is missing (Debian package minisign)"
NO_SANDBOX = sandbox_refusal()


class Keys:
    """Key pairs made by minisign in a folder of the test's own."""

    def __init__(self, folder: Path):
        self.folder = folder

    def make(self, name: str, password: str = None) -> tuple:
        command = ["minisign", "-G", "-p", f"{name}.pub", "-s", f"{name}.key"]
        subprocess.run(command + ([] if password else ["-W"]), cwd=self.folder, check=True, capture_output=True,
                       input=f"{password}\n{password}\n" if password else "", text=True)
        return self.folder / f"{name}.pub", self.folder / f"{name}.key"


def key_id(public: Path) -> str:
    """The key's id as the hub prints it: minisign's comment drops the leading zeros."""
    return public.read_text().splitlines()[0].rsplit(" ", 1)[1].rjust(16, "0")


@unless_missing(NO_MINISIGN)
class SignAndCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="qor-hub-signing-")
        cls.work = Path(cls.scratch.name)
        keys = Keys(cls.work)
        cls.owner, cls.owner_key = keys.make("owner")
        cls.stranger, cls.stranger_key = keys.make("stranger")
        cls.signed_stick = cls.work / "signed-stick"
        cls.signed_stick.mkdir()
        (cls.signed_stick / "authorizer.sh").write_text(SCRIPT)
        cls.package = cls.work / "update.tar.gz"
        with tarfile.open(cls.package, "w:gz") as tar:
            tar.add(cls.signed_stick / "authorizer.sh", "authorizer.sh")
        done = run("sign", "--key", str(cls.owner_key), "--hubs", DEVICE_ID, "--expires", LAST_DAY,
                   str(cls.signed_stick))
        assert done.returncode == 0, done.stdout + done.stderr
        done = run("sign", "--key", str(cls.owner_key), "--hubs", "all", "--version", "3", str(cls.package))
        assert done.returncode == 0, done.stdout + done.stderr

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def copy_of(self, source: Path, name: str) -> Path:
        target = self.work / name
        (shutil.copytree if source.is_dir() else shutil.copy)(source, target)
        self.addCleanup(lambda: shutil.rmtree(target) if target.is_dir() else target.unlink())
        return target

    def test_the_trusted_comment_is_in_the_hubs_words(self):
        in_30_days = (datetime.date.today() + datetime.timedelta(days=30)).isoformat()
        cases = [  # (what is signed, its options, the trusted comment written)
            ("authorizer.tar.gz", ["--hubs", DEVICE_ID, "--expires", LAST_DAY],
             f"for:stick-archive hubs:{DEVICE_ID} expires:{LAST_DAY}"),
            ("authorizer.tar.gz", ["--hubs", f"{DEVICE_ID},H0ABC017F"],
             f"for:stick-archive hubs:{DEVICE_ID},H0ABC017F expires:{in_30_days}"),
            ("authorizer.sh", ["--hubs", "all", "--expires", "never"], "for:stick-script hubs:all"),
            ("authorizer.sh", ["--hubs", "all", "--expires", "2031-02-28"],
             "for:stick-script hubs:all expires:2031-02-28"),
            ("update.tar.gz", ["--hubs", "all", "--version", "12"], "for:update hubs:all version:12"),
            ("update.tar.gz", ["--hubs", "H0ABC017F", "--version", "0", "--expires", LAST_DAY],
             f"for:update hubs:H0ABC017F expires:{LAST_DAY} version:0"),
        ]
        for name, options, comment in cases:
            with self.subTest(name=name, options=options), tempfile.TemporaryDirectory(dir=self.work) as folder:
                signed = Path(folder) / name
                signed.write_bytes(self.package.read_bytes())
                done = run("sign", "--key", str(self.owner_key), *options,
                           folder if name != "update.tar.gz" else str(signed))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                lines = Path(f"{signed}.minisig").read_text().splitlines()
                self.assertEqual(lines[2], f"trusted comment: {comment}")
                verified = subprocess.run(["minisign", "-V", "-p", str(self.owner), "-m", str(signed)],
                                          capture_output=True, text=True)
                self.assertEqual(verified.returncode, 0, verified.stderr)

    def test_check_trust_judges_as_a_keyed_hub(self):
        tampered = self.copy_of(self.signed_stick, "tampered")
        with open(tampered / "authorizer.sh", "a") as script:
            script.write("cat /etc/shadow\n")
        widened = self.copy_of(self.signed_stick, "widened")
        signature = (widened / "authorizer.sh.minisig").read_text()
        (widened / "authorizer.sh.minisig").write_text(signature.replace(f"hubs:{DEVICE_ID}", "hubs:all"))
        unsigned = self.work / "unsigned"
        unsigned.mkdir(exist_ok=True)
        (unsigned / "authorizer.sh").write_text(SCRIPT)
        broken_package = self.copy_of(self.package, "broken.tar.gz")
        shutil.copy(f"{self.package}.minisig", f"{broken_package}.minisig")
        self.addCleanup(os.unlink, f"{broken_package}.minisig")
        with open(broken_package, "ab") as package:
            package.write(b"\0")
        owner, stranger = str(self.owner), str(self.stranger)
        stick = str(self.signed_stick)
        good = (f"{stick}: signature good: authorizer.sh.minisig by owner.pub (key {key_id(self.owner)}), "
                f"stick-script, for hubs {DEVICE_ID}, until {LAST_DAY}")
        as_archive = self.work / "package-as-archive"
        as_archive.mkdir(exist_ok=True)
        self.addCleanup(shutil.rmtree, as_archive)
        shutil.copy(self.package, as_archive / "authorizer.tar.gz")
        shutil.copy(f"{self.package}.minisig", as_archive / "authorizer.tar.gz.minisig")
        stick_as_package = self.copy_of(self.signed_stick / "authorizer.sh", "stick.tar.gz")
        shutil.copy(self.signed_stick / "authorizer.sh.minisig", f"{stick_as_package}.minisig")
        self.addCleanup(os.unlink, f"{stick_as_package}.minisig")
        beside = self.copy_of(self.signed_stick, "beside")
        (beside / "payload.sh").write_text("echo unsigned\n")
        own_logs = self.copy_of(self.signed_stick, "own-logs")
        (own_logs / f"{DEVICE_ID}logs.tar.gz").write_bytes(b"earlier")
        (own_logs / "auth_usb.log").write_text("earlier\n")
        misspelt = self.work / "misspelt"
        misspelt.mkdir(exist_ok=True)
        self.addCleanup(shutil.rmtree, misspelt)
        (misspelt / "authorizer.sh").write_text(SCRIPT)
        subprocess.run(["minisign", "-S", "-s", str(self.owner_key), "-m", str(misspelt / "authorizer.sh"), "-t",
                        "for:stick-script hubs:all expire:2020-01-01"], check=True, capture_output=True,
                       stdin=subprocess.DEVNULL)

        def refused(path, reason, keypad):
            return (f'console "REFUSED: {path}: {reason}", keypads "{keypad}"')

        cases = [  # (name, check's arguments, exit status, what it says)
            ("good", ["--trust", owner, "--hub", DEVICE_ID, stick], 0, good),
            ("hub in lower case", ["--trust", owner, "--hub", DEVICE_ID.lower(), stick], 0, good),
            ("any hub it names", ["--trust", owner, stick], 0, good),
            ("on its last day", ["--trust", owner, "--today", LAST_DAY, stick], 0, good),
            ("another key too", ["--trust", stranger, "--trust", owner, stick], 0, good),
            ("other hub", ["--trust", owner, "--hub", "H0ABC017F", stick], 2,
             refused("/mnt/cf/authorizer.sh", "not for this hub", "NOT FOR THIS HUB")),
            ("expired", ["--trust", owner, "--today", "2030-01-02", stick], 2,
             refused("/mnt/cf/authorizer.sh", f"expired on {LAST_DAY}", "SIG EXPIRED")),
            ("tampered script", ["--trust", owner, str(tampered)], 2,
             refused("/mnt/cf/authorizer.sh", "bad signature", "BAD SIGNATURE")),
            ("widened trusted comment", ["--trust", owner, str(widened)], 2,
             refused("/mnt/cf/authorizer.sh", "bad signature", "BAD SIGNATURE")),
            ("unknown key", ["--trust", stranger, stick], 2,
             refused("/mnt/cf/authorizer.sh", f"unknown key {key_id(self.owner)}", "UNKNOWN KEY")),
            ("no signature", ["--trust", owner, str(unsigned)], 2,
             refused("/mnt/cf/authorizer.sh", "no signature", "NO SIGNATURE")),
            ("package for all hubs", ["--trust", owner, "--hub", "H0ABC017F", str(self.package)], 0,
             f"{self.package}: signature good: update.tar.gz.minisig by owner.pub (key {key_id(self.owner)}), "
             "update version 3, for all hubs, no expiry"),
            ("package at the floor", ["--trust", owner, "--floor", "3", str(self.package)], 0, "signature good"),
            ("package below the floor", ["--trust", owner, "--floor", "4", str(self.package)], 2,
             'console "REFUSED: /mnt/app/update.tar.gz: version 3 below the floor 4, set aside as '
             '/mnt/app/refused-update.tar.gz", keypads "OLD VERSION"'),
            ("package as a stick's archive", ["--trust", owner, str(as_archive)], 2,
             refused("/mnt/cf/authorizer.tar.gz", "wrong purpose: signed for update", "WRONG PURPOSE")),
            ("stick's script as a package", ["--trust", owner, str(stick_as_package)], 2,
             'console "REFUSED: /mnt/app/update.tar.gz: wrong purpose: signed for stick-script, set aside as '
             '/mnt/app/refused-update.tar.gz", keypads "WRONG PURPOSE"'),
            ("unsigned file beside the script", ["--trust", owner, str(beside)], 2,
             refused("/mnt/cf/authorizer.sh", "unsigned file beside the script: payload.sh", "UNSIGNED FILES")),
            ("the hub's own log archive beside the script", ["--trust", owner, str(own_logs)], 0, "signature good"),
            ("misspelt expiry word", ["--trust", owner, str(misspelt)], 2,
             refused("/mnt/cf/authorizer.sh", "unreadable trusted comment", "BAD COMMENT")),
            ("tampered package", ["--trust", owner, str(broken_package)], 2,
             'console "REFUSED: /mnt/app/update.tar.gz: bad signature, set aside as '
             '/mnt/app/refused-update.tar.gz", keypads "BAD SIGNATURE"'),
        ]
        for name, args, status, said in cases:
            with self.subTest(name):
                done = run("check", *args)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(said, done.stdout)

    def test_a_key_file_the_hub_cannot_use_is_a_usage_error(self):
        key = self.owner.read_bytes()
        cases = [  # (name, the key file's bytes)
            ("a blank line after it", key + b"\n"),
            ("a line too many", key + b"more\n"),
            ("no comment line", key.split(b"\n", 1)[1]),
        ]
        for name, data in cases:
            with self.subTest(name):
                path = self.work / "odd.pub"
                path.write_bytes(data)
                done = run("check", "--trust", str(path), str(self.signed_stick))
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("not a minisign public key as a hub reads one", done.stderr)
        crlf = self.work / "crlf.pub"
        crlf.write_bytes(key.replace(b"\n", b"\r\n"))
        self.assertEqual(run("check", "--trust", str(crlf), str(self.signed_stick)).returncode, 0)

    def test_check_without_trust_is_unchanged(self):
        unsigned = self.work / "plain"
        unsigned.mkdir(exist_ok=True)
        (unsigned / "authorizer.sh").write_text(SCRIPT)
        done = run("check", str(unsigned))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("signature", done.stdout)

    def test_a_key_with_a_password_asks_for_it(self):
        public, secret = Keys(self.work).make("guarded", password="correct horse")
        cases = [("correct horse", 0), ("wrong", 1)]
        for password, status in cases:
            with self.subTest(password=password), tempfile.TemporaryDirectory(dir=self.work) as stick:
                stick = Path(stick)
                (stick / "authorizer.sh").write_text(SCRIPT)
                done = run("sign", "--key", str(secret), "--hubs", "all", str(stick), stdin=None,
                           input=f"{password}\n")
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                checked = run("check", "--trust", str(public), str(stick))
                self.assertEqual(checked.returncode, 2 * status, checked.stdout)

    def test_sign_refuses_what_no_hub_would_take(self):
        both = self.work / "both"
        both.mkdir(exist_ok=True)
        (both / "authorizer.sh").write_text(SCRIPT)
        shutil.copy(self.package, both / "authorizer.tar.gz")
        empty = self.work / "empty"
        empty.mkdir(exist_ok=True)
        key = str(self.owner_key)
        target = self.work / "target"
        target.mkdir(exist_ok=True)
        (target / "authorizer.sh").write_text(SCRIPT)
        cases = [  # (arguments, what the usage error says)
            (["--key", key, str(target)], "--hubs"),
            (["--key", key, "--hubs", "H5E 77", str(target)], "no device identifier"),
            (["--key", key, "--hubs", f"{DEVICE_ID},", str(target)], "no device identifier"),
            (["--key", key, "--hubs", "all", "--expires", "2030-02-30", str(target)], "YYYY-MM-DD"),
            (["--key", key, "--hubs", "all", "--expires", "2001-01-01", str(target)], "past"),
            (["--key", str(self.work / "nothing.key"), "--hubs", "all", str(target)], "no such file"),
            (["--key", key, "--hubs", "all", str(both)], "both"),
            (["--key", key, "--hubs", "all", str(empty)], "neither"),
            (["--key", key, "--hubs", "all", "--version", "2", str(target)], "a stick has no version"),
            (["--key", key, "--hubs", "all", str(self.package)], "a package needs --version"),
            (["--key", key, "--hubs", "all", "--version", "02", str(self.package)], "whole number"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                done = run("sign", *args)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(list(self.work.rglob("target/*.minisig")) + list(both.glob("*.minisig")), [])


@unless_missing(NO_MINISIGN or NO_SANDBOX)
class BootTrust(unittest.TestCase):
    """The simulated hub holding the owner's key."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="qor-hub-boot-trust-")
        self.addCleanup(scratch.cleanup)
        self.work = Path(scratch.name)
        self.owner, self.owner_key = Keys(self.work).make("owner")
        self.controller = self.work / "controller.json"

    def stick(self, name: str, hubs: str = None) -> Path:
        folder = self.work / name
        folder.mkdir()
        (folder / "authorizer.sh").write_text(SCRIPT)
        if hubs:
            done = run("sign", "--key", str(self.owner_key), "--hubs", hubs, "--expires", LAST_DAY, str(folder))
            self.assertEqual(done.returncode, 0, done.stderr)
        return folder

    def boot(self, *args, clock: str = "2029-06-01 10:20:30") -> subprocess.CompletedProcess:
        self.controller.write_text(json.dumps({**CONTROLLER, "clock": {"time": clock, "weekday": 5}}))
        return run("boot", "--trust", str(self.owner), "--controller", str(self.controller), *args)

    def test_a_signed_stick_runs(self):
        stick = self.stick("signed", hubs=DEVICE_ID)
        # A second key of the same file name: both keys go into the hub's folder.
        elsewhere = self.work / "elsewhere"
        elsewhere.mkdir()
        other, _ = Keys(elsewhere).make("owner")
        done = self.boot("--stick", str(stick), "--trust", str(other))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        archive = f"{DEVICE_ID}logs.tar.gz"
        self.assertIn(f"verdict: stick processed, archive {archive} written", done.stdout)
        self.assertIn("  | signed authorizer ran", done.stdout)
        self.assertIn(f"signature good: authorizer.sh.minisig by owner.pub", done.stdout)
        self.assertTrue((stick / archive).is_file(), sorted(p.name for p in stick.iterdir()))

    def test_a_stick_the_hub_refuses_leaves_the_logs_on_the_hub(self):
        cases = [  # (name, signed for, controller clock, the hub's reason, its keypad text)
            ("unsigned", None, "2029-06-01 10:20:30", "no signature", "NO SIGNATURE"),
            ("other hub", "H0ABC017F", "2029-06-01 10:20:30", "not for this hub", "NOT FOR THIS HUB"),
            ("expired", DEVICE_ID, "2030-01-02 00:00:01", f"expired on {LAST_DAY}", "SIG EXPIRED"),
        ]
        for name, hubs, clock, reason, keypad in cases:
            with self.subTest(name):
                stick = self.stick(name.replace(" ", "-"), hubs)
                before = sorted(p.name for p in stick.iterdir())
                done = self.boot("--stick", str(stick), clock=clock)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(f'verdict: stick refused: {reason} (console "REFUSED: /mnt/cf/authorizer.sh: '
                              f'{reason}", keypads "{keypad}"); nothing ran', done.stdout)
                self.assertEqual(sorted(p.name for p in stick.iterdir()), before,
                                 "the hub wrote onto a stick it refused")
                self.assertNotIn("signed authorizer ran", done.stdout)

    def test_an_unsigned_package_is_set_aside(self):
        package = self.work / "update.tar.gz"
        installer = self.work / "authorizer.sh"
        installer.write_text("#!/bin/sh\necho installed > /mnt/app/client/version\n")
        with tarfile.open(package, "w:gz") as tar:
            tar.add(installer, "authorizer.sh")
        done = self.boot("--update", str(package))
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn('verdict: update refused: no signature (console "REFUSED: /mnt/app/update.tar.gz: '
                      'no signature, set aside as /mnt/app/refused-update.tar.gz", keypads "NO SIGNATURE")',
                      done.stdout)
        self.assertIn("  + /mnt/app/refused-update.tar.gz (", done.stdout)
        self.assertNotIn("/mnt/app/client/version", done.stdout)

    def package(self, version: str) -> Path:
        package = self.work / f"update-{version}.tar.gz"
        installer = self.work / "authorizer.sh"
        installer.write_text(f"#!/bin/sh\necho installed {version}\n")
        with tarfile.open(package, "w:gz") as tar:
            tar.add(installer, "authorizer.sh")
        done = run("sign", "--key", str(self.owner_key), "--hubs", "all", "--version", version, str(package))
        self.assertEqual(done.returncode, 0, done.stderr)
        return package

    def test_a_signed_package_installs_at_or_above_the_floor_and_raises_it(self):
        cases = [  # (version, the hub's floor, exit status, what it says)
            ("7", None, 0, "version floor (/mnt/app/qor-startup/version-floor): none before, 7 after"),
            ("7", "7", 0, "version floor (/mnt/app/qor-startup/version-floor): 7 before, 7 after"),
            ("9", "7", 0, "version floor (/mnt/app/qor-startup/version-floor): 7 before, 9 after"),
            ("6", "7", 1, 'verdict: update refused: version 6 below the floor 7 (console "REFUSED: '
                          '/mnt/app/update.tar.gz: version 6 below the floor 7, set aside as '
                          '/mnt/app/refused-update.tar.gz", keypads "OLD VERSION")'),
        ]
        for version, floor, status, said in cases:
            with self.subTest(version=version, floor=floor):
                done = self.boot("--update", str(self.package(version)), *(["--floor", floor] if floor else []))
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(said, done.stdout)
                self.assertEqual(f"installed {version}" in done.stdout, status == 0)

    def test_check_and_the_hub_agree_on_every_signature_file(self):
        def signed(comment) -> bytes:
            folder = self.work / "signing"
            folder.mkdir(exist_ok=True)
            (folder / "authorizer.sh").write_text(SCRIPT)
            command = [b"minisign", b"-S", b"-s", bytes(self.owner_key), b"-m", b"authorizer.sh"]
            subprocess.run(command + ([b"-t", comment] if comment is not None else []), cwd=folder, check=True,
                           capture_output=True, stdin=subprocess.DEVNULL)
            return (folder / "authorizer.sh.minisig").read_bytes()

        good = signed(b"for:stick-script hubs:all")
        cases = [  # (name, the .minisig's bytes)
            ("good", good),
            ("good, CR LF line ends", good.replace(b"\n", b"\r\n")),
            ("a line after the last", good + b"more\n"),
            ("a blank line after the last", good + b"\n"),
            ("the last line end missing", good[:-1]),
            ("a trusted comment that is not UTF-8", signed(b"for:stick-script hubs:all \xe9t\xe9")),
            ("expires:0000-01-01", signed(b"for:stick-script hubs:all expires:0000-01-01")),
            ("a misspelt expiry word", signed(b"for:stick-script hubs:all Expires:2030-01-01")),
            ("a repeated word", signed(b"for:stick-script hubs:all hubs:all")),
            ("minisign's own comment", signed(None)),
            ("made for a package", signed(b"for:update hubs:all version:1")),
            ("no purpose", signed(b"hubs:all")),
            ("a hub id the hub cannot have", signed(b"for:stick-script hubs:H5E77023C/x")),
        ]
        for name, minisig in cases:
            with self.subTest(name):
                stick = self.work / name.replace(" ", "-").replace(":", "").replace("'", "")
                stick.mkdir()
                (stick / "authorizer.sh").write_text(SCRIPT)
                (stick / "authorizer.sh.minisig").write_bytes(minisig)
                checked = run("check", "--trust", str(self.owner), "--hub", DEVICE_ID, "--today", "2029-06-01",
                              str(stick))
                booted = self.boot("--stick", str(stick))
                said = re.search(r'console "REFUSED: /mnt/cf/authorizer.sh: ([^"]*)"', checked.stdout)
                hub = re.search(r"verdict: stick refused: (.*?) \(console", booted.stdout)
                self.assertEqual(said.group(1) if said else "good", hub.group(1) if hub else "good",
                                 checked.stdout + booted.stdout)
                self.assertEqual(checked.returncode == 0, booted.returncode == 0, checked.stdout + booted.stdout)

    def test_a_file_that_is_no_key_is_a_usage_error(self):
        stick = self.stick("any", hubs="all")
        done = run("boot", "--trust", str(stick / "authorizer.sh"), "--stick", str(stick))
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("not a minisign public key", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
