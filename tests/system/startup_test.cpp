/*
 * Runs the startup task on a simulated hub and checks what it leaves behind. Each test fills
 * Folders for the stick and the update package, describes the boot in a Boot (stick, package,
 * extra options, a setup shell snippet, simulator JSON), runs it with boot() and inspects the
 * HubResult: exit status, console lines, keypad 1 texts, sent frames, recorded tool calls,
 * collected hub files and the stick's contents afterwards. Timing tests read the simulator's
 * record lines, which carry what, keypad, text and t_ms. Loops over cases use SCOPED_TRACE so that
 * a failure names its case.
 */
#include "StartupBoot.h"

namespace {

// The console lines a default boot opens with; tests that check a full transcript append to a copy
// of them.
const std::vector<std::string> START = {"qor-startup version 2.0", "qor-startup: Chip watchdog set to 5 minutes.",
                                        "Looking for USB Drives..."};

TEST_F(StartupTest, WithoutAStickTheBootRunsStraightThrough)
{
    Boot b;
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected = START;
    // Found lines begin with a tab, so substring checks elsewhere include the tab and the newline.
    expected.insert(expected.end(), {"\tFound 0", "waiting for removal", "QOR startup task is complete."});
    EXPECT_EQ(lines(result.out), expected);
    EXPECT_EQ(keypad1(result), (std::vector<std::string>{"USB SCAN", "NO USB"}));
    const auto frames = sent(result);
    ASSERT_GE(frames.size(), 2u);
    // The development-mode test expects 0x41 and 0 here in place of 0x40 and 300; the other tests
    // do not look at this frame.
    EXPECT_EQ(frames[0], (std::vector<int>{0x23, 0x40, 300}));
    EXPECT_EQ(frames[1], (std::vector<int>{0x73, 0, 0x0101}));
    EXPECT_EQ(frames.back(), (std::vector<int>{0x73, 0, 0})) << "blinking stopped before the removal wait";
    // With no stick there is nothing to mount, and so nothing to unmount either.
    EXPECT_TRUE(result.calls("mount").empty());
}

TEST_F(StartupTest, DevelopmentModeDisarmsTheWatchdog)
{
    Boot b;
    b.developmentMode = true;
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0);
    // Only the second console line differs from START in development mode, so the test checks that
    // line alone.
    EXPECT_EQ(lines(result.out)[1],
              "qor-startup: Disabling chip watchdog because device is in development mode (found /etc/init.d/telnetd).");
    EXPECT_EQ(sent(result)[0], (std::vector<int>{0x23, 0x41, 0}));
}

TEST_F(StartupTest, AStickWithAnAuthorizerIsProcessedAndTheUpdateSkipped)
{
    Folder stick;
    // SCRIPT_OK writes to both streams, as the expected auth_usb.log below shows.
    stick.write("authorizer.sh", SCRIPT_OK, 0755);
    Folder package;
    package.write("authorizer.sh", "#!/bin/sh\nexit 0\n", 0755);
    Boot b;
    b.stick = &stick;
    b.package = package.pack("update.tar.gz", "authorizer.sh");
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected = START;
    expected.insert(expected.end(), {"\tFound 1", std::string("Processing USB device on ") + STICK_DEVICE,
                                     "Found /mnt/cf/authorizer.sh", "waiting for removal",
                                     "QOR startup task is complete."});
    EXPECT_EQ(lines(result.out), expected);
    EXPECT_EQ(keypad1(result), (std::vector<std::string>{"USB SCAN", "READ USB", "REMOVE USB", "STARTING"}));
    EXPECT_TRUE(result.wasCollected("/var/authorizer-ran"));
    EXPECT_EQ(result.collected("/var/auth_usb.log"), "authorizing\noops\n") << "both streams, in order";
    // A still-collected PACKAGE means the boot never consumed the update.
    EXPECT_TRUE(result.wasCollected(PACKAGE)) << "the update is skipped";
    // The archive's members are compared in order, with the script's log as the last entry.
    EXPECT_EQ(stick.members("H0ABC017Flogs.tar.gz"),
              (std::vector<std::string>{"var/err1.log", "var/err2.log", "var/err.log", "var/client.log",
                                        "var/auth_usb.log"}));
    ASSERT_EQ(result.calls("mount").size(), 1u);
    EXPECT_EQ(argsOf(result.calls("mount")[0]),
              (std::vector<std::string>{"-t", "vfat", STICK_DEVICE, "/mnt/cf"}));
    ASSERT_EQ(result.calls("umount").size(), 1u);
    EXPECT_EQ(argsOf(result.calls("umount")[0]), std::vector<std::string>{"/mnt/cf"});
    // When the archive succeeds the script log travels inside it; the failing-authorizer case
    // below finds it as a plain file on the stick instead.
    EXPECT_FALSE(stick.has("auth_usb.log"));
}

TEST_F(StartupTest, AFailingAuthorizerIsReportedAndTheUpdateStillRuns)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\necho refusing\nexit 5\n", 0755);
    Folder package;
    package.write("authorizer.sh", "#!/bin/sh\necho installing\nexit 0\n", 0755);
    Boot b;
    b.stick = &stick;
    b.package = package.pack("update.tar.gz", "authorizer.sh");
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0) << "a reported stick error does not change the exit status";
    // The group captures the source line the exception was thrown from. Example: "thrown from
    // hub.cpp:212)" makes match[1] "212", and the keypad must then show "ERR 10 212 5": code,
    // throw line, detail.
    const std::regex report("ERROR: 14OrvelException: #10, detail #5 \\(thrown from [^:]+:([0-9]+)\\)\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.err, match, report)) << result.err;
    const std::vector<std::string> texts = keypad1(result);
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[2], "ERR 10 " + match[1].str() + " 5");
    // After the stick error the update still runs: keypad entries 3 and 4 belong to it.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.begin() + 5),
              (std::vector<std::string>{"UPDATING", "UPDATED!"}));
    EXPECT_EQ(stick.read("auth_usb.log"), "refusing\n") << "the script's log is saved on the stick";
    EXPECT_FALSE(stick.has("H0ABC017Flogs.tar.gz"));
    // The update ran, so the package is no longer on the hub.
    EXPECT_FALSE(result.wasCollected(PACKAGE));
    EXPECT_EQ(result.collected("/tmp/update-log.txt"), "installing\n");
    EXPECT_EQ(result.calls("umount").size(), 1u);
}

TEST_F(StartupTest, AnErrorPausesFifteenSecondsBeforeTheRemovalWait)
{
    Folder stick;
    stick.write("authorizer.sh", "#!/bin/sh\nexit 1\n", 0755);
    Boot b;
    b.stick = &stick;
    const HubResult result = boot(b);
    // Simulated seconds from the error's keypad text to the first REMOVE USB.
    double errorShown = -1, removeShown = -1;
    // Only the first ERR 10 and the first REMOVE USB count; the < 0 guards keep later showings
    // from moving either time.
    for (const auto& line : result.simRecord) {
        if (line.value("what", "") != "keypad" || line.value("keypad", 0) != 1)
            continue;
        const std::string text = line.value("text", "");
        if (text.rfind("ERR 10", 0) == 0 && errorShown < 0)
            errorShown = line.value("t_ms", 0.0);
        if (text == "REMOVE USB" && removeShown < 0)
            removeShown = line.value("t_ms", 0.0);
    }
    ASSERT_GE(errorShown, 0);
    ASSERT_GE(removeShown, 0);
    // Example: texts 1500 ms apart give 1500 / 1000 * 10 = 15, which passes; 14.5 leaves half a
    // unit of slack below 15.
    EXPECT_GE((removeShown - errorShown) / 1000 * 10, 14.5);
}

TEST_F(StartupTest, AnArchivedAuthorizerIsUnpackedRunAndCleanedUp)
{
    Folder pack;
    // The cat fallback lets the script find its companion whether or not it runs from the folder
    // it was unpacked into.
    pack.write("authorizer.sh", "#!/bin/sh\ncat companion.txt 2>/dev/null || cat /mnt/app/tmp/companion.txt\nexit 0\n", 0755);
    pack.write("companion.txt", "beside the script\n");
    Folder stick;
    shell("cp '" + pack.pack("authorizer.tar.gz", "authorizer.sh companion.txt") + "' '" + stick.path + "/'");
    Boot b;
    b.stick = &stick;
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "Found /mnt/cf/authorizer.tar.gz\n"));
    EXPECT_EQ(keypad1(result), (std::vector<std::string>{"USB SCAN", "READ USB", "REMOVE USB", "STARTING"}));
    EXPECT_EQ(result.collected("/var/auth_usb.log"), "beside the script\n");
    EXPECT_TRUE(stick.has("H0ABC017Flogs.tar.gz"));
    // rfind with position 0 tests for the prefix, so any collected file still under /mnt/app/tmp/
    // fails the test.
    for (const auto& [path, content] : result.files)
        EXPECT_NE(path.rfind("/mnt/app/tmp/", 0), 0u) << "left in the temporary folder: " << path;
}

TEST_F(StartupTest, APlainAuthorizerWinsOverTheArchive)
{
    Folder pack;
    pack.write("authorizer.sh", "#!/bin/sh\necho from the archive\n", 0755);
    Folder stick;
    shell("cp '" + pack.pack("authorizer.tar.gz", "authorizer.sh") + "' '" + stick.path + "/'");
    // The plain script is written after the archive is copied, so both sit on the stick together.
    stick.write("authorizer.sh", "#!/bin/sh\necho plain\n", 0755);
    Boot b;
    b.stick = &stick;
    const HubResult result = boot(b);
    EXPECT_EQ(result.collected("/var/auth_usb.log"), "plain\n");
    EXPECT_TRUE(contains(result.out, "Found /mnt/cf/authorizer.sh\n"));
    // The archive is never mentioned, not even as found, once the plain script is chosen.
    EXPECT_FALSE(contains(result.out, "authorizer.tar.gz"));
}

TEST_F(StartupTest, AStickWithoutAScriptStillGetsTheLogsAndTheUpdateRuns)
{
    Folder stick;
    Folder package;
    package.write("authorizer.sh", "#!/bin/sh\nexit 0\n", 0755);
    Boot b;
    b.stick = &stick;
    // The two scriptless tests both set oldScriptLog; each expects a five-member log archive.
    b.oldScriptLog = true;
    b.package = package.pack("update.tar.gz", "authorizer.sh");
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "No script found\n"));
    EXPECT_EQ(keypad1(result),
              (std::vector<std::string>{"USB SCAN", "READ USB", "NO FILE", "UPDATING", "UPDATED!", "REMOVE USB",
                                        "STARTING"}));
    // No script ran, yet the archive still holds five members.
    EXPECT_EQ(stick.members("H0ABC017Flogs.tar.gz").size(), 5u);
    EXPECT_FALSE(result.wasCollected(PACKAGE));
}

TEST_F(StartupTest, AMissingHubLogFailsTheArchiveWithCode15)
{
    Folder stick;
    stick.write("authorizer.sh", SCRIPT_OK, 0755);
    Boot b;
    b.stick = &stick;
    // Without the hub's logs the archive step fails with code 15 while the exit status stays 0.
    b.hubLogs = false;
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(std::regex_search(result.err, std::regex("ERROR: 14OrvelException: #15, detail #[1-9][0-9]* \\(thrown")))
        << result.err;
    // Because the archive failed, the script log is left as a plain file on the stick.
    EXPECT_EQ(stick.read("auth_usb.log"), "authorizing\noops\n");
    const std::vector<std::string> texts = keypad1(result);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[2].substr(0, 7), "ERR 15 ");
}

TEST_F(StartupTest, WithoutAnIdentifierTheArchiveIsNamedWithUnderscores)
{
    // Both simulator setups leave no usable identifier: one makes the controller stop replying,
    // the other reports an identity one unit long.
    const Json noIdentifier[] = {
        {{"faults", {{"no_reply", true}, {"only_sub", 0x80}}}},
        {{"identity_length", 1}},  // too short for an identifier
    };
    for (const Json& sim : noIdentifier) {
        SCOPED_TRACE(sim.dump());
        Folder stick;
        stick.write("authorizer.sh", SCRIPT_OK, 0755);
        Boot b;
        b.stick = &stick;
        b.sim = sim;
        const HubResult result = boot(b);
        EXPECT_EQ(result.status, 0) << result.err;
        // Eight underscores stand where the eight characters 0ABC017F appear in the default name.
        EXPECT_TRUE(stick.has("H________logs.tar.gz"));
    }
}

// Init can start the task without a console and with SIGCHLD ignored: the
// tools' statuses must still be waited for, and the installer's two streams
// must still land in their own files.
TEST_F(StartupTest, ABootWithoutConsoleAndWithSigchldIgnoredStillMountsArchivesAndInstalls)
{
    Folder stick;
    Folder package;
    package.write("authorizer.sh", "#!/bin/sh\necho installing\necho warning >&2\nexit 0\n", 0755);
    Boot b;
    b.stick = &stick;
    b.oldScriptLog = true;
    b.package = package.pack("update.tar.gz", "authorizer.sh");
    // Together with oldScriptLog and an empty stick, this runs both the archive and the installer
    // on a boot with no console.
    b.withoutConsole = true;
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(keypad1(result),
              (std::vector<std::string>{"USB SCAN", "READ USB", "NO FILE", "UPDATING", "UPDATED!", "REMOVE USB",
                                        "STARTING"}));
    ASSERT_EQ(result.calls("umount").size(), 1u);
    // A status of 0 shows the unmount's exit status was collected, not lost to the ignored
    // SIGCHLD.
    EXPECT_EQ(result.calls("umount")[0]["status"], 0);
    EXPECT_EQ(stick.members("H0ABC017Flogs.tar.gz").size(), 5u);
    EXPECT_FALSE(result.wasCollected(PACKAGE));
    EXPECT_EQ(result.collected("/tmp/update-log.txt"), "installing\n");
    // stdout and stderr of the installer end up in separate files.
    EXPECT_EQ(result.collected("/tmp/update-err.txt"), "warning\n");
}

TEST_F(StartupTest, TwoPartitionsAreCountedAndOnlyTheFirstIsProcessed)
{
    Folder first, second;
    first.write("authorizer.sh", SCRIPT_OK, 0755);
    second.write("authorizer.sh", SCRIPT_OK, 0755);
    Boot b;
    b.stick = &first;
    // One extra partition is mapped to the second folder, the other to none; the output must still
    // report Found 2.
    b.options = {"--usb", "host1/bus0/target0/lun0/part1=" + second.path, "--usb", "host1/bus0/target0/lun0/part2"};
    const HubResult result = boot(b);
    EXPECT_TRUE(contains(result.out, "\tFound 2\n")) << result.out;
    // The regex would match two Processing lines, one after the other, so it must find nothing.
    EXPECT_EQ(std::regex_search(result.out, std::regex("Processing USB device on .*\n.*Processing")), false);
    // The two bools add up to 1, so exactly one folder received a log archive.
    EXPECT_EQ(first.has("H0ABC017Flogs.tar.gz") + second.has("H0ABC017Flogs.tar.gz"), 1);
}

TEST_F(StartupTest, AStickInsertedDuringThePauseIsFound)
{
    Folder stick;
    stick.write("authorizer.sh", SCRIPT_OK, 0755);
    Boot b;
    b.speedUp = "";
    b.options = {"--keep", stick.path};
    // After the first walk (USB SCAN is on both keypads), within the 2 s pause.
    b.setup = "(while ! grep -q '\"keypad\":2,.*\"text_hex\":\"" + hexOf("USB SCAN") +
              "\"' \"$QOR_SANDBOX/sim-record.jsonl\" 2>/dev/null; do sleep 0.05; done; sleep 0.7;"
              " mkdir -p /dev/scsi/host0/bus0/target0/lun0; touch " + STICK_DEVICE + ";"
              " printf '%s\\t%s\\n' " + STICK_DEVICE + " '" + stick.path + "' >>\"$QOR_SANDBOX/usb-map\") &\n";
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "\tFound 1\n")) << result.out;
    EXPECT_TRUE(stick.has("H0ABC017Flogs.tar.gz"));
}

TEST_F(StartupTest, AStickLeftInIsAskedForEveryFifteenPasses)
{
    Folder stick;
    stick.write("authorizer.sh", SCRIPT_OK, 0755);
    Boot b;
    b.stick = &stick;
    // The boot is left with the stick in for three REMOVE USB showings, so exactly three are
    // expected.
    b.removeAfterShowings = 3;
    const HubResult result = boot(b);
    EXPECT_EQ(result.status, 0);
    std::vector<double> shown;
    for (const auto& line : result.simRecord)
        if (line.value("what", "") == "keypad" && line.value("keypad", 0) == 1 && line.value("text", "") == "REMOVE USB")
            shown.push_back(line.value("t_ms", 0.0));
    ASSERT_EQ(shown.size(), 3u);
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_GE((shown[i] - shown[i - 1]) / 1000 * 10, 14.5) << "at least 15 passes of 1 s";
    // The last keypad text shows the task still ends with STARTING once the stick is finally
    // removed.
    EXPECT_EQ(keypad1(result).back(), "STARTING");
}

// One update package scenario and its expected outcome.
struct UpdateCase {
    const char* name;
    std::map<std::string, std::string> members;  // name -> installer script
    // When set, the package is a text file that is not gzip data instead of a packed archive.
    bool corrupt;
    int status;
    // Matched after "ERROR: 14OrvelException: " in stderr.
    std::string error;  // start of the console report, or empty
    // Whether PACKAGE is still collected after the boot.
    bool packageKept;
};

TEST_F(StartupTest, TheUpdateInstallerDecidesTheOutcome)
{
    // A failed update exits with 1, unlike stick errors; the installer's exit code becomes the
    // detail (exit 2 gives detail #2), and only the corrupt package stays on the hub.
    const UpdateCase cases[] = {
        {"installer exits 0", {{"authorizer.sh", "#!/bin/sh\necho done\nexit 0\n"}}, false, 0, "", false},
        {"installer exits 2", {{"authorizer.sh", "#!/bin/sh\nexit 2\n"}}, false, 1, "#10, detail #2 ", false},
        {"no installer", {{"readme.txt", "nothing to run\n"}}, false, 1, "#13, detail #", false},
        {"corrupt package", {}, true, 1, "#13, detail #", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder package;
        std::string names;
        // names is a space-separated member list for pack, with a trailing space.
        for (const auto& [name, content] : c.members) {
            package.write(name, content, 0755);
            names += name + " ";
        }
        if (c.corrupt)
            package.write("update.tar.gz", "this is no gzip data\n");
        Boot b;
        // The corrupt file is used as is, since packing would make a valid archive.
        b.package = c.corrupt ? package.path + "/update.tar.gz" : package.pack("update.tar.gz", names);
        const HubResult result = boot(b);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.wasCollected(PACKAGE), c.packageKept);
        const std::vector<std::string> texts = keypad1(result);
        if (c.error.empty()) {
            EXPECT_TRUE(contains(result.out, "waiting for removal"));
            // No stick, so NO USB comes before the update's two texts.
            EXPECT_EQ(texts, (std::vector<std::string>{"USB SCAN", "NO USB", "UPDATING", "UPDATED!"}));
            EXPECT_EQ(result.collected("/tmp/update-log.txt"), "done\n");
        } else {
            EXPECT_TRUE(contains(result.err, "ERROR: 14OrvelException: " + c.error)) << result.err;
            // A failed update skips the removal wait, so nothing follows ERR on the keypad.
            EXPECT_FALSE(contains(result.out, "waiting for removal")) << "no removal wait after a failed update";
            ASSERT_GE(texts.size(), 4u);
            EXPECT_EQ(texts[2], "UPDATING");
            EXPECT_EQ(texts[3].substr(0, 4), "ERR ");
        }
    }
}

TEST_F(StartupTest, AFailedMountOfAnyStatusLeavesTheHubsFoldersAlone)
{
    // Several nonzero mount statuses are tried, 1, 32 and 255, and each must be treated as a
    // failure.
    for (int status : {1, 32, 255}) {
        SCOPED_TRACE(status);
        Folder stick;
        stick.write("authorizer.sh", SCRIPT_OK, 0755);
        Boot b;
        b.stick = &stick;
        b.options = {"--fail", "mount=" + std::to_string(status)};
        // Something that would run if the hub's own /mnt/cf were taken for the stick.
        b.setup = "printf '#!/bin/sh\\ntouch /var/authorizer-ran\\n' >/mnt/cf/authorizer.sh; chmod 755 /mnt/cf/authorizer.sh\n";
        const HubResult result = boot(b);
        EXPECT_EQ(result.status, 0) << result.err;
        // The script planted in the hub's /mnt/cf never ran.
        EXPECT_FALSE(result.wasCollected("/var/authorizer-ran"));
        for (const auto& [path, content] : result.files)
            EXPECT_EQ(path.find("logs.tar.gz"), std::string::npos) << path;
        EXPECT_EQ(keypad1(result)[1], "READ USB");
        // A mount that failed is never unmounted.
        EXPECT_TRUE(result.calls("umount").empty());
    }
}

}  // namespace
