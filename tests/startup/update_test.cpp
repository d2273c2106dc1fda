/*
 * Checks drive.applicationUpdate, which looks for /mnt/app/update.tar.gz, unpacks it into
 * /mnt/app/tmp and runs its authorizer.sh, showing UPDATING and then UPDATED! on keypad 1. The
 * installer's stdout and stderr end up in /tmp/update-log.txt and /tmp/update-err.txt. Each
 * failure raises its own error code, and the package is kept only when it could not be unpacked
 * into a temporary folder.
 */
#include "SandboxTest.h"

namespace {

const char* const PACKAGE = "/mnt/app/update.tar.gz";

class UpdateTest : public SandboxTest {
protected:
    // A package holding `installer` as authorizer.sh (none when empty) and a companion file.
    static void makePackage(const std::string& installer)
    {
        // The package folder is built afresh each time, so no file from an earlier package slips
        // in; tar -C puts the files at the archive's root.
        shell("rm -rf /tmp/pkg && mkdir -p /tmp/pkg && echo data > /tmp/pkg/companion");
        if (!installer.empty())
            shell("printf '#!/bin/sh\\n%s\\n' '" + installer + "' > /tmp/pkg/authorizer.sh");
        shell(std::string("tar -czf ") + PACKAGE + " -C /tmp/pkg .");
    }

    Outcome update()
    {
        Outcome outcome;
        stderrOf([&] { outcome = outcomeOf([&] { drive.applicationUpdate(); }); });
        return outcome;
    }
};

TEST_F(UpdateTest, NoPackageNothingHappens)
{
    EXPECT_EQ(update(), NOTHING_RAISED);
    EXPECT_FALSE(exists("/mnt/app/tmp"));
    EXPECT_TRUE(sim.frames().empty());
}

TEST_F(UpdateTest, AnInstallerThatSucceedsLeavesOnlyItsLogs)
{
    makePackage("cat /mnt/app/tmp/companion; echo warned >&2");
    EXPECT_EQ(update(), NOTHING_RAISED);
    EXPECT_EQ(keypad1(), (std::vector<std::string>{"UPDATING", "UPDATED!"}));
    EXPECT_FALSE(exists(PACKAGE));
    // After a success the temporary folder must still exist and be empty.
    EXPECT_EQ(std::system("test -d /mnt/app/tmp && test -z \"$(ls -A /mnt/app/tmp)\""), 0);
    EXPECT_EQ(contentOf("/tmp/update-log.txt"), "data\n");
    EXPECT_EQ(contentOf("/tmp/update-err.txt"), "warned\n");
}

// A power cut during the installation must not bring the package back: its
// removal is on the storage (sync) before the installer starts.
TEST_F(UpdateTest, ThePackagesRemovalIsFlushedBeforeTheInstallerRuns)
{
    // The log must be exactly "1\n": the package is already gone when the installer runs, and by
    // then exactly one sync was recorded.
    makePackage("test -e /mnt/app/update.tar.gz && echo package still there; grep -c sync \"$QOR_SANDBOX/standins.jsonl\"");
    EXPECT_EQ(update(), NOTHING_RAISED);
    EXPECT_EQ(contentOf("/tmp/update-log.txt"), "1\n");
}

struct FailureCase {
    const char* name;
    const char* setup;
    Outcome outcome;
    bool packageKept;
};

TEST_F(UpdateTest, FailuresEndTheUpdateWhereTheyHappen)
{
    const FailureCase cases[] = {
        {"installer fails", "installer:exit 2", raised(oerr::ScriptFailed, 2), false},
        {"installer killed", "installer:kill -KILL $$", raisedWithoutDetail(oerr::ChildProcessFailed), false},
        {"no installer in the package", "no installer", raised(oerr::FileSetupFailed, 1), false},
        {"corrupt package", "corrupt", raised(oerr::FileSetupFailed, 1), true},
        {"temporary path taken by a file", "tmp is a file", raised(oerr::CreateTempDirFailed, 1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell("rm -rf /mnt/app/tmp /tmp/update-*.txt");
        const std::string setup = c.setup;
        // rfind at position 0 tests for a prefix; substr(10) drops "installer:", which is 10
        // characters.
        if (setup.rfind("installer:", 0) == 0)
            makePackage(setup.substr(10));
        else if (setup == "no installer")
            makePackage("");
        else if (setup == "corrupt")
            shell(std::string("echo junk > ") + PACKAGE);
        else {
            makePackage("exit 0");
            // A regular file at the temporary path keeps the folder from being made.
            shell("touch /mnt/app/tmp");
        }
        sim.mark();
        EXPECT_EQ(update(), c.outcome);
        EXPECT_EQ(exists(PACKAGE), c.packageKept);
        EXPECT_EQ(keypad1(), std::vector<std::string>{"UPDATING"});
    }
}

TEST_F(UpdateTest, LeftOversOfAnEarlierRunAreNotTakenForTheInstaller)
{
    // A stale authorizer.sh left in the temporary folder must not run when the new package has
    // none, and the package is still removed.
    shell("mkdir -p /mnt/app/tmp && printf '#!/bin/sh\\ntouch /tmp/stale-ran\\n' > /mnt/app/tmp/authorizer.sh"
          " && chmod 755 /mnt/app/tmp/authorizer.sh");
    makePackage("");
    EXPECT_EQ(update(), raised(oerr::FileSetupFailed, 1));
    EXPECT_FALSE(exists("/tmp/stale-ran"));
    EXPECT_FALSE(exists(PACKAGE));
}

}  // namespace
