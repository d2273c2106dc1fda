/*
 * Exercises drive.processUSBDevice against a stick folder that the sandbox mounts at /mnt/cf, with
 * one behaviour per test. SetUp maps NODE to /tmp/stick and fills the hub logs. Each test then
 * puts an authorizer script or archive on the stick and calls process(), which captures stdout,
 * stderr and the raised outcome. The checks cover the keypad texts, /var/auth_usb.log, the log
 * archive on the stick and that /mnt/cf is no longer mounted. Failure tests check the error and
 * its detail, and that the script log still reaches the stick.
 */
#include "SandboxTest.h"

#include "PrintKeypad.h"

#include <sstream>

namespace {

// The device path handed to processUSBDevice; SetUp creates it as an empty file and maps it to
// /tmp/stick, the folder the sandbox's mount attaches at /mnt/cf.
const std::string NODE = "/dev/scsi/host0/bus0/target0/lun0/part1";
// One space-separated string, so it drops straight into a shell for-loop; the first test expects
// exactly these four, in this order, ahead of var/auth_usb.log in the archive.
const char* const HUB_LOGS = "/var/err1.log /var/err2.log /var/err.log /var/client.log";

// A stick folder behind NODE, mounted at /mnt/cf by the sandbox's mount.
class UsbDeviceTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped())
            return;
        // The usb-map line is the device and the folder separated by a tab, appended with >> so
        // entries already there stay.
        shell("mkdir -p /tmp/stick /dev/scsi/host0/bus0/target0/lun0 && touch " + NODE +
              " && printf '%s\\t%s\\n' " + NODE + " /tmp/stick >> $QOR_SANDBOX/usb-map");
        // Each hub log holds its own path as its text, so the files that land in the archive can
        // be told apart.
        shell(std::string("for f in ") + HUB_LOGS + "; do echo $f > $f; done");
    }

    static void stickScript(const std::string& body)
    {
        // The body goes between single quotes as printf's argument, so the bodies used here
        // contain none. Mode 755 matters: a script without execute bits fails to start, as
        // OddScriptsAreReportedAsFailuresToRun shows.
        shell("printf '#!/bin/sh\\n%s\\n' '" + body + "' > /tmp/stick/authorizer.sh && chmod 755 /tmp/stick/authorizer.sh");
    }

    Outcome process()
    {
        Outcome outcome;
        // The outcome is captured innermost, so an error raised during processing is recorded
        // while both streams are still being collected.
        out = stdoutOf([&] { err = stderrOf([&] { outcome = outcomeOf([&] { drive.processUSBDevice(NODE); }); }); });
        return outcome;
    }

    static std::string logArchiveName()
    {
        std::string id = getAuthID();
        // When getAuthID gives an empty ID the fallback prefix is used, the name
        // AStickWithoutScriptStillGetsTheLogs expects when the controller does not answer.
        return (id.empty() ? "H________" : id) + "logs.tar.gz";
    }

    // The spaces around /mnt/cf make grep match only that exact mount-point field.
    static bool mounted() { return std::system("grep -q ' /mnt/cf ' /proc/mounts") == 0; }

    // The umount and sync calls, in the order they were made.
    static std::vector<std::string> unmountsAndSyncs()
    {
        std::vector<std::string> calls;
        // QOR_SANDBOX must be set; the record holds one JSON object per line.
        std::istringstream record(contentOf(std::string(std::getenv("QOR_SANDBOX")) + "/standins.jsonl"));
        std::string line;
        while (std::getline(record, line)) {
            // A line without a tool field gives an empty name and is skipped; a line that is not
            // JSON makes parse throw.
            const std::string tool = nlohmann::json::parse(line).value("tool", "");
            if (tool == "umount" || tool == "sync")
                calls.push_back(tool);
        }
        return calls;
    }

    std::string out;
    std::string err;
};

TEST_F(UsbDeviceTest, AScriptOnTheStickRunsWithItsLogAndTheLogsGoOntoTheStick)
{
    stickScript("echo out1; echo err1 >&2; echo out2");
    const std::string archive = "/tmp/stick/" + logArchiveName();
    sim.mark();
    EXPECT_EQ(process(), NOTHING_RAISED);
    EXPECT_TRUE(drive.scriptFound);
    EXPECT_TRUE(drive.deviceProcessed);
    EXPECT_EQ(out, "Processing USB device on " + NODE + "\nFound /mnt/cf/authorizer.sh\n");
    EXPECT_EQ(keypad1(), std::vector<std::string>{"READ USB"});
    // Both of the script's streams reach the log in the order written, with err1 between out1 and
    // out2.
    EXPECT_EQ(contentOf("/var/auth_usb.log"), "out1\nerr1\nout2\n");
    // tar lists the members, tr joins them on one line with a trailing space, and grep -x demands
    // that whole line: the four hub logs in order, then the script log, and nothing else.
    EXPECT_EQ(std::system(("tar -tzf " + archive + " | tr '\\n' ' ' | grep -qx "
                           "'var/err1.log var/err2.log var/err.log var/client.log var/auth_usb.log '").c_str()),
              0);
    // After a successful run the script log travels only inside the archive, not as a loose file.
    EXPECT_FALSE(exists("/tmp/stick/auth_usb.log"));
    EXPECT_FALSE(mounted());
}

TEST_F(UsbDeviceTest, AnArchivedScriptIsUnpackedRunAndClearedAway)
{
    // The packed script reads /mnt/app/tmp/note, so it succeeds only if the archive is unpacked
    // there; the stale file lets the emptiness check below show the folder is cleared afterwards.
    shell("mkdir -p /tmp/a && printf '#!/bin/sh\\ncat /mnt/app/tmp/note\\n' > /tmp/a/authorizer.sh"
          " && echo from-archive > /tmp/a/note && tar -czf /tmp/stick/authorizer.tar.gz -C /tmp/a ."
          " && mkdir -p /mnt/app/tmp && touch /mnt/app/tmp/stale");
    sim.mark();
    EXPECT_EQ(process(), NOTHING_RAISED);
    EXPECT_TRUE(drive.scriptFound);
    EXPECT_TRUE(drive.deviceProcessed);
    EXPECT_EQ(keypad1(), (std::vector<std::string>{"READ USB", "READ USB"}));
    EXPECT_EQ(contentOf("/var/auth_usb.log"), "from-archive\n");
    EXPECT_EQ(std::system("test -z \"$(ls -A /mnt/app/tmp)\""), 0);
    EXPECT_TRUE(exists("/tmp/stick/" + logArchiveName()));
}

TEST_F(UsbDeviceTest, AFailingScriptLeavesItsLogOnTheStickAndNoLogArchive)
{
    stickScript("echo trying; exit 5");
    // The script's exit code 5 comes back as the detail of ScriptFailed.
    EXPECT_EQ(process(), raised(oerr::ScriptFailed, 5));
    EXPECT_TRUE(drive.scriptFound);
    EXPECT_FALSE(drive.deviceProcessed);
    EXPECT_EQ(contentOf("/tmp/stick/auth_usb.log"), "trying\n");
    EXPECT_FALSE(exists("/tmp/stick/" + logArchiveName()));
    EXPECT_FALSE(mounted());
}

TEST_F(UsbDeviceTest, OddScriptsAreReportedAsFailuresToRun)
{
    // A directory in the script's place and a script without execute bits both fail only when
    // executed.
    const char* const cases[] = {
        "mkdir /tmp/stick/authorizer.sh",
        "echo 'echo hi' > /tmp/stick/authorizer.sh && chmod 644 /tmp/stick/authorizer.sh",
    };
    for (const char* setup : cases) {
        SCOPED_TRACE(setup);
        shell(std::string("rm -rf /tmp/stick/* /var/auth_usb.log && ") + setup);
        EXPECT_EQ(process(), raisedWithoutDetail(oerr::ChildProcessFailed));
        // rfind at position 0 is a prefix test on the log copied to the stick.
        EXPECT_EQ(contentOf("/tmp/stick/auth_usb.log").rfind("execvp failing with errno ", 0), 0u);
        EXPECT_FALSE(mounted());
    }
}

TEST_F(UsbDeviceTest, AStickWithoutScriptStillGetsTheLogs)
{
    shell("echo earlier > /var/auth_usb.log");
    // The controller shows texts but does not answer the identity's first query.
    sim.configure({{"faults", {{"no_reply", true}, {"only_code", 0x22}, {"only_sub", 0x80}}}});
    EXPECT_EQ(process(), NOTHING_RAISED);
    EXPECT_EQ(keypad1(), (std::vector<std::string>{"READ USB", "NO FILE"}));
    EXPECT_FALSE(drive.scriptFound);
    EXPECT_TRUE(drive.deviceProcessed);
    EXPECT_EQ(out, "Processing USB device on " + NODE + "\nNo script found\n");
    // With no identity reply the archive gets the fallback name.
    EXPECT_TRUE(exists("/tmp/stick/H________logs.tar.gz"));
    EXPECT_FALSE(mounted());
}

TEST_F(UsbDeviceTest, AMissingHubLogFailsTheArchiveAndSavesTheScriptLog)
{
    stickScript("echo ran");
    // With one hub log gone archiving fails with detail 1, but the script has already run and its
    // log is saved.
    shell("rm /var/client.log");
    EXPECT_EQ(process(), raised(oerr::LogArchiveFailed, 1));
    EXPECT_EQ(contentOf("/tmp/stick/auth_usb.log"), "ran\n");
    EXPECT_FALSE(mounted());
}

// Also when nothing has run yet: the script log of an earlier boot is the one there.
TEST_F(UsbDeviceTest, ATemporaryFolderThatCannotBeMadeStillLeavesTheScriptLogOnTheStick)
{
    stickScript("touch /tmp/script-ran");
    // A plain file in place of /mnt/app/tmp makes creating the temporary folder fail before the
    // script can run.
    shell("echo earlier > /var/auth_usb.log && rm -rf /mnt/app/tmp && mkdir -p /mnt/app && touch /mnt/app/tmp");
    EXPECT_EQ(process(), raised(oerr::CreateTempDirFailed, 1));
    EXPECT_EQ(contentOf("/tmp/stick/auth_usb.log"), "earlier\n");
    EXPECT_FALSE(exists("/tmp/script-ran"));
    EXPECT_FALSE(mounted());
    shell("rm -f /mnt/app/tmp");
}

TEST_F(UsbDeviceTest, AFailedMountEndsProcessingWithoutTouchingAnything)
{
    stickScript("touch /tmp/script-ran");
    // Mount statuses 1 and 32 are both a failed mount; the flags are preset true to show that
    // processing clears them.
    for (int status : {1, 32}) {
        SCOPED_TRACE(status);
        SimControl::chooseStatus("mount", status);
        drive.scriptFound = drive.deviceProcessed = true;
        EXPECT_EQ(process(), NOTHING_RAISED);
        EXPECT_FALSE(drive.scriptFound);
        EXPECT_FALSE(drive.deviceProcessed);
    }
    EXPECT_FALSE(exists("/tmp/script-ran"));
    EXPECT_FALSE(exists("/mnt/app/tmp"));
    EXPECT_TRUE(SimControl::standinCalls("umount").empty());
    // The stick keeps only its script and /mnt/cf stays empty: nothing was written on either side.
    EXPECT_EQ(std::system("test \"$(ls -A /tmp/stick)\" = authorizer.sh && test -z \"$(ls -A /mnt/cf)\""), 0);
}

// After a failed unmount the stick may still be pulled at any moment: what was
// written is flushed (sync), and a failure that follows still gets the script
// log copied and a second unmount. Only a stick that is off is left alone.
TEST_F(UsbDeviceTest, AFailedUnmountIsSyncedAndTriedAgainAfterALaterFailure)
{
    struct Row {
        const char* name;
        bool unmountFails;
        bool tempDirHeld;  // emptying the temporary folder fails after the unmount
        Outcome outcome;
        std::vector<std::string> calls;  // umount and sync, in order
        bool logOnStick;
    };
    const Row rows[] = {
        {"unmount fails, nothing after", true, false, NOTHING_RAISED, {"umount", "sync"}, false},
        {"unmount fails, then the temporary folder", true, true, raised(oerr::ClearTempDirFailed, 1),
         {"umount", "sync", "umount", "sync"}, true},
        {"unmount works, then the temporary folder", false, true, raised(oerr::ClearTempDirFailed, 1),
         {"umount"}, false},
    };
    stickScript("echo ran");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        shell("rm -f $QOR_SANDBOX/standins.jsonl $QOR_SANDBOX/exit/umount /tmp/stick/auth_usb.log"
              " && mkdir -p /mnt/app/tmp/held");
        if (row.tempDirHeld)
            shell("mount -t tmpfs qor-held /mnt/app/tmp/held");
        if (row.unmountFails)
            SimControl::chooseStatus("umount", 1);
        EXPECT_EQ(process(), row.outcome);
        // After a failed unmount, a later failure repeats umount then sync, which gives four calls
        // in the second row.
        EXPECT_EQ(unmountsAndSyncs(), row.calls);
        EXPECT_EQ(exists("/tmp/stick/auth_usb.log"), row.logOnStick);
        if (row.logOnStick) {
            EXPECT_EQ(contentOf("/tmp/stick/auth_usb.log"), "ran\n");
        }
        // Drops the chosen umount status, unmounts /mnt/cf for as long as it is listed, and
        // releases the held tmpfs.
        shell("rm -f $QOR_SANDBOX/exit/umount; while grep -q ' /mnt/cf ' /proc/mounts; do umount /mnt/cf; done;"
              " if grep -q ' /mnt/app/tmp/held ' /proc/mounts; then umount /mnt/app/tmp/held; fi");
    }
}

}  // namespace
