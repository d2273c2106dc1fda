// A hub that holds keys runs only what its owner signed: sticks and update
// packages signed with minisign (keys made in the test), the real qor-startup
// in the hub sandbox with the keys in its key folder.
#include "StartupBoot.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Staging path inside the sandbox: keyedBoot copies its key folder here with --put, and
// INSTALL_KEYS moves the keys into the overlay's upper layer and deletes the staging copy before
// the caller's own setup lines run.
const char* const KEYS_IN = "/tmp/keys-in";
// The key folder lies below /etc, which the sandbox leaves as the host's: an
// overlay of the sandbox's own puts the keys there, and the sandbox's
// /etc/init.d is moved back on top.
const std::string INSTALL_KEYS = std::string("k=$QOR_SANDBOX/etc && mkdir -p $k/upper/qor-startup/keys $k/work $k/init.d") +
                                 " && cp -a " + KEYS_IN + "/. $k/upper/qor-startup/keys/ && rm -rf " + KEYS_IN +
                                 " && mount --bind /etc/init.d $k/init.d"
                                 " && mount -t overlay qor-etc -o lowerdir=/etc,upperdir=$k/upper,workdir=$k/work /etc"
                                 " && { mount --move $k/init.d /etc/init.d 2>/dev/null || true; }"
                                 " && test -d /etc/qor-startup/keys || exit 99\n";
// The hub's id as the tests expect it: a hubs: list must name it for a signature to pass, and the
// hub's log archive on the stick is this id followed by logs.tar.gz.
const char* const HUB_ID = "H0ABC017F";
// Where a refused update package is moved when it is not kept for another try; its .minisig, if
// there is one, is moved beside it.
const char* const REFUSED_PACKAGE = "/mnt/app/refused-update.tar.gz";
// Every test script touches this as its last step, so finding it among the collected files proves
// that a script ran to its end.
const std::string SCRIPT_RAN = "/var/authorizer-ran";
// Holds the lowest update version the hub still accepts, as a number and a newline; a successful
// install sets it to the package's version, for example 5 becomes 12.
const std::string VERSION_FLOOR = "/mnt/app/qor-startup/version-floor";

bool haveMinisign()
{
    // std::system returns 0 only when the shell command exits 0, which needs a runnable minisign;
    // the output is discarded so the check leaves nothing in the test log.
    return std::system("minisign -v >/dev/null 2>&1") == 0;
}

// A key pair made by minisign, without a password.
class Signer {
public:
    // Makes a fresh pair in the Signer's own folder: -W leaves the secret key without a password
    // and stdin is /dev/null, so minisign never waits for input; the id is then read back from
    // key.pub.
    Signer()
    {
        shell("cd '" + keys.path + "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1 </dev/null");
        // minisign's comment drops the id's leading zeros; the hub prints all 16 digits.
        const std::string pub = publicKey();
        // 11 is the length of "public key ", so start points at the first hex digit of the id, and
        // the id runs to the end of that line.
        const size_t start = pub.find("public key ") + 11;
        id = pub.substr(start, pub.find('\n', start) - start);
        // Left-pads to 16 digits so the id matches what the hub prints: a 14-digit id from the
        // comment gets two zeros in front.
        id.insert(0, 16 - id.size(), '0');
    }
    // The whole key.pub text, untrusted comment line included, as it is written into the hub's key
    // folder.
    std::string publicKey() const { return keys.read("key.pub"); }
    // A path, not the key's content, for callers that run minisign themselves.
    std::string secretKey() const { return keys.path + "/key.sec"; }
    // Signs `name` in `folder` with this comment: `name`.minisig beside it.
    void sign(const Folder& folder, const std::string& name, const std::string& comment) const
    {
        // The trusted comment given with -t is where the hub reads the purpose, hubs, expiry and
        // version from; a second signing of the same file overwrites its .minisig.
        shell("cd '" + folder.path + "' && minisign -S -s '" + keys.path + "/key.sec' -m '" + name + "' -t '" +
              comment + "' >/dev/null 2>&1 </dev/null");
    }

    // The key id as 16 hex digits; an unknown-key refusal names the key in this form.
    std::string id;

private:
    // Holds key.pub and key.sec for as long as the Signer lives.
    Folder keys;
};

// Adds keyed boots to StartupTest: each test gets one owner key pair, and keyedBoot places public
// keys in the hub's key folder before the boot.
class TrustTest : public StartupTest {
protected:
    void SetUp() override
    {
        // The base setup runs first; when it skips the test, there is no minisign check and no key
        // generation.
        StartupTest::SetUp();
        if (IsSkipped())
            return;
        // No key can be made without minisign. The test fails when CI is exactly "true", so a
        // build machine cannot pass by skipping, and it is skipped anywhere else.
        if (!haveMinisign()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true")
                FAIL() << "minisign is missing (Debian package minisign)";
            GTEST_SKIP() << "minisign is missing (Debian package minisign)";
        }
        // Made only after the minisign check, because the Signer constructor runs minisign.
        owner = std::make_unique<Signer>();
    }

    // A boot with these files in the hub's key folder (none: the folder is
    // there, empty).
    HubResult keyedBoot(Boot b, const std::map<std::string, std::string>& keyFiles)
    {
        // A fresh folder for each boot, so no key from another boot can get in; an empty map still
        // gives an existing, empty folder.
        Folder keys;
        for (const auto& [name, content] : keyFiles)
            keys.write(name, content);
        // b is a copy, so these options and the setup below never reach the caller's Boot.
        b.options.insert(b.options.end(), {"--put", keys.path + "=" + KEYS_IN});
        // Prepended so the keys are in place before any setup lines the caller gave, such as a
        // helper started in the background.
        b.setup = INSTALL_KEYS + b.setup;
        return boot(b);
    }
    // The usual keyed boot: only the owner's public key, as owner.pub.
    HubResult keyedBoot(const Boot& b) { return keyedBoot(b, {{"owner.pub", owner->publicKey()}}); }

    // Collects the stderr lines that begin with "REFUSED: "; rfind at position 0 is a prefix test,
    // so the same text later in a line does not count.
    static std::vector<std::string> refusals(const HubResult& result)
    {
        std::vector<std::string> found;
        for (const auto& line : lines(result.err))
            if (line.rfind("REFUSED: ", 0) == 0)
                found.push_back(line);
        return found;
    }

    // True when text is among the texts keypad1 reports for this boot.
    static bool shown(const HubResult& result, const std::string& text)
    {
        const auto texts = keypad1(result);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // One pair for each test, made in SetUp; cases sign with it, and keyedBoot trusts its public
    // key by default.
    std::unique_ptr<Signer> owner;
};

// The plain stick script; its last line touches SCRIPT_RAN.
const std::string SCRIPT = "#!/bin/sh\necho authorizing\ntouch /var/authorizer-ran\n";

struct StickCase {
    const char* what;
    // Fills the stick folder, signing with the owner's key or with a key it captures.
    std::function<void(const Folder& stick, const Signer& owner)> make;
    std::string refusal;  // the console line's end; empty: the script runs
    // The keypad text expected with a refusal; unused when refusal is empty.
    std::string keypad;
    // Passed to the boot as b.sim; the cases set it only to stop the controller clock or make it
    // unreadable.
    nlohmann::json sim = nlohmann::json::object();
    // Adds a cut-short broken.pub beside owner.pub; the hub must warn about it and still use
    // owner.pub.
    bool badKeyBeside = false;
};

// Writes the plain script and signs it with the given trusted comment.
void signedScript(const Folder& stick, const Signer& signer, const std::string& comment)
{
    stick.write("authorizer.sh", SCRIPT, 0755);
    signer.sign(stick, "authorizer.sh", comment);
}

// Packs a script and a note into authorizer.tar.gz, copies only the archive to the stick and signs
// it there as a stick archive; the script prints the note from /mnt/app/tmp, where the archive is
// unpacked.
void signedArchive(const Folder& stick, const Signer& signer, const std::string& note)
{
    Folder content;
    content.write("authorizer.sh", "#!/bin/sh\ncat /mnt/app/tmp/note\ntouch /var/authorizer-ran\n", 0755);
    content.write("note", note);
    shell("cp '" + content.pack("authorizer.tar.gz", "authorizer.sh note") + "' '" + stick.path + "/'");
    signer.sign(stick, "authorizer.tar.gz", "for:stick-archive hubs:all");
}

TEST_F(TrustTest, AStickRunsOnlyWhatTheOwnerSignedForThisHubAndDay)
{
    // A second key pair the hub never receives; its id is read before the cases are built, because
    // one refusal text contains it.
    Signer stranger;
    const StickCase cases[] = {
        {"signed for all hubs", [](auto& s, auto& o) { signedScript(s, o, "for:stick-script hubs:all"); }, "", ""},
        {"signed for this hub among others",
         [](auto& s, auto& o) {
             // hubs: takes a comma-separated list that contains HUB_ID here; this expiry is one
             // day after the one in the "expired" case, so the two cases bracket the hub's current
             // day.
             signedScript(s, o, "for:stick-script hubs:H11111111,H0ABC017F expires:2024-03-07");
         },
         "", ""},
        {"an archive signed", [](auto& s, auto& o) { signedArchive(s, o, "note"); }, "", ""},
        {"a malformed key file beside the good one",
         [](auto& s, auto& o) { signedScript(s, o, "for:stick-script hubs:all"); }, "", "", nlohmann::json::object(),
         true},
        {"the script changed after signing",
         [](auto& s, auto& o) {
             signedScript(s, o, "for:stick-script hubs:all");
             // Rewritten after signing, so the .minisig covers the older bytes.
             s.write("authorizer.sh", SCRIPT + "echo more\n", 0755);
         },
         "/mnt/cf/authorizer.sh: bad signature", "BAD SIGNATURE"},
        {"an archive member changed after signing",
         [](auto& s, auto& o) {
             // The first archive is signed; a second one with another note, signed separately,
             // then replaces it while the first .minisig stays, so the signature no longer
             // matches.
             signedArchive(s, o, "note");
             Folder other;
             signedArchive(other, o, "changed");
             shell("cp '" + other.path + "/authorizer.tar.gz' '" + s.path + "/'");
         },
         "/mnt/cf/authorizer.tar.gz: bad signature", "BAD SIGNATURE"},
        {"signed by a key the hub does not hold",
         [&stranger](auto& s, auto&) { signedScript(s, stranger, "for:stick-script hubs:all"); },
         "/mnt/cf/authorizer.sh: unknown key " + stranger.id, "UNKNOWN KEY"},
        {"signed for another hub", [](auto& s, auto& o) { signedScript(s, o, "for:stick-script hubs:H11111111"); },
         "/mnt/cf/authorizer.sh: not for this hub", "NOT FOR THIS HUB"},
        {"expired", [](auto& s, auto& o) { signedScript(s, o, "for:stick-script hubs:all expires:2024-03-06"); },
         "/mnt/cf/authorizer.sh: expired on 2024-03-06", "SIG EXPIRED"},
        {"expiring, with the controller clock stopped",
         [](auto& s, auto& o) { signedScript(s, o, "for:stick-script hubs:all expires:2030-01-01"); },
         "/mnt/cf/authorizer.sh: clock stopped", "CLOCK STOPPED", {{"clock", {{"stopped", true}}}}},
        {"expiring, with the controller clock unreadable",
         [](auto& s, auto& o) { signedScript(s, o, "for:stick-script hubs:all expires:2030-01-01"); },
         "/mnt/cf/authorizer.sh: clock unreadable", "CLOCK UNREADABLE",
         {{"faults", {{"no_reply", true}, {"only_code", 0x22}, {"only_sub", 4}}}}},
        {"without a signature", [](auto& s, auto&) { s.write("authorizer.sh", SCRIPT, 0755); },
         "/mnt/cf/authorizer.sh: no signature", "NO SIGNATURE"},
        {"with a malformed signature",
         [](auto& s, auto& o) {
             signedScript(s, o, "for:stick-script hubs:all");
             // Replaces a valid signature with text minisign cannot parse, while the script stays
             // as signed.
             s.write("authorizer.sh.minisig", "untrusted comment: x\nnot base64\n");
         },
         "/mnt/cf/authorizer.sh: bad signature", "BAD SIGNATURE"},
        {"with a signature file larger than any",
         [](auto& s, auto& o) {
             signedScript(s, o, "for:stick-script hubs:all");
             // Appends 100000 zero bytes to a valid signature file; the hub must refuse it like
             // any other bad signature.
             shell("head -c 100000 /dev/zero >> '" + s.path + "/authorizer.sh.minisig'");
         },
         "/mnt/cf/authorizer.sh: bad signature", "BAD SIGNATURE"},
        {"without any script", [](auto&, auto&) {}, "/mnt/cf: no signature", "NO SIGNATURE"},
        {"a signed update package as the stick's archive",
         [](auto& s, auto& o) {
             signedArchive(s, o, "note");
             // Signing again overwrites the stick-archive signature with an update one, so only
             // the purpose differs.
             o.sign(s, "authorizer.tar.gz", "for:update hubs:all version:9");
         },
         "/mnt/cf/authorizer.tar.gz: wrong purpose: signed for update", "WRONG PURPOSE"},
        {"an archive's signature on a script",
         [](auto& s, auto& o) { signedScript(s, o, "for:stick-archive hubs:all"); },
         "/mnt/cf/authorizer.sh: wrong purpose: signed for stick-archive", "WRONG PURPOSE"},
        {"a signed script with an unsigned file beside it",
         [](auto& s, auto& o) {
             signedScript(s, o, "for:stick-script hubs:all");
             // An extra file beside a plain script makes the hub refuse, and the refusal names
             // that file.
             s.write("payload", "echo unsigned\n");
         },
         "/mnt/cf/authorizer.sh: unsigned file beside the script: payload", "UNSIGNED FILES"},
        {"a signed script beside the hub's own earlier log archive and script log",
         [](auto& s, auto& o) {
             // The script log and this hub's own log archive are tolerated beside a plain script;
             // the later check of five members shows that the run replaced the old archive.
             signedScript(s, o, "for:stick-script hubs:all");
             s.write("auth_usb.log", "earlier\n");
             s.write(std::string(HUB_ID) + "logs.tar.gz", "earlier");
         },
         "", ""},
        {"signed with minisign's own default comment",
         [](auto& s, auto& o) {
             // No -t, so minisign writes its own default trusted comment, which has no for: word.
             s.write("authorizer.sh", SCRIPT, 0755);
             shell("cd '" + s.path + "' && minisign -S -s '" + o.secretKey() +
                   "' -m authorizer.sh >/dev/null 2>&1 </dev/null");
         },
         "/mnt/cf/authorizer.sh: unreadable trusted comment", "BAD COMMENT"},
        {"an expiry word misspelt",
         [](auto& s, auto& o) { signedScript(s, o, "for:stick-script hubs:all expire:2020-01-01"); },
         "/mnt/cf/authorizer.sh: unreadable trusted comment", "BAD COMMENT"},
    };
    // Each case boots a fresh stick with the same owner key and checks both the outcome and the
    // stick afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder stick;
        c.make(stick, *owner);
        Boot b;
        b.stick = &stick;
        b.sim = c.sim;
        // owner.pub is always there; broken.pub is added only for badKeyBeside.
        std::map<std::string, std::string> keys = {{"owner.pub", owner->publicKey()}};
        if (c.badKeyBeside)
            keys["broken.pub"] = "untrusted comment: cut short\nRWQ\n";
        const HubResult result = keyedBoot(b, keys);
        // A refusal does not fail the boot: the status stays 0 in every case.
        EXPECT_EQ(result.status, 0) << result.err;
        // The warning appears exactly in the cases that have a broken key file, and those cases
        // still pass with owner.pub.
        EXPECT_EQ(contains(result.err, "WARNING: key file /etc/qor-startup/keys/broken.pub: not a minisign public key\n"),
                  c.badKeyBeside);
        // The stick is unmounted once, whether the script ran or was refused.
        ASSERT_EQ(result.calls("umount").size(), 1u) << "the stick is unmounted";
        if (c.refusal.empty()) {
            EXPECT_TRUE(refusals(result).empty()) << result.err;
            EXPECT_TRUE(result.wasCollected(SCRIPT_RAN));
            // Five members in the log archive that the hub writes back to the stick after the
            // script ran.
            EXPECT_EQ(stick.members(std::string(HUB_ID) + "logs.tar.gz").size(), 5u);
            // The signature file is never reported as a stick entry of its own.
            EXPECT_FALSE(contains(result.out, "Found /mnt/cf/authorizer.sh.minisig"));
            continue;
        }
        // Exactly one refusal line, with path and reason; for example, the unknown-key case
        // expects "REFUSED: /mnt/cf/authorizer.sh: unknown key " followed by the stranger's
        // 16-digit id.
        EXPECT_EQ(refusals(result), std::vector<std::string>{"REFUSED: " + c.refusal}) << result.err;
        EXPECT_FALSE(contains(result.err, "ERROR: ")) << "one line names the reason";
        EXPECT_TRUE(shown(result, c.keypad)) << c.keypad;
        // Each expected keypad text is kept to at most 16 characters.
        EXPECT_LE(c.keypad.size(), 16u);
        EXPECT_FALSE(result.wasCollected(SCRIPT_RAN)) << "nothing ran";
        // A refused stick gets neither the log archive nor the script log, and the hub still waits
        // for its removal.
        EXPECT_FALSE(stick.has(std::string(HUB_ID) + "logs.tar.gz")) << "the hub's logs stay on the hub";
        EXPECT_FALSE(stick.has("auth_usb.log"));
        EXPECT_TRUE(contains(result.out, "waiting for removal\n"));
    }
}

// What lies on a stick, below its root, sorted: "name" or "folder/".
std::string stickListing(const Folder& stick)
{
    // find -mindepth 1 leaves out the root, %P prints paths relative to it, and folders get a
    // trailing slash; LC_ALL=C sorts by bytes, so ".payload.sh" and "$(id)logs.tar.gz" come before
    // "H0ABC017Flogs.tar.gz", which comes before "authorizer.sh".
    return shell("cd '" + stick.path + "' && find . -mindepth 1 \\( -type d -printf '%P/\\n' -o -printf '%P\\n' \\) | LC_ALL=C sort");
}

// A signed plain script that reads or runs files beside it on the stick would
// run what nobody signed: on a keyed hub it runs only alone on the stick, and
// whatever else it needs comes in the signed archive. Each row is an attacker's
// stick: what the hub does, and what is left on the stick.
TEST_F(TrustTest, ASignedScriptRunsNothingUnsignedFromTheStick)
{
    // Each script reaches its companion in DIR: the stick, or where the archive is unpacked.
    const std::string runsPayload = "#!/bin/sh\nsh DIR/payload.sh\ntouch /var/authorizer-ran\n";
    // Same shape as runsPayload: each script names one companion through DIR and touches
    // SCRIPT_RAN last.
    const std::string readsData = "#!/bin/sh\ncat DIR/data.txt\ntouch /var/authorizer-ran\n";
    const std::string runsFromFolder = "#!/bin/sh\nsh DIR/tools/payload.sh\ntouch /var/authorizer-ran\n";
    const std::string runsHidden = "#!/bin/sh\nsh DIR/.payload.sh\ntouch /var/authorizer-ran\n";
    // Replaces only the first DIR, which is enough because each script holds one.
    const auto in = [](std::string script, const std::string& dir) {
        script.replace(script.find("DIR"), 3, dir);
        return script;
    };
    const std::string payload = "echo unsigned code ran\n";
    // The plain layout: the script's DIR becomes the stick mount /mnt/cf, the script is signed,
    // and only then is its companion written beside it, unsigned.
    const auto plain = [in](const std::string& script, const std::string& companion, const std::string& content) {
        return [=](const Folder& s, const Signer& o) {
            s.write("authorizer.sh", in(script, "/mnt/cf"), 0755);
            o.sign(s, "authorizer.sh", "for:stick-script hubs:all");
            s.write(companion, content);
        };
    };
    // The archive layout: script and companion are packed and signed together as a stick archive,
    // with DIR set to /mnt/app/tmp, where the companion is unpacked.
    const auto archived = [in](const std::string& script, const std::string& companion, const std::string& content) {
        return [=](const Folder& s, const Signer& o) {
            Folder packed;
            packed.write("authorizer.sh", in(script, "/mnt/app/tmp"), 0755);
            packed.write(companion, content);
            shell("cp '" + packed.pack("authorizer.tar.gz", "authorizer.sh " + companion) + "' '" + s.path + "/'");
            o.sign(s, "authorizer.tar.gz", "for:stick-archive hubs:all");
        };
    };
    // One stick layout, the refusal it must draw, and the stick's contents afterwards as
    // stickListing prints them.
    struct Row {
        const char* what;
        std::function<void(const Folder&, const Signer&)> make;
        std::string refusedFor;  // the unsigned name refused; empty: the script runs
        std::string scriptLog;  // what the script printed, when it ran
        // Compared with stickListing in every row, refused or not.
        std::string leftOnStick;
    };
    // The name of this hub's log archive on the stick.
    const std::string logs = std::string(HUB_ID) + "logs.tar.gz";
    // A companion inside a folder makes the refusal name the folder "tools"; another hub's log
    // archive is tolerated and stays beside this hub's new one; refused rows leave the stick
    // exactly as it was made.
    const std::vector<Row> rows = {
        {"a script that runs a second script beside it", plain(runsPayload, "payload.sh", payload), "payload.sh", "",
         "authorizer.sh\nauthorizer.sh.minisig\npayload.sh\n"},
        {"a script that reads a data file beside it", plain(readsData, "data.txt", "owner=attacker\n"), "data.txt", "",
         "authorizer.sh\nauthorizer.sh.minisig\ndata.txt\n"},
        {"a script that runs a script in a folder beside it", plain(runsFromFolder, "tools/payload.sh", payload),
         "tools", "", "authorizer.sh\nauthorizer.sh.minisig\ntools/\ntools/payload.sh\n"},
        {"a script that runs a hidden script beside it", plain(runsHidden, ".payload.sh", payload), ".payload.sh",
         "", ".payload.sh\nauthorizer.sh\nauthorizer.sh.minisig\n"},
        {"a script on a stick that has been to another hub: that hub's log archive beside it",
         plain("#!/bin/sh\necho DIR\ntouch /var/authorizer-ran\n", "H0ABC0999logs.tar.gz", "another hub's logs"),
         "", "/mnt/cf\n", "H0ABC017Flogs.tar.gz\nH0ABC0999logs.tar.gz\nauthorizer.sh\nauthorizer.sh.minisig\n"},
        {"a script that runs a file named like a log archive, but after no hub",
         plain("#!/bin/sh\nsh 'DIR/$(id)logs.tar.gz'\ntouch /var/authorizer-ran\n", "$(id)logs.tar.gz", payload),
         "$(id)logs.tar.gz", "", "$(id)logs.tar.gz\nauthorizer.sh\nauthorizer.sh.minisig\n"},
        {"the signed archive carrying the second script", archived(runsPayload, "payload.sh", payload), "",
         "unsigned code ran\n", "H0ABC017Flogs.tar.gz\nauthorizer.tar.gz\nauthorizer.tar.gz.minisig\n"},
        {"the signed archive carrying the data file", archived(readsData, "data.txt", "owner=signer\n"), "",
         "owner=signer\n", "H0ABC017Flogs.tar.gz\nauthorizer.tar.gz\nauthorizer.tar.gz.minisig\n"},
        {"the signed archive carrying the folder", archived(runsFromFolder, "tools/payload.sh", payload), "",
         "unsigned code ran\n", "H0ABC017Flogs.tar.gz\nauthorizer.tar.gz\nauthorizer.tar.gz.minisig\n"},
    };
    // Each row gets a fresh stick and a keyed boot with only the owner's key.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Folder stick;
        row.make(stick, *owner);
        Boot b;
        b.stick = &stick;
        const HubResult result = keyedBoot(b);
        EXPECT_EQ(result.status, 0) << result.err;
        // Checked before the branch: refused rows show that the hub added nothing, and accepted
        // rows show the log archive it wrote.
        EXPECT_EQ(stickListing(stick), row.leftOnStick);
        if (row.refusedFor.empty()) {
            EXPECT_TRUE(refusals(result).empty()) << result.err;
            EXPECT_TRUE(result.wasCollected(SCRIPT_RAN));
            // For the archive rows this shows that the packed companion was run or read.
            EXPECT_EQ(result.collected("/var/auth_usb.log"), row.scriptLog);
            EXPECT_EQ(stick.members(logs).size(), 5u);
            continue;
        }
        EXPECT_EQ(refusals(result), std::vector<std::string>{"REFUSED: /mnt/cf/authorizer.sh: unsigned file beside "
                                                             "the script: " + row.refusedFor})
            << result.err;
        EXPECT_TRUE(shown(result, "UNSIGNED FILES"));
        EXPECT_FALSE(result.wasCollected(SCRIPT_RAN)) << "nothing ran";
        // A refused boot may leave no script log at all, so a missing log counts as empty.
        const std::string scriptLog = result.wasCollected("/var/auth_usb.log") ? result.collected("/var/auth_usb.log") : "";
        // Neither the payload's output nor the data file's text may appear in any log that exists.
        EXPECT_FALSE(contains(scriptLog, "unsigned code ran") || contains(scriptLog, "attacker")) << scriptLog;
    }

    // Without keys the same stick runs as it always did, its companion included.
    Folder stick;
    // The first row's stick, built again and booted with boot() rather than keyedBoot, so the hub
    // has no key folder.
    plain(runsPayload, "payload.sh", payload)(stick, *owner);
    Boot b;
    b.stick = &stick;
    const HubResult unkeyed = boot(b);
    EXPECT_TRUE(refusals(unkeyed).empty()) << unkeyed.err;
    // With no keys the companion runs and its output reaches the script log.
    EXPECT_EQ(unkeyed.collected("/var/auth_usb.log"), "unsigned code ran\n");
}

TEST_F(TrustTest, WithoutKeyFilesTheBootIsTodaysByteForByte)
{
    Folder stick;
    signedScript(stick, *owner, "hubs:H11111111");  // a signature that a keyed hub would refuse
    Folder package;
    package.write("authorizer.sh", "#!/bin/sh\necho installing\n", 0755);
    // pack returns the archive's path, kept for the update boot below.
    const std::string packed = package.pack("update.tar.gz", "authorizer.sh");
    Boot b;
    b.stick = &stick;
    // A boot with no key folder at all.
    const HubResult plain = boot(b);
    // Deletes the log archive the first boot wrote, so the second boot starts from the same stick.
    shell("rm -f '" + stick.path + "/" + HUB_ID + "logs.tar.gz'");
    // The same boot with an existing but empty key folder.
    const HubResult emptyFolder = keyedBoot(b, {});
    for (const HubResult* result : {&plain, &emptyFolder}) {
        EXPECT_EQ(result->status, 0);
        // The whole console output must match word for word for both boots, so any extra line from
        // a keyed path would fail here.
        EXPECT_EQ(result->out, "qor-startup version 2.0\nqor-startup: Chip watchdog set to 5 minutes.\n"
                               "Looking for USB Drives...\n\tFound 1\nProcessing USB device on " +
                                   std::string(STICK_DEVICE) +
                                   "\nFound /mnt/cf/authorizer.sh\nwaiting for removal\nQOR startup task is complete.\n");
        EXPECT_TRUE(result->wasCollected(SCRIPT_RAN));
    }
    // stderr from the two boots must be identical.
    EXPECT_EQ(emptyFolder.err, plain.err) << "the tools' own messages only";
    EXPECT_EQ(keypad1(plain), keypad1(emptyFolder));

    Boot update;
    update.package = packed;
    // With an empty key folder an unsigned package is still installed, and nothing is refused.
    const HubResult installed = keyedBoot(update, {});
    EXPECT_FALSE(contains(installed.err, "REFUSED"));
    EXPECT_EQ(installed.collected("/tmp/update-log.txt"), "installing\n");
}

TEST_F(TrustTest, AnUpdatePackageIsInstalledOnlyWhenSignedForUpdatesAtOrAboveTheFloor)
{
    // A key pair the hub does not hold.
    Signer stranger;
    // One package signing with its expected refusal, keypad text and floor afterwards.
    struct Case {
        const char* what;
        const Signer* signer;
        std::string comment;
        std::string floorBefore;  // empty: none kept yet
        // The refusal text after the package path, without the ending that says what became of the
        // package.
        std::string refusal;
        std::string keypad;
        // Expected content of VERSION_FLOOR after the boot; empty: no floor file.
        std::string floorAfter;
        nlohmann::json sim = nlohmann::json::object();
    };
    // Stops the controller clock; used for a package whose signature has an expiry.
    const nlohmann::json stopped = {{"clock", {{"stopped", true}}}};
    // Version 5 against floor 5 passes and 4 against 5 is refused, so equal versions are accepted;
    // "x\n" is a floor that is not a number.
    const Case cases[] = {
        {"signed for this hub", owner.get(), "for:update hubs:H0ABC017F version:3", "", "", "", "3\n"},
        {"at the floor", owner.get(), "for:update hubs:all version:5", "5\n", "", "", "5\n"},
        {"above the floor", owner.get(), "for:update hubs:all version:12", "5\n", "", "", "12\n"},
        {"unsigned", nullptr, "", "", "no signature", "NO SIGNATURE", ""},
        {"signed by a stranger", &stranger, "for:update hubs:all version:3", "", "unknown key " + stranger.id,
         "UNKNOWN KEY", ""},
        {"expired", owner.get(), "for:update hubs:all version:3 expires:2020-02-29", "", "expired on 2020-02-29",
         "SIG EXPIRED", ""},
        {"below the floor", owner.get(), "for:update hubs:all version:4", "5\n", "version 4 below the floor 5",
         "OLD VERSION", "5\n"},
        {"a stick archive's signature", owner.get(), "for:stick-archive hubs:all", "",
         "wrong purpose: signed for stick-archive", "WRONG PURPOSE", ""},
        {"without its version", owner.get(), "for:update hubs:all", "", "unreadable trusted comment", "BAD COMMENT",
         ""},
        {"expiring, with the controller clock stopped", owner.get(), "for:update hubs:all version:3 expires:2030-01-01",
         "", "clock stopped", "CLOCK STOPPED", "", stopped},
        {"with the floor unreadable", owner.get(), "for:update hubs:all version:3", "x\n",
         "version floor unreadable", "FLOOR UNREADABLE", "x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder package;
        package.write("authorizer.sh", "#!/bin/sh\necho installing\n", 0755);
        package.pack("update.tar.gz", "authorizer.sh");
        Boot b;
        b.package = package.path + "/update.tar.gz";
        b.sim = c.sim;
        // Unsigned cases put no .minisig, so the hub finds the package alone.
        if (c.signer != nullptr) {
            c.signer->sign(package, "update.tar.gz", c.comment);
            // The signature goes beside the package, at PACKAGE.minisig in the sandbox.
            b.options.insert(b.options.end(), {"--put", b.package + ".minisig=" + PACKAGE + ".minisig"});
        }
        if (!c.floorBefore.empty()) {
            package.write("floor", c.floorBefore);
            // A floor is installed only for cases that have one before the boot.
            b.options.insert(b.options.end(), {"--put", package.path + "/floor=" + VERSION_FLOOR});
        }
        // Collected so the checks can tell whether each of these files exists after the boot.
        for (const std::string& path : {std::string(PACKAGE) + ".minisig", std::string(REFUSED_PACKAGE),
                                        std::string(REFUSED_PACKAGE) + ".minisig", VERSION_FLOOR})
            b.options.insert(b.options.end(), {"--collect", path});
        const HubResult result = keyedBoot(b);
        EXPECT_EQ(result.status, 0) << result.err;
        // "(none)" stands for a missing floor on both sides, so an empty expected floor requires
        // the file to be absent.
        EXPECT_EQ(c.floorAfter.empty() ? "(none)" : c.floorAfter,
                  result.wasCollected(VERSION_FLOOR) ? result.collected(VERSION_FLOOR) : "(none)");
        // Only the clock-stopped and unreadable-floor cases meet this; their refusals keep the
        // package for the next boot, and every other refusal sets it aside.
        const bool passing = !c.sim.empty() || c.keypad == "FLOOR UNREADABLE";
        if (c.refusal.empty()) {
            // No stderr at all when the install succeeds.
            EXPECT_EQ(result.err, "");
            // Package and signature are gone after an install, so no later boot installs it again.
            EXPECT_FALSE(result.wasCollected(PACKAGE)) << "never tried twice";
            EXPECT_FALSE(result.wasCollected(std::string(PACKAGE) + ".minisig"));
            EXPECT_EQ(result.collected("/tmp/update-log.txt"), "installing\n");
            // The keypad shows the USB scan finding no stick, and then the update.
            EXPECT_EQ(keypad1(result), (std::vector<std::string>{"USB SCAN", "NO USB", "UPDATING", "UPDATED!"}));
            EXPECT_FALSE(result.wasCollected(REFUSED_PACKAGE));
            continue;
        }
        // The refusal line ends with what became of the package; for example, the expired case
        // expects ", set aside as " followed by REFUSED_PACKAGE.
        const std::string aftermath =
            passing ? ", kept to be tried again" : std::string(", set aside as ") + REFUSED_PACKAGE;
        EXPECT_EQ(refusals(result),
                  std::vector<std::string>{"REFUSED: " + std::string(PACKAGE) + ": " + c.refusal + aftermath});
        EXPECT_EQ(keypad1(result), (std::vector<std::string>{"USB SCAN", "NO USB", "UPDATING", c.keypad}));
        EXPECT_FALSE(result.wasCollected("/tmp/update-log.txt")) << "not unpacked, nothing installed";
        if (passing) {
            // The same bytes remain at PACKAGE, with their signature.
            EXPECT_EQ(result.collected(PACKAGE), package.read("update.tar.gz")) << "tried again at the next boot";
            EXPECT_TRUE(result.wasCollected(std::string(PACKAGE) + ".minisig"));
            EXPECT_FALSE(result.wasCollected(REFUSED_PACKAGE));
            continue;
        }
        EXPECT_FALSE(result.wasCollected(PACKAGE)) << "never tried twice";
        // Moved: PACKAGE is gone and REFUSED_PACKAGE holds the same bytes.
        EXPECT_EQ(result.collected(REFUSED_PACKAGE), package.read("update.tar.gz")) << "kept for whoever must look";
        // The signature moves with the package only when the case made one.
        EXPECT_EQ(result.wasCollected(std::string(REFUSED_PACKAGE) + ".minisig"), c.signer != nullptr);
    }
}

TEST_F(TrustTest, AFailedInstallerLeavesTheFloorWhereItWas)
{
    // An installer that fails with exit status 3.
    Folder package;
    package.write("authorizer.sh", "#!/bin/sh\nexit 3\n", 0755);
    package.pack("update.tar.gz", "authorizer.sh");
    // Version 8 is above the floor of 2, so only the installer's failure can keep the floor from
    // rising.
    owner->sign(package, "update.tar.gz", "for:update hubs:all version:8");
    package.write("floor", "2\n");
    Boot b;
    b.package = package.path + "/update.tar.gz";
    b.options = {"--put", b.package + ".minisig=" + PACKAGE + ".minisig", "--put",
                 package.path + "/floor=" + VERSION_FLOOR, "--collect", VERSION_FLOOR};
    const HubResult result = keyedBoot(b);
    // The boot reports status 1 when the installer fails.
    EXPECT_EQ(result.status, 1) << result.err;
    // The floor keeps its old value.
    EXPECT_EQ(result.collected(VERSION_FLOOR), "2\n");
}

// A clock set back does not revive an expired signature: the hub judges by the
// latest day it has seen.
TEST_F(TrustTest, AClockSetBackDoesNotReviveAnExpiredStick)
{
    Folder stick;
    // The expiry lies before the stored latest day but after the simulated clock time.
    signedScript(stick, *owner, "for:stick-script hubs:all expires:2024-03-01");
    Folder memory;
    // The hub's record of the latest day it has seen; it is put into the sandbox and collected
    // back after the boot.
    memory.write("latest-day", "2024-03-07\n");
    Boot b;
    b.stick = &stick;
    // A clock set back to before the expiry: judged by this clock alone, the signature would still
    // hold.
    b.sim = {{"clock", {{"time", "2024-02-01 10:00:00"}}}};
    b.options = {"--put", memory.path + "/latest-day=/mnt/app/qor-startup/latest-day", "--collect",
                 "/mnt/app/qor-startup/latest-day"};
    const HubResult result = keyedBoot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    // Refused on the stored day, not on the clock's.
    EXPECT_EQ(refusals(result), std::vector<std::string>{"REFUSED: /mnt/cf/authorizer.sh: expired on 2024-03-01"});
    EXPECT_FALSE(result.wasCollected(SCRIPT_RAN));
    // An earlier clock does not lower the stored day.
    EXPECT_EQ(result.collected("/mnt/app/qor-startup/latest-day"), "2024-03-07\n");
}

// The file that was checked is the file that is used, though the medium
// answers its second read with other bytes.
TEST_F(TrustTest, AStickScriptThatChangesBetweenReadsRunsAsVerified)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\necho first read\n", 0755);
    owner->sign(stick, "authorizer.sh", "for:stick-script hubs:all");
    // Under a name a keyed hub allows beside a plain script: the script log's.
    stick.write("auth_usb.log", "#!/bin/sh\necho second read\n", 0755);
    Boot b;
    b.stick = &stick;
    // The QOR_SECOND_READ helper runs in the background with the script, a replacement and a
    // marker path; the loop holds the boot until the marker exists.
    b.setup = "\"$QOR_SECOND_READ\" '" + stick.path + "/authorizer.sh' '" + stick.path +
              "/auth_usb.log' /tmp/watching &\nwhile [ ! -e /tmp/watching ]; do sleep 0.01; done\n";
    const HubResult result = keyedBoot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(refusals(result).empty()) << result.err;
    // The content that passed the check is the content that ran.
    EXPECT_EQ(result.collected("/var/auth_usb.log"), "first read\n");
    // auth_usb.log's bytes have replaced authorizer.sh on the stick, so the medium did answer with
    // other bytes.
    EXPECT_FALSE(stick.has("auth_usb.log")) << "the stick did change after the first read";
    EXPECT_EQ(stick.read("authorizer.sh"), "#!/bin/sh\necho second read\n");
}

TEST_F(TrustTest, APackageThatChangesBetweenReadsIsInstalledAsVerified)
{
    Folder first;
    first.write("authorizer.sh", "#!/bin/sh\necho first read\n", 0755);
    first.pack("update.tar.gz", "authorizer.sh");
    // Only the first package is signed.
    owner->sign(first, "update.tar.gz", "for:update hubs:all version:1");
    Folder second;
    second.write("authorizer.sh", "#!/bin/sh\necho second read\n", 0755);
    second.pack("update.tar.gz", "authorizer.sh");
    Boot b;
    b.package = first.path + "/update.tar.gz";
    // The second package is put at /mnt/app/.second for the helper to swap in, and collected to
    // see whether it was used up.
    b.options = {"--put", b.package + ".minisig=" + PACKAGE + ".minisig",
                 "--put", second.path + "/update.tar.gz=/mnt/app/.second", "--collect", "/mnt/app/.second"};
    // The same background helper and wait as in the stick test, this time on the package path.
    b.setup = "\"$QOR_SECOND_READ\" /mnt/app/update.tar.gz /mnt/app/.second /tmp/watching &\n"
              "while [ ! -e /tmp/watching ]; do sleep 0.01; done\n";
    const HubResult result = keyedBoot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The update log holds the first package's output, so the verified bytes were installed.
    EXPECT_EQ(result.collected("/tmp/update-log.txt"), "first read\n");
    // .second is gone, so the helper did swap it in after the first read.
    EXPECT_FALSE(result.wasCollected("/mnt/app/.second")) << "the package did change after the first read";
}

}  // namespace
