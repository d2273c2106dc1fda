// qor-hub-boot following a whole board rather than the init script alone, as
// qor-hub boot --system runs it: the exit status comes from the board's
// console, the stick mounts from the console (no stand-ins), the sticks are
// pulled by a command, and the hub's files are read under a folder of the host.
// The board here is a shell script that prints what a board's console would.
#include "HubTool.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Passed as --status-line. Group 1 captures the status: ENDED's line yields 0, and
// StatusFromTheConsole's line yields 1, which the case expects as the exit status.
const std::string STATUS_LINE = "^rcS: /etc/rc\\.d/S[0-9]+qor-startup start: exit status ([0-9]+)$";

struct Board {
    // Each Folder is its own temporary directory, deleted when the Board goes out of scope.
    Folder hub;    // the hub's files as unpacked after the run: mnt/app, var, tmp
    Folder stick;  // the stick's files
    Folder work;   // the simulator's record, the board script

    ToolRun run(const std::string& console, bool withStick)
    {
        // The log exists, empty, before the board runs. TheHubsFilesAreShownByTheirPathsOnTheHub
        // then writes refused plus a newline into it and expects it listed as changed with 8
        // bytes.
        hub.shell("mkdir -p mnt/app var tmp && : >var/auth_usb.log");
        work.write("sim.jsonl", "");
        work.write("board.sh", "#!/bin/sh\nset -e\n" + console, 0755);
        // The pull command only creates work/pulled; the removal test's board waits in a loop
        // until that file exists.
        std::vector<std::string> args = {"--sim-record", work.path + "/sim.jsonl", "--time-limit", "30",
                                         "--hub-root", hub.path, "--watch", "/mnt/app", "--watch", "/var",
                                         "--pull-command", "touch " + work.path + "/pulled",
                                         "--status-line", STATUS_LINE};
        // Without withStick no stick options are passed, so the NoStick-style cases boot with no
        // stick at all.
        if (withStick)
            args.insert(args.end(), {"--stick-folder", stick.path, "--stick-name", "stick/"});
        // The double dash ends qor-hub-boot's own options; what follows is the board command it
        // runs and reads.
        args.insert(args.end(), {"--", "/bin/sh", work.path + "/board.sh"});
        return runTool("qor-hub-boot", args);
    }
};

struct ConsoleCase {
    const char* name;
    bool stick;
    // Runs after the variables line that the test adds in front of it, so cases can write into
    // $STICK, as StickProcessed does.
    std::string console;  // what the board does, as shell commands ($HUB, $STICK, $WORK set)
    int status;
    std::string verdict;
};

// Makes googletest name a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const ConsoleCase& c, std::ostream* out)
{
    *out << c.name;
}

class BoardConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(BoardConsole, TheVerdictComesFromTheConsoleAndTheUnpackedFiles)
{
    const auto& c = GetParam();
    Board board;
    const std::string vars = "HUB='" + board.hub.path + "' STICK='" + board.stick.path + "' WORK='" +
                             board.work.path + "'\n";
    const ToolRun run = board.run(vars + c.console, c.stick);
    EXPECT_EQ(run.status, c.status) << run.out;
    // The trailing newline means the expected verdict must run to the end of its line, not just
    // start it.
    EXPECT_TRUE(contains(run.out, "verdict: " + c.verdict + "\n")) << run.out;
}

// The console line for a stick being handled. MountFailedOnTheBoard follows it with a failed
// mount; NeverMounted leaves it out and expects "never mounted".
const std::string PROCESSED = "echo 'Processing USB device on /dev/scsi/host0/bus0/target0/lun0/part1'\n";
// The first line matches STATUS_LINE with status 0, which the cases that pass expect as their exit
// status.
const std::string ENDED = "echo 'rcS: /etc/rc.d/S50qor-startup start: exit status 0'\necho 'rcS: boot complete'\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardConsole,
    ::testing::Values(
        ConsoleCase{"NoStick", false, ENDED, 0, "boot completed: no stick, no update"},
        ConsoleCase{"StatusFromTheConsole", false,
                    "echo 'rcS: /etc/rc.d/S50qor-startup start: exit status 1'\nexit 0\n", 1,
                    "boot failed: qor-startup exited with status 1"},
        ConsoleCase{"BoardStoppedFirst", false, "echo 'Looking for USB Drives...'\nexit 0\n", 1,
                    "boot failed: the hub stopped before qor-startup ended (last: console Looking for USB Drives...)"},
        ConsoleCase{"MountFailedOnTheBoard", true,
                    PROCESSED + "echo 'mount: mounting /dev/scsi/host0/bus0/target0/lun0/part1 on /mnt/cf failed: "
                                "Invalid argument'\n" + ENDED,
                    1, "the stick could not be mounted"},
        ConsoleCase{"NeverMounted", true, ENDED, 1, "the stick was not processed (never mounted)"},
        ConsoleCase{"StickProcessed", true,
                    PROCESSED + "echo archive >\"$STICK/HXlogs.tar.gz\"\n" + ENDED, 0,
                    "stick processed, archive HXlogs.tar.gz written"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(BoardConsole, TheHubsFilesAreShownByTheirPathsOnTheHub)
{
    Board board;
    const ToolRun run = board.run("echo 'refused' >'" + board.hub.path + "/var/auth_usb.log'\n" +
                                      "echo 'failed' >'" + board.hub.path + "/tmp/update-err.txt'\n" + ENDED,
                                  false);
    // The run must show the file by its path on the hub, /var/auth_usb.log, with 8 bytes for
    // refused and its newline, and not by its path on the host.
    EXPECT_TRUE(contains(run.out, "\n  ~ /var/auth_usb.log (8 bytes)\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "installer's errors /tmp/update-err.txt:\n  | failed\n")) << run.out;
    EXPECT_FALSE(contains(run.out, board.hub.path)) << "a host path shown for the hub's";
}

TEST(BoardConsole, TheSticksArePulledByTheCommandWhenTheKeypadsAsk)
{
    Board board;
    // The board appends this record to the sim.jsonl that --sim-record names, standing in for the
    // controller asking on keypad 1 for the stick to be removed.
    const std::string removal =
        R"({"t_ms":100,"event":"state","what":"keypad","keypad":1,"text":"REMOVE USB"})";
    // The board blocks until the pull command has created work/pulled, so the completion line can
    // only print after the stick was pulled.
    const ToolRun run = board.run(PROCESSED + "echo '" + removal + "' >>'" + board.work.path + "/sim.jsonl'\n" +
                                      "echo 'waiting for removal'\n" +
                                      "while [ ! -e '" + board.work.path + "/pulled' ]; do sleep 0.1; done\n" +
                                      "echo 'QOR startup task is complete.'\n" + ENDED,
                                  true);
    // The board writes no archive, so the run fails even though the pull worked.
    EXPECT_EQ(run.status, 1) << "no archive: " << run.out;
    const auto removalShown = run.out.find("keypad    \"REMOVE USB\"");
    const auto pulled = run.out.find("stick     pulled out, as the keypads ask");
    const auto complete = run.out.find("QOR startup task is complete.");
    ASSERT_NE(removalShown, std::string::npos) << run.out;
    ASSERT_NE(pulled, std::string::npos) << run.out;
    // The order in the output must follow the chain: the keypad asks, then the stick is pulled,
    // then the startup task completes.
    EXPECT_LT(removalShown, pulled);
    EXPECT_LT(pulled, complete);
}

}  // namespace
