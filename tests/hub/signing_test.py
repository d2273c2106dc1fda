#!/usr/bin/env python3
"""qor-hub sign, check --trust and boot --trust end to end, with key pairs that
minisign makes here: what sign writes, what check says of good, foreign,
expired and tampered signatures, and boots of the simulated hub holding the key.

    signing_test.py SOURCE_DIR TOOLS_BIN     (exit 0 passed, 1 failed)
Without minisign or a simulated hub the cases say "skipped" and why (a failure
under CI=true)."""
import json
import os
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
        done = run("sign", "--key", str(cls.owner_key), "--hubs", "all", str(cls.package))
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
        cases = [  # (--hubs, --expires, the trusted comment written)
            (DEVICE_ID, LAST_DAY, f"hubs:{DEVICE_ID} expires:{LAST_DAY}"),
            (f"{DEVICE_ID},H0ABC017F", None, f"hubs:{DEVICE_ID},H0ABC017F"),
            ("all", "2031-02-28", "hubs:all expires:2031-02-28"),
        ]
        for hubs, last_day, comment in cases:
            with self.subTest(hubs=hubs, expires=last_day), tempfile.TemporaryDirectory(dir=self.work) as stick:
                stick = Path(stick)
                (stick / "authorizer.tar.gz").write_bytes(self.package.read_bytes())
                done = run("sign", "--key", str(self.owner_key), "--hubs", hubs,
                           *(["--expires", last_day] if last_day else []), str(stick))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                lines = (stick / "authorizer.tar.gz.minisig").read_text().splitlines()
                self.assertEqual(lines[2], f"trusted comment: {comment}")
                verified = subprocess.run(["minisign", "-V", "-p", str(self.owner), "-m",
                                           str(stick / "authorizer.tar.gz")], capture_output=True, text=True)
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
                f"for hubs {DEVICE_ID}, until {LAST_DAY}")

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
             "for all hubs, no expiry"),
            ("tampered package", ["--trust", owner, str(broken_package)], 2,
             'console "REFUSED: /mnt/app/update.tar.gz: bad signature, set aside as '
             '/mnt/app/refused-update.tar.gz", keypads "BAD SIGNATURE"'),
        ]
        for name, args, status, said in cases:
            with self.subTest(name):
                done = run("check", *args)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(said, done.stdout)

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

    def test_a_file_that_is_no_key_is_a_usage_error(self):
        stick = self.stick("any", hubs="all")
        done = run("boot", "--trust", str(stick / "authorizer.sh"), "--stick", str(stick))
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("not a minisign public key", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
