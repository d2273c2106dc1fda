// The minisign files, the trusted comment's scope and the whole check of a
// signed file, with keys and signatures made by minisign itself.
#include "StartupTest.h"

#include "SignatureCheck.h"

#include <cstdlib>
#include <unistd.h>

namespace {

const std::string KEY_LINE = "RWQIGqN797G/jWDEeDte+ykuGHJhx7gdRRJuYqrV+7fBrn27Lpb5nAXb";
// The key file as minisign writes it: an untrusted comment carrying the key id, then the key line,
// each ending in '\n'.
const std::string KEY = "untrusted comment: minisign public key 8DBFB1F77BA31A08\n" + KEY_LINE + "\n";
const std::string SIG_LINE =
    "RUQIGqN797G/jUo1p+pGytOecJiW+V6FOGG5W9j3vooXl4bGASjSbksxsQhehLWTGhW+OPW8Ri3GCWcbdPDFYN+4e9tscvRRrAQ=";
const std::string GLOBAL_LINE =
    "V+oJWQOKj97QwAwbSilVwM09KUBUTcpGCKzdyFbuqiyRRS6TgRfCTqrZhkaDPBA7MCpAGcOQ7867RV53NMiIBg==";
// Four lines: untrusted comment, signature line, trusted comment, and the global signature that
// minisign computes over the signature and the trusted comment.
const std::string SIGNATURE = "untrusted comment: signature from minisign secret key\n" + SIG_LINE +
                              "\ntrusted comment: hubs:all expires:2030-01-01\n" + GLOBAL_LINE + "\n";

// The action runs between the start and the end of googletest's capture, so only its own stderr is
// returned.
std::string stderrOf(const std::function<void()>& action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// Changes only the first occurrence and returns the text unchanged when from is absent, so a case
// needing two changes calls it twice.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(MinisignKeyTest, OnlyAWellFormedEd25519KeyFileParses)
{
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    };
    // The CR LF case needs two calls because replaced changes one line end each time. The refused
    // cases are: no comment line, an extra line, a short key, a character outside base64, bytes
    // above 127, another algorithm prefix, a NUL byte and a file past the size limit.
    const Case cases[] = {
        {"as minisign writes it", KEY, true},
        {"with CR LF line ends", replaced(replaced(KEY, "\n", "\r\n"), "Xb\n", "Xb\r\n"), true},
        {"without the last line end", KEY.substr(0, KEY.size() - 1), true},
        {"without the comment line", KEY_LINE + "\n", false},
        {"an empty file", "", false},
        {"a line too many", KEY + "\n", false},
        {"the key cut short", replaced(KEY, "nAXb", "nAX"), false},
        {"a character outside base64", replaced(KEY, "RWQ", "RW!"), false},
        {"bytes above 127 that libsodium decodes", replaced(KEY, "+ykuGHJh", "+yku\xb9\xb7\xb5\x94"), false},
        {"another algorithm (Ex)", replaced(KEY, "RWQ", "RXg"), false},
        {"a NUL byte", replaced(KEY, "minisign", std::string("mini\0ign", 8)), false},
        {"longer than any key file", KEY + std::string(5000, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MinisignKey key;
        std::string why;
        EXPECT_EQ(parseMinisignKey(c.text, key, why), c.parses) << why;
        // A parsed key must give the same id text minisign writes in the key's comment line, and
        // every refusal must say why.
        if (c.parses)
            EXPECT_EQ(keyIdText(key.id), "8DBFB1F77BA31A08") << "the id minisign prints";
        else
            EXPECT_FALSE(why.empty());
    }
}

TEST(MinisignSignatureTest, OnlyAWellFormedSignatureFileParses)
{
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    };
    // A file parses only with exactly four lines, both comment prefixes, full-length base64 lines
    // and a known algorithm prefix. Its trusted comment may be no longer than minisign allows, so
    // 1100 bytes is refused.
    const Case cases[] = {
        {"as minisign writes it", SIGNATURE, true},
        {"a line short", SIGNATURE.substr(0, SIGNATURE.rfind(GLOBAL_LINE)), false},
        {"a line too many", SIGNATURE + "more\n", false},
        {"no trusted comment prefix", replaced(SIGNATURE, "trusted comment: hubs", "trusted: hubs"), false},
        {"no untrusted comment prefix", replaced(SIGNATURE, "untrusted comment:", "comment:"), false},
        {"the signature cut short", replaced(SIGNATURE, "RrAQ=", "RrA="), false},
        {"the global signature cut short", replaced(SIGNATURE, "Bg==", "B==="), false},
        {"an unknown algorithm (Ex)", replaced(SIGNATURE, "RUQ", "RXg"), false},
        {"a trusted comment longer than minisign's", replaced(SIGNATURE, "hubs:all", std::string(1100, 'h')), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MinisignSignature signature;
        std::string why;
        EXPECT_EQ(parseMinisignSignature(c.text, signature, why), c.parses) << why;
        if (c.parses) {
            // SIG_LINE must parse as prehashed and name the key above; the trusted comment is kept
            // without its prefix and its line end.
            EXPECT_TRUE(signature.prehashed);
            EXPECT_EQ(keyIdText(signature.keyId), "8DBFB1F77BA31A08");
            EXPECT_EQ(signature.trustedComment, "hubs:all expires:2030-01-01");
        }
    }
}

// A clock at 2024-03-07 unless a case says otherwise; the hub is H0ABC017F;
// it remembers nothing unless given a memory folder.
HubFacts facts(ClockReading clock, int* clockReads = nullptr, const std::string& memory = "")
{
    // The clock is a lambda, read only when checkScope asks for it. When clockReads is given, each
    // call increments it, so a test can tell whether the clock was consulted at all.
    return {[] { return std::string("H0ABC017F"); },
            [clock, clockReads] {
                if (clockReads != nullptr)
                    ++*clockReads;
                return clock;
            },
            HubMemory{memory}};
}

// As the cases use them, the fields are: readable, stopped, and the day. STOPPED is readable but
// stopped, and UNREADABLE carries no day.
const ClockReading RUNNING{true, false, {2024, 3, 7}};
const ClockReading STOPPED{true, true, {2024, 3, 7}};
const ClockReading UNREADABLE{false, false, {}};
const SignedUse SCRIPT = SignedUse::StickScript;
const SignedUse ARCHIVE = SignedUse::StickArchive;
const SignedUse UPDATE = SignedUse::Update;

TEST(SignatureScopeTest, TheTrustedCommentNamesPurposeHubsAndTheLastDay)
{
    // Each case names the trusted comment, the use it is checked for, the clock and the expected
    // reason; an empty reason means accepted.
    struct Case {
        const char* comment;
        SignedUse use;
        ClockReading clock;
        std::string reason;
    };
    // Hub names match in any case and words may come in any order. Without expires the clock is
    // not read, so UNREADABLE passes the first four rows, and an expiry on the clock's own day
    // still passes. A comment without hubs is "not for this hub", not unreadable, and a wrong
    // purpose is named by what the comment was signed for.
    const Case cases[] = {
        {"for:stick-script hubs:all", SCRIPT, UNREADABLE, ""},
        {"for:stick-script hubs:H0ABC017F", SCRIPT, UNREADABLE, ""},
        {"hubs:h0abc017f for:stick-archive", ARCHIVE, UNREADABLE, ""},
        {"for:update hubs:all version:0", UPDATE, UNREADABLE, ""},
        {"for:stick-script hubs:H11111111,H22222222", SCRIPT, RUNNING, "not for this hub"},
        {"for:stick-script hubs:H0ABC017FX", SCRIPT, RUNNING, "not for this hub"},
        {"for:stick-script", SCRIPT, RUNNING, "not for this hub"},
        {"for:stick-script hubs:all expires:2024-03-07", SCRIPT, RUNNING, ""},
        {"for:stick-script hubs:all expires:2024-03-06", SCRIPT, RUNNING, "expired on 2024-03-06"},
        {"expires:2023-12-31 hubs:all for:stick-script", SCRIPT, RUNNING, "expired on 2023-12-31"},
        {"for:stick-script hubs:all expires:2099-01-01", SCRIPT, STOPPED, "clock stopped"},
        {"for:stick-script hubs:all expires:2099-01-01", SCRIPT, UNREADABLE, "clock unreadable"},
        // What it is for.
        {"hubs:all", SCRIPT, RUNNING, "wrong purpose: signed for no purpose"},
        {"for:update hubs:all version:3", SCRIPT, RUNNING, "wrong purpose: signed for update"},
        {"for:update hubs:all version:3", ARCHIVE, RUNNING, "wrong purpose: signed for update"},
        {"for:stick-archive hubs:all", UPDATE, RUNNING, "wrong purpose: signed for stick-archive"},
        {"for:stick-script hubs:all", ARCHIVE, RUNNING, "wrong purpose: signed for stick-script"},
        {"", SCRIPT, RUNNING, "wrong purpose: signed for no purpose"},
        // Only the words the hub knows, each once and exactly of its form.
        {"timestamp:1700000000\tfile:authorizer.sh\thashed", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"timestamp:1700000000\tfile:authorizer.sh\thashed for:stick-script hubs:all", SCRIPT, RUNNING,
         "unreadable trusted comment"},
        {"for:stick-script hubs:all expire:2024-01-01", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:all Expires:2024-01-01", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:all expires=2024-01-01", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script Hubs:all", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:all expires:2024-02-30", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:all expires:24-03-07", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:all expires:0000-01-01", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:all expires:2030-01-01 expires:2030-01-01", SCRIPT, RUNNING,
         "unreadable trusted comment"},
        {"for:stick-script hubs:all hubs:H0ABC017F", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script for:stick-script hubs:all", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:H0ABC017F,,H1", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:H0ABC017F/x", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick hubs:all", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:all version:3", SCRIPT, RUNNING, "unreadable trusted comment"},
        {"for:update hubs:all", UPDATE, RUNNING, "unreadable trusted comment"},
        {"for:update hubs:all version:07", UPDATE, RUNNING, "unreadable trusted comment"},
        {"for:update hubs:all version:-1", UPDATE, RUNNING, "unreadable trusted comment"},
        {"for:update hubs:all version:1000000000", UPDATE, RUNNING, "unreadable trusted comment"},
        {"for:update hubs:all version:2 version:2", UPDATE, RUNNING, "unreadable trusted comment"},
        {"for:stick-script hubs:all \xe9t\xe9", SCRIPT, RUNNING, "unreadable trusted comment"},
    };
    // Also refused as unreadable: minisign's own tab-separated trusted comment, unknown, misspelt
    // or repeated words, impossible dates, empty hub lists, version outside for:update, a missing
    // version, a leading zero, a negative value, 1000000000, and bytes above 127.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        // Reasons are compared verbatim, so their wording is what this table pins down.
        EXPECT_EQ(checkScope(c.comment, c.use, facts(c.clock)).reason, c.reason);
    }
}

TEST(SignatureScopeTest, TheClockIsReadOnlyForASignatureThatExpires)
{
    int reads = 0;
    // Without expires the clock is read 0 times; with it, exactly once.
    EXPECT_FALSE(checkScope("for:stick-script hubs:all", SCRIPT, facts(RUNNING, &reads)).refused());
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(checkScope("for:stick-script hubs:all expires:2024-12-31", SCRIPT, facts(RUNNING, &reads)).refused());
    EXPECT_EQ(reads, 1);
}

TEST(SignatureScopeTest, OnlyTheClockAndTheKeysGiveRefusalsALaterBootMayNotRepeat)
{
    struct Case {
        const char* comment;
        ClockReading clock;
        bool passing;
    };
    // passing marks a refusal that a later boot may not repeat. Here it is true only for a stopped
    // or unreadable clock; an expiry, another hub, a wrong purpose or an unreadable comment refuse
    // with passing false.
    const Case cases[] = {
        {"for:stick-script hubs:all expires:2030-01-01", STOPPED, true},
        {"for:stick-script hubs:all expires:2030-01-01", UNREADABLE, true},
        {"for:stick-script hubs:all expires:2020-01-01", RUNNING, false},
        {"for:stick-script hubs:H1", RUNNING, false},
        {"for:update hubs:all version:1", RUNNING, false},
        {"for:stick-script hubs:all x", RUNNING, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const Refusal refusal = checkScope(c.comment, SCRIPT, facts(c.clock));
        EXPECT_TRUE(refusal.refused());
        EXPECT_EQ(refusal.passing, c.passing);
    }
}

TEST(SignatureScopeTest, EveryKeypadTextFitsTheDisplay)
{
    // The comments cover each kind of refusal under each clock; the keypad text must fit 16 bytes
    // and be empty exactly when nothing is refused.
    for (const char* comment : {"for:stick-script hubs:H1", "for:stick-script hubs:all expires:2000-01-01",
                                "for:stick-script hubs:all expires:x", "for:stick-script hubs:all expires:2030-01-01",
                                "for:update hubs:all version:1", "hubs:all"})
        for (const ClockReading& clock : {RUNNING, STOPPED, UNREADABLE}) {
            const Refusal refusal = checkScope(comment, SCRIPT, facts(clock));
            EXPECT_LE(refusal.keypad.size(), 16u) << refusal.keypad;
            EXPECT_EQ(refusal.refused(), !refusal.keypad.empty());
        }
}

// A folder of the test's own for the hub's memory.
class HubMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in the array itself; memory is only a path inside the new
        // folder and is not created here.
        char pattern[] = "/tmp/qor-memory-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        memory = dir + "/memory";
    }
    // Removing the whole folder means each test starts with no remembered version or day.
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string dir;
    std::string memory;
};

TEST_F(HubMemoryTest, TheVersionFloorOnlyRisesAndRefusesWhatIsBelowIt)
{
    const HubFacts hub = facts(RUNNING, nullptr, memory);
    const HubMemory& kept = hub.memory;
    // floor starts at 99 so the test sees versionFloor overwrite it with 0 when nothing was
    // stored.
    unsigned long floor = 99;
    ASSERT_TRUE(kept.versionFloor(floor));
    EXPECT_EQ(floor, 0u) << "nothing installed yet";
    EXPECT_EQ(checkScope("for:update hubs:all version:0", UPDATE, hub).reason, "");
    ASSERT_TRUE(kept.raiseVersionFloor(5));
    // A lower version still returns true but leaves the floor at 5, stored as "5\n".
    ASSERT_TRUE(kept.raiseVersionFloor(3)) << "a lower version leaves it";
    ASSERT_TRUE(kept.versionFloor(floor));
    EXPECT_EQ(floor, 5u);
    EXPECT_EQ(contentOf(kept.floorFile()), "5\n");
    struct Case {
        const char* comment;
        std::string reason;
    };
    // A version equal to or above the floor passes; below it, the reason names both numbers,
    // passing stays false and the keypad reads "OLD VERSION".
    const Case cases[] = {
        {"for:update hubs:all version:5", ""},
        {"for:update hubs:all version:6", ""},
        {"for:update hubs:all version:4", "version 4 below the floor 5"},
        {"for:update hubs:all version:0", "version 0 below the floor 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const Refusal refusal = checkScope(c.comment, UPDATE, hub);
        EXPECT_EQ(refusal.reason, c.reason);
        EXPECT_FALSE(refusal.passing);
    }
    EXPECT_EQ(checkScope("for:update hubs:all version:4", UPDATE, hub).keypad, "OLD VERSION");

    // The floor file must be one line of digits without a leading zero, ending in '\n'. A word, a
    // missing line end, an empty file, "05" or two lines all make it unreadable, and that refusal
    // is passing.
    for (const char* damaged : {"five\n", "5", "", "05\n", "5\n6\n"}) {
        SCOPED_TRACE(damaged);
        writeFile(kept.floorFile(), damaged);
        const Refusal refusal = checkScope("for:update hubs:all version:9", UPDATE, hub);
        EXPECT_EQ(refusal.reason, "version floor unreadable");
        EXPECT_TRUE(refusal.passing) << "the package waits for the floor to be mended";
    }
}

TEST_F(HubMemoryTest, AClockSetBackDoesNotReviveAnExpiredSignature)
{
    const std::string comment = "for:stick-script hubs:all expires:2024-03-10";
    const ClockReading later{true, false, {2024, 3, 12}};
    const ClockReading setBack{true, false, {2024, 3, 1}};
    // Nothing is remembered yet, so only the clock counts: 2024-03-01 is not after 2024-03-10.
    EXPECT_EQ(checkScope(comment, SCRIPT, facts(setBack, nullptr, memory)).reason, "")
        << "nothing seen yet: the clock alone";
    // The later day 2024-03-12 is past the expiry, and it is remembered.
    EXPECT_EQ(checkScope(comment, SCRIPT, facts(later, nullptr, memory)).reason, "expired on 2024-03-10");
    EXPECT_EQ(contentOf(memory + "/latest-day"), "2024-03-12\n");
    // With the clock set back to 2024-03-01, the remembered 2024-03-12 still counts, so the
    // signature stays expired.
    EXPECT_EQ(checkScope(comment, SCRIPT, facts(setBack, nullptr, memory)).reason, "expired on 2024-03-10");
    EXPECT_EQ(contentOf(memory + "/latest-day"), "2024-03-12\n") << "an earlier day is not remembered";
    // An expiry of 2024-03-12 equals the remembered day and passes.
    EXPECT_EQ(checkScope("for:stick-script hubs:all expires:2024-03-12", SCRIPT, facts(setBack, nullptr, memory))
                  .reason,
              "");
    writeFile(memory + "/latest-day", "garbage\n");
    EXPECT_EQ(checkScope(comment, SCRIPT, facts(setBack, nullptr, memory)).reason, "")
        << "an unreadable day is replaced by the clock's";
    EXPECT_EQ(contentOf(memory + "/latest-day"), "2024-03-01\n");
}

// Keys and signatures made by minisign in a folder of the test's own.
class SignedFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without minisign the tests are skipped, but they fail when CI is "true", so a build
        // machine cannot skip every signed-file test unnoticed.
        if (std::system("minisign -v >/dev/null 2>&1") != 0) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true")
                FAIL() << "minisign is missing (Debian package minisign)";
            GTEST_SKIP() << "minisign is missing (Debian package minisign)";
        }
        char pattern[] = "/tmp/qor-signature-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        makeKey("owner");
        makeKey("stranger");
        writeFile(dir + "/file", "#!/bin/sh\necho signed\n");
    }
    void TearDown() override
    {
        // dir stays empty when SetUp skipped before mkdtemp, so rm -rf runs only on a folder that
        // was made.
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
    }

    void makeKey(const std::string& name)
    {
        // -G makes a key pair and -W leaves the secret key without a password, so no prompt blocks
        // the run.
        ASSERT_EQ(run("minisign -G -W -p " + name + ".pub -s " + name + ".key"), 0);
    }
    int run(const std::string& command) const
    {
        // Runs inside dir with all output discarded and stdin from /dev/null, returning system's
        // raw status, which is 0 on success.
        return std::system(("cd " + dir + " && { " + command + "; } >/dev/null 2>&1 </dev/null").c_str());
    }
    void sign(const std::string& key, const std::string& comment, const std::string& options = "")
    {
        // The comment goes inside single quotes after -t; passing -l in options makes the legacy,
        // non-prehashed signature.
        ASSERT_EQ(run("minisign -S " + options + " -s " + key + ".key -m file -t '" + comment + "'"), 0);
    }
    TrustedKeys keysOf(const std::string& name)
    {
        // Copies one public key into its own keys-<name> folder and loads that folder, so the
        // returned keys trust exactly that key.
        run("mkdir -p keys-" + name + " && cp " + name + ".pub keys-" + name + "/");
        TrustedKeys keys;
        keys.load(dir + "/keys-" + name);
        return keys;
    }
    Refusal check(const TrustedKeys& keys)
    {
        // Uses the SCRIPT use and a running clock with no memory, so a refusal can only come from
        // the keys, the signature or the comment itself.
        return checkSignedFile(dir + "/file", dir + "/file.minisig", keys, SCRIPT, facts(RUNNING));
    }

    std::string dir;
};

TEST_F(SignedFileTest, AFileVerifiesAgainstTheKeyThatSignedItInBothForms)
{
    const TrustedKeys keys = keysOf("owner");
    ASSERT_TRUE(keys.enforced());
    // "" gives a prehashed signature and "-l" the legacy one; both must pass.
    for (const char* options : {"", "-l"}) {
        SCOPED_TRACE(options);
        sign("owner", "for:stick-script hubs:all", options);
        EXPECT_EQ(check(keys).reason, "");
    }
}

TEST_F(SignedFileTest, AnythingChangedAfterSigningIsRefused)
{
    const TrustedKeys keys = keysOf("owner");
    struct Case {
        const char* what;
        const char* change;
        const char* options;
        std::string reason;
    };
    // Changing hubs:H0ABC017F to hubs:all alters nothing the scope check would refuse, so only the
    // global signature can catch it. A changed algorithm prefix or a cut signature file also ends
    // as "bad signature", and a missing one as "no signature".
    const Case cases[] = {
        {"the file", "echo tampered >> file", "", "bad signature"},
        {"the file (older form)", "echo tampered >> file", "-l", "bad signature"},
        {"the trusted comment", "sed -i 's/hubs:H0ABC017F/hubs:all/' file.minisig", "", "bad signature"},
        {"the signature file's form", "sed -i '2s/^RU/RX/' file.minisig", "", "bad signature"},
        {"the signature file's length", "head -c 100 file.minisig > s && mv s file.minisig", "", "bad signature"},
        {"the signature's absence", "rm file.minisig", "", "no signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is rewritten first because the previous case may have appended to it.
        writeFile(dir + "/file", "#!/bin/sh\necho signed\n");
        sign("owner", "for:stick-script hubs:H0ABC017F", c.options);
        ASSERT_EQ(run(c.change), 0);
        EXPECT_EQ(check(keys).reason, c.reason);
    }
}

TEST_F(SignedFileTest, AStrangersKeyIsUnknownAndNoKeyAtAllTrustsNothing)
{
    sign("stranger", "for:stick-script hubs:all");
    std::string strangerId;
    {
        MinisignKey key;
        std::string why, text;
        // The stranger's id is read from its key file, so the expected reason need not spell it
        // out.
        ASSERT_TRUE(readSmallFile(dir + "/stranger.pub", MINISIGN_FILE_MAX, text));
        ASSERT_TRUE(parseMinisignKey(text, key, why));
        strangerId = keyIdText(key.id);
    }
    EXPECT_EQ(check(keysOf("owner")).reason, "unknown key " + strangerId);
    // An empty TrustedKeys refuses every file with "no usable key".
    EXPECT_EQ(check(TrustedKeys()).reason, "no usable key");
}

TEST_F(SignedFileTest, TheKeyFolderCountsEveryFileAndReportsThoseItCannotUse)
{
    // The mixed folder holds a good key, junk, a folder named like a key file, and a hidden key
    // file; only the junk and the folder may be warned about.
    run("mkdir -p mixed empty && cp owner.pub mixed/a.pub && echo junk > mixed/b.pub && mkdir mixed/c.pub"
        " && cp stranger.pub mixed/.hidden.pub");
    TrustedKeys keys;
    std::string err = stderrOf([&] { keys.load(dir + "/mixed"); });
    EXPECT_TRUE(keys.enforced());
    EXPECT_EQ(err, "WARNING: key file " + dir + "/mixed/b.pub: not a minisign public key\n"
                   "WARNING: key file " + dir + "/mixed/c.pub: cannot be read\n");
    sign("owner", "for:stick-script hubs:all");
    // One usable key is enough to enforce checking and to accept the owner's signature.
    EXPECT_EQ(check(keys).reason, "") << "the good key still counts";

    // An empty or missing folder leaves checking off and prints nothing.
    for (const char* folder : {"/empty", "/missing"}) {
        TrustedKeys none;
        err = stderrOf([&] { none.load(dir + folder); });
        EXPECT_FALSE(none.enforced()) << folder;
        EXPECT_EQ(err, "") << folder;
    }
}

}  // namespace
