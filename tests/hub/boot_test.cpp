// qor-hub boot end to end: the real qor-startup of a build, installed as on the
// hub, booting with a stick or a package. The verdict and the timeline are
// held against what the simulated controller and the stand-ins recorded.
#include "HubTool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

// A case that needs what this machine lacks ends here: skipped, or failed under CI.
#define REQUIRE_ARM_BUILD()                                      \
    do {                                                         \
        const std::string why = noArmBuild();                    \
        if (!why.empty()) {                                      \
            if (inCi())                                          \
                FAIL() << why << "; CI builds both";             \
            GTEST_SKIP() << "skipped: " << why;                  \
        }                                                        \
    } while (false)

using Json = nlohmann::json;

const std::string INSTALLER_OK =
    "#!/bin/sh\necho \"installing client 4.2\"\nmkdir -p /mnt/app/client\necho 4.2 >/mnt/app/client/version\n";
const std::string INSTALLER_FAILS = "#!/bin/sh\necho \"no room for the client\" >&2\nexit 3\n";

bool inCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string armBuild()
{
    const char* dir = std::getenv("QOR_ARM_BUILD");
    return dir != nullptr ? dir : std::string(QOR_NATIVE_BUILD) + "/../arm";
}

struct Boot {
    ToolRun run;
    std::vector<Json> sim;
    std::vector<Json> standIns;

    // The texts keypad 1 was sent, repeats folded, as the controller recorded them.
    std::vector<std::string> recordedKeypad() const
    {
        std::vector<std::string> texts;
        for (const auto& line : sim)
            if (line.value("what", "") == "keypad" && line.value("keypad", 0) == 1 &&
                (texts.empty() || texts.back() != line.value("text", "")))
                texts.push_back(line.value("text", ""));
        return texts;
    }
    // The keypad texts of the printed timeline, in order.
    std::vector<std::string> timelineKeypad() const
    {
        static const std::regex line("^ +[0-9]+\\.[0-9]+  keypad +\"(.*)\"$");
        std::vector<std::string> texts;
        std::smatch match;
        for (const auto& text : linesOf(run.out))
            if (std::regex_match(text, match, line))
                texts.push_back(match[1]);
        return texts;
    }
    std::vector<Json> calls(const std::string& tool) const
    {
        std::vector<Json> list;
        for (const auto& call : standIns)
            if (call.value("tool", "") == tool)
                list.push_back(call);
        return list;
    }
    // The stick mounts qor-startup asked for: mount -t vfat DEVICE /mnt/cf.
    std::vector<Json> stickMounts() const
    {
        std::vector<Json> list;
        for (const auto& call : calls("mount"))
            if (call["args"].size() == 4 && call["args"][1] == "vfat")
                list.push_back(call);
        return list;
    }
    bool recordHas(const std::string& what, const std::string& key, const Json& value) const
    {
        for (const auto& line : sim)
            if (line.value("what", "") == what && line.contains(key) && line[key] == value)
                return true;
        return false;
    }
    std::string verdict() const
    {
        const auto lines = linesOf(run.out);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->compare(0, 9, "verdict: ") == 0)
                return it->substr(9);
        return "";
    }
};

class HubBoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ToolRun probe = runQorHub({"boot", "--help"});
        ASSERT_EQ(probe.status, 0) << probe.out;
        if (std::system((std::string(QOR_TOOLS_BIN) + "/qor-sandbox --check >/dev/null 2>&1").c_str()) != 0) {
            if (inCi())
                FAIL() << "no hub sandbox in CI";
            GTEST_SKIP() << "no hub sandbox can be made here";
        }
    }

    Boot boot(std::vector<std::string> args)
    {
        Boot b;
        args.insert(args.begin(), {"boot", "--results", results.path});
        b.run = runQorHub(args);
        b.sim = readJsonLines(results.path + "/sim-record.jsonl");
        b.standIns = readJsonLines(results.path + "/standins.jsonl");
        return b;
    }

    std::string pack(const std::string& installer)
    {
        work.write("pkg/authorizer.sh", installer, 0644);  // the hub makes it executable
        work.shell("tar -czf update.tar.gz -C pkg authorizer.sh");
        return work.path + "/update.tar.gz";
    }

    void expectTimelineMatchesRecord(const Boot& b)
    {
        EXPECT_FALSE(b.recordedKeypad().empty());
        EXPECT_EQ(b.timelineKeypad(), b.recordedKeypad()) << b.run.out;
        // The watchdog as the controller was told.
        EXPECT_TRUE(b.recordHas("watchdog", "period", 300));
        EXPECT_TRUE(contains(b.run.out, "watchdog  armed for 300 s")) << b.run.out;
    }

    void goodUpdate(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"--update", pack(INSTALLER_OK)};
        args.insert(args.end(), extra.begin(), extra.end());
        const Boot b = boot(args);
        EXPECT_EQ(b.run.status, 0) << b.run.out;
        EXPECT_EQ(b.verdict(), "update installed") << b.run.out;
        const auto keypad = b.recordedKeypad();
        ASSERT_GE(keypad.size(), 2u) << b.run.out;
        EXPECT_EQ(std::vector<std::string>(keypad.end() - 2, keypad.end()), (std::vector<std::string>{"UPDATING", "UPDATED!"}));
        expectTimelineMatchesRecord(b);
        EXPECT_TRUE(b.calls("mount").empty()) << "no stick, nothing mounted";
        EXPECT_TRUE(contains(b.run.out, "  + /mnt/app/client/version (4 bytes)")) << b.run.out;
        EXPECT_TRUE(contains(b.run.out, "  - /mnt/app/update.tar.gz")) << b.run.out;
        EXPECT_TRUE(contains(b.run.out, "installer's output /tmp/update-log.txt:\n  | installing client 4.2\n")) << b.run.out;
    }

    void failingInstaller(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"--update", pack(INSTALLER_FAILS)};
        args.insert(args.end(), extra.begin(), extra.end());
        const Boot b = boot(args);
        EXPECT_EQ(b.run.status, 1) << b.run.out;
        EXPECT_EQ(b.verdict(), "installer exited with status 3") << b.run.out;
        // The controller was shown the script failure (code 10) with the status as its detail.
        const auto keypad = b.recordedKeypad();
        ASSERT_FALSE(keypad.empty());
        EXPECT_TRUE(std::regex_match(keypad.back(), std::regex("ERR 10 [0-9]+ 3"))) << keypad.back();
        EXPECT_FALSE(std::count(keypad.begin(), keypad.end(), "UPDATED!"));
        expectTimelineMatchesRecord(b);
        EXPECT_TRUE(contains(b.run.out, "installer's errors /tmp/update-err.txt:\n  | no room for the client\n")) << b.run.out;
    }

    // The reason an ARM case cannot run here, or "" when it can.
    static std::string noArmBuild()
    {
        if (access((armBuild() + "/bin/qor-startup").c_str(), X_OK) == 0)
            return "";
        return "no ARM build at " + armBuild() + " (scripts/build all makes it)";
    }

    Folder results;
    Folder work;
};

TEST_F(HubBoot, GoodUpdateIsInstalled) { goodUpdate({}); }

TEST_F(HubBoot, FailingInstallerIsReportedWithItsStatus) { failingInstaller({}); }

TEST_F(HubBoot, GoodUpdateIsInstalledOnTheHubsCore)
{
    REQUIRE_ARM_BUILD();
    goodUpdate({"--arm", "--build", armBuild()});
}

TEST_F(HubBoot, FailingInstallerIsReportedOnTheHubsCore)
{
    REQUIRE_ARM_BUILD();
    failingInstaller({"--arm", "--build", armBuild()});
}

TEST_F(HubBoot, StickIsProcessedLikeARealStick)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\necho authorized\n", 0755);
    const Boot b = boot({"--stick", stick.path, "--controller", [&] {
                             work.write("sim.json", R"({"identity": "Q", "mac": "00:11:22:12:34:56", "identity_byte6": 171})");
                             return work.path + "/sim.json";
                         }()});
    EXPECT_EQ(b.run.status, 0) << b.run.out;
    // The stand-in mounted the stick (the folder as vfat shows it); the archive is named after the identity.
    const auto mounts = b.stickMounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].value("note", "").compare(0, 6, "bound "), 0) << mounts[0].dump();
    EXPECT_TRUE(contains(b.run.out, "(the stick " + stick.path + ")")) << b.run.out;
    EXPECT_FALSE(b.calls("umount").empty());
    // Identity character, the MAC's last three bytes, the further identity byte.
    const std::string archive = "Q123456ABlogs.tar.gz";
    EXPECT_EQ(b.verdict(), "stick processed, archive " + archive + " written") << b.run.out;
    EXPECT_FALSE(stick.read(archive).empty()) << "the archive lands in the stick's folder";
    EXPECT_TRUE(contains(b.run.out, "stick     pulled out")) << b.run.out;
    expectTimelineMatchesRecord(b);
    // The hub's sequence for a processed stick, as the controller recorded it.
    EXPECT_EQ(b.recordedKeypad(), (std::vector<std::string>{"USB SCAN", "READ USB", "REMOVE USB", "STARTING"}));
}

TEST_F(HubBoot, FailingScriptIsReportedAndItsLogLandsOnTheStick)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\necho 'not this hub'\nexit 5\n", 0755);
    const Boot b = boot({"--stick", stick.path});
    EXPECT_EQ(b.run.status, 1) << b.run.out;
    EXPECT_EQ(b.verdict(), "script exited with status 5") << b.run.out;
    EXPECT_TRUE(std::regex_search(b.run.out, std::regex("keypad +\"ERR 10 [0-9]+ 5\""))) << b.run.out;
    EXPECT_EQ(stick.read("auth_usb.log"), "not this hub\n");
    expectTimelineMatchesRecord(b);
}

// A vfat stick shows every file as executable: a script without its run bit runs.
TEST_F(HubBoot, ScriptWithoutItsRunBitRunsAsOnAStick)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\necho authorized\n", 0644);
    const Boot b = boot({"--stick", stick.path});
    EXPECT_EQ(b.run.status, 0) << b.run.out;
    EXPECT_TRUE(contains(b.verdict(), "stick processed, archive ")) << b.run.out;
    struct stat info {};
    ASSERT_EQ(stat((stick.path + "/authorizer.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the folder's own file is left as it was";
}

TEST_F(HubBoot, DryRunLeavesTheStickUntouched)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\necho authorized\n", 0755);
    stick.write("docs/notes.txt", "kept\n");
    const auto before = stick.contents();
    const Boot b = boot({"--stick", stick.path, "--dry-run"});
    EXPECT_EQ(b.run.status, 0) << b.run.out;
    EXPECT_TRUE(contains(b.verdict(), "stick processed, archive ")) << b.run.out;
    EXPECT_EQ(stick.contents(), before);
    struct stat info {};
    ASSERT_EQ(stat(stick.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "not even the folder's mode";
}

TEST_F(HubBoot, ChecksFirstAndShowsTheFindings)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/bash\r\necho authorized\r\n", 0755);
    const Boot b = boot({"--stick", stick.path});
    EXPECT_TRUE(contains(b.run.out, "authorizer.sh:1: error: 2 lines end in a carriage return")) << b.run.out;
    EXPECT_EQ(b.run.status, 1) << b.run.out;
    EXPECT_TRUE(contains(b.verdict(), "script could not be started")) << b.run.out;
}

// What a stick's script writes outside the stick lands in the rehearsal's hub and
// shows among what changed; the PC's own folders stay as they were, also when
// the tool runs as root.
TEST_F(HubBoot, NothingOnThePcIsTouched)
{
    const std::string marker = "qor-hub-test-" + std::to_string(getpid());
    const std::vector<std::string> places = {"/etc", "/usr", "/root", "/home"};
    auto listing = [&] {
        std::vector<std::vector<std::string>> names;
        for (const auto& place : places) {
            std::vector<std::string> here;
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(place, ignored))
                here.push_back(entry.path().filename().string());
            std::sort(here.begin(), here.end());
            names.push_back(here);
        }
        return names;
    };
    Folder stick;
    std::string script = "#!/bin/sh\nset -e\n";
    for (const auto& place : places)
        script += "mkdir -p " + place + "/" + marker + " && echo hub >" + place + "/" + marker + "/written\n";
    stick.write("authorizer.sh", script, 0755);
    const auto before = listing();
    const Boot b = boot({"--stick", stick.path});
    EXPECT_EQ(b.run.status, 0) << b.run.out;
    for (const auto& place : places) {
        EXPECT_TRUE(contains(b.run.out, "  + " + place + "/" + marker + "/written (4 bytes)\n")) << b.run.out;
        EXPECT_FALSE(std::filesystem::exists(place + "/" + marker)) << place << " of the PC was written";
    }
    EXPECT_EQ(listing(), before);
}

// A package that the application flash cannot hold unpacked fails as on the hub.
TEST_F(HubBoot, PackageLargerThanTheFlashFails)
{
    work.write("pkg/authorizer.sh", INSTALLER_OK, 0755);
    work.shell("head -c 5000000 /dev/urandom >pkg/client.bin && tar -czf update.tar.gz -C pkg authorizer.sh client.bin");
    const Boot b = boot({"--update", work.path + "/update.tar.gz", "--app-size", "8"});
    EXPECT_EQ(b.run.status, 1) << b.run.out;
    EXPECT_TRUE(contains(b.verdict(), "package could not be unpacked")) << b.run.out;
    EXPECT_TRUE(contains(b.run.out, "No space left on device")) << b.run.out;
}

// A program among what the hub starts is the PC's to run here, not the hub's:
// the verdict says so and is no pass.
TEST_F(HubBoot, AProgramItCarriesIsNotJudgedHere)
{
    work.shell("mkdir -p pkg && cp /bin/true pkg/authorizer.sh && tar -czf update.tar.gz -C pkg authorizer.sh");
    const Boot b = boot({"--update", work.path + "/update.tar.gz"});
    EXPECT_EQ(b.run.status, 1) << b.run.out;
    EXPECT_TRUE(contains(b.verdict(), "(not checked here: the package's installer is a program")) << b.run.out;
    EXPECT_TRUE(contains(b.verdict(), "--system")) << b.run.out;
}

// The hub's userland is BusyBox: what needs the PC's programs fails as on the hub.
TEST_F(HubBoot, TheHubHasNoBash)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/bash\necho authorized\n", 0755);
    const Boot withStick = boot({"--stick", stick.path});
    EXPECT_EQ(withStick.run.status, 1) << withStick.run.out;
    EXPECT_TRUE(contains(withStick.verdict(), "script could not be started")) << withStick.run.out;
    const Boot withPackage = boot({"--update", pack("#!/bin/bash\necho installing\n")});
    EXPECT_EQ(withPackage.run.status, 1) << withPackage.run.out;
    EXPECT_TRUE(contains(withPackage.verdict(), "installer could not be started")) << withPackage.run.out;
}

// An ordinary user boots without root, in a user namespace of its own; what
// lands on the stick is that user's.
std::string shellQuoted(const std::string& word)
{
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// How to run COMMAND as the ordinary user `runAs` names, with the tree of this
// build within its reach: a clone under a folder that user cannot enter (root's
// home) is lent to it at its own path, in a mount namespace of the run's own,
// over a memory file system that covers the folder; `holder` keeps the tree
// reachable meanwhile.
std::string asOrdinaryUser(const std::string& runAs, const std::string& command, const std::string& holder)
{
    const std::filesystem::path tree = std::filesystem::weakly_canonical(std::string(QOR_NATIVE_BUILD) + "/../..");
    std::filesystem::path blocked;
    for (auto folder = tree.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::system((runAs + "test -x " + shellQuoted(folder.string())).c_str()) != 0)
            blocked = folder;  // the highest such folder wins
        if (folder == folder.root_path())
            break;
    }
    if (blocked.empty())
        return runAs + command;
    const std::string rest = std::filesystem::relative(tree, blocked).string();
    const std::string lend = "mount --rbind " + shellQuoted(blocked.string()) + " " + shellQuoted(holder) +
                             " && mount -t tmpfs -o mode=755 qor-lent " + shellQuoted(blocked.string()) +
                             " && mkdir -p " + shellQuoted(blocked.string() + "/" + rest) + " && mount --rbind " +
                             shellQuoted(holder + "/" + rest) + " " + shellQuoted(blocked.string() + "/" + rest) +
                             " && " + runAs + command;
    return "unshare --mount --propagation private sh -c " + shellQuoted(lend);
}

TEST_F(HubBoot, OrdinaryUserNeedsNoRoot)
{
    std::string runAs;
    uid_t user = geteuid();
    if (user == 0) {
        if (std::system("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "skipped: setpriv (util-linux) is missing";
        runAs = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
        user = 65534;
    }
    if (std::system((runAs + "unshare --user --map-root-user true 2>/dev/null").c_str()) != 0) {
        if (inCi())
            FAIL() << "the kernel refuses unprivileged user namespaces in CI";
        GTEST_SKIP() << "skipped: the kernel refuses unprivileged user namespaces here";
    }
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\necho authorized\n", 0755);
    stick.shell("chown -R " + std::to_string(user) + " . " + results.path);
    const std::string boot = "'" + std::string(QOR_TOOLS_BIN) + "/qor-hub' boot --stick '" + stick.path +
                             "' --results '" + results.path + "'";
    Folder holder;
    const std::string command = "cd / && " + (runAs.empty() ? boot : asOrdinaryUser(runAs, boot, holder.path)) +
                                " >'" + results.path + "/out' 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = Folder::readFile(results.path + "/out");
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_TRUE(contains(out, "verdict: stick processed, archive H0ABC017Flogs.tar.gz written")) << out;
    struct stat info {};
    ASSERT_EQ(stat((stick.path + "/H0ABC017Flogs.tar.gz").c_str(), &info), 0) << out;
    EXPECT_EQ(info.st_uid, user);
    EXPECT_EQ(readJsonLines(results.path + "/standins.jsonl").empty(), false);
}

// A folder that no vfat stick can hold is refused before the boot, on either hub.
TEST(HubBootUsage, AFolderNoStickCanHoldIsRefused)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\necho authorized\n", 0755);
    stick.write("README.txt", "a");
    stick.write("readme.txt", "b");
    for (const auto& backend : std::vector<std::string>{"", "--system"}) {
        std::vector<std::string> args = {"boot", "--stick", stick.path};
        if (!backend.empty())
            args.push_back(backend);
        const ToolRun run = runQorHub(args);
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_TRUE(contains(run.out, "readme.txt: error: differs from README.txt in case only")) << run.out;
        EXPECT_FALSE(contains(run.out, "== boot")) << run.out;
    }
}

TEST(HubBootUsage, Refused)
{
    EXPECT_EQ(runQorHub({"boot", "--stick", "/nonexistent"}).status, 2);
    EXPECT_EQ(runQorHub({"boot", "--bogus"}).status, 2);
    EXPECT_EQ(runQorHub({"frobnicate"}).status, 2);
}

}  // namespace
