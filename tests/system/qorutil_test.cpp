#include "SystemTest.h"

namespace {

// The exact stderr of every wrong usage, together with status 2 and no frame sent.
const char* const USAGE =
    "Version 1.2; Usage:\n"
    "\tPrint this QOR's ID:           qorutil\n"
    "\tPrint message to the keyports: qorutil -p \"HELLO WORLD\"\n"
    "\tReboot the QOR:                qorutil --reboot\n"
    "\tReset the chip clock:          qorutil --reset-chip-clock\n"
    "\tPrint MAC Addr & Kernel CRC:   qorutil --redboot-info\n"
    "\tSet system clock from the chip qorutil --sync-sys-clock\n"
    "\tSet chip watchdog seconds (0 to disable):  qorutil --watchdog 90\n"
    "\tDelayed reboot (ARM only) (0 to disable):  qorutil --delayed-reboot 60\n"
    "\tRecord hub event:              qorutil --log-hub-event 1234 \"hello world\"\n"
    "\tGet chip firmware version:     qorutil --fwver\n";

using Frames = std::vector<std::vector<int>>;

class QorutilTest : public SystemTest {
protected:
    // A plain run: no speed-up and the default time limit, with optional simulator settings and
    // sandbox options.
    HubResult qorutil(std::vector<std::string> args, Json simConfig = Json::object(),
                      std::vector<std::string> sandboxOptions = {})
    {
        HubRun run;
        run.command = {"qorutil"};
        run.command.insert(run.command.end(), args.begin(), args.end());
        run.simConfig = std::move(simConfig);
        run.sandboxOptions = std::move(sandboxOptions);
        return runInHub(run);
    }
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    nlohmann::json sim;
    int status;
    std::string out;
    std::string err;
    Frames frames;
};

// What a successful -p run sends. With a dead controller only the first frame goes out, three
// times, and the text frames never do.
const Frames STATUS_AND_TWO_TEXTS = {{0x22, 3, 0}, {0x50, 0x23, 1}, {0x50, 0x23, 2}};
// Three copies of one frame, the count these cases expect when the controller never answers it.
const Frames NO_REPLY(const std::vector<int>& frame)
{
    return Frames(3, frame);
}

TEST_F(QorutilTest, EachOptionRunsItsOperation)
{
    // With a dead controller, keypad text, clock reset and boot info still exit 0 with a message;
    // every other option exits 1.
    const Json dead = deadController();
    // Numbers are read as atoi reads them: "90s" gives 90 and "abc" gives 0. A delay of 0 or less,
    // even -5, sends only {0x22, 0x80, 0} and prints no flush message, and 40000 goes out as 0. A
    // watchdog of 0 or a non-number uses sub 0x41 instead of 0x40.
    const Case cases[] = {
        {"device ID", {}, {}, 0, "H0ABC017F\n", "", {{0x22, 0x80, 0}, {0x22, 0, 0}}},
        {"device ID, dead controller", {}, dead, 1, "", "", NO_REPLY({0x22, 0x80, 0})},
        {"keypad text", {"-p", "HELLO WORLD"}, {}, 0, "Sending keypad message: \"HELLO WORLD\"\n", "",
         STATUS_AND_TWO_TEXTS},
        {"keypad text, dead controller", {"-p", "HI"}, dead, 0, "Sending keypad message: \"HI\"\n", "",
         NO_REPLY({0x22, 3, 0})},
        {"delayed reboot", {"--delayed-reboot", "60"}, {}, 0, "Flushing file-system buffers...\n", "",
         {{0x23, 0x42, 60}}},
        {"delayed reboot beyond the limit", {"--delayed-reboot", "40000"}, {}, 0,
         "Flushing file-system buffers...\n", "", {{0x23, 0x42, 0}}},
        {"delayed reboot leading digits", {"--delayed-reboot", "90s"}, {}, 0, "Flushing file-system buffers...\n",
         "", {{0x23, 0x42, 90}}},
        {"cancel delayed reboot", {"--delayed-reboot", "0"}, {}, 0, "", "", {{0x22, 0x80, 0}}},
        {"cancel with a non-number", {"--delayed-reboot", "abc"}, {}, 0, "", "", {{0x22, 0x80, 0}}},
        {"delayed reboot, dead controller", {"--delayed-reboot", "-5"}, dead, 1, "",
         "FSKP: triggerDeviceReboot failed!\n", NO_REPLY({0x22, 0x80, 0})},
        {"clock reset", {"--reset-chip-clock"}, {}, 0, "", "", {{0x23, 0x20, 0}}},
        {"clock reset, extra argument", {"--reset-chip-clock", "now"}, {}, 0, "", "", {{0x23, 0x20, 0}}},
        {"clock reset, dead controller", {"--reset-chip-clock"}, dead, 0, "", "FSKP: resetChipRTC failed!\n",
         NO_REPLY({0x23, 0x20, 0})},
        {"boot info, dead controller", {"--redboot-info"}, dead, 0, "", "FSKP: printRedBootInfo failed!\n",
         Frames(15, {0x22, 0x80, 0})},
        {"watchdog", {"--watchdog", "90"}, {}, 0, "", "", {{0x23, 0x40, 90}}},
        {"watchdog 0 disarms", {"--watchdog", "0"}, {}, 0, "", "", {{0x23, 0x41, 0}}},
        {"watchdog non-number disarms", {"--watchdog", "abc"}, {}, 0, "", "", {{0x23, 0x41, 0}}},
        {"watchdog, dead controller", {"--watchdog", "90"}, dead, 1, "", "FSKP: setChipWatchDog failed!\n",
         NO_REPLY({0x23, 0x40, 90})},
        {"firmware version", {"--fwver"}, {{"firmware", 7}}, 0, "7\n", "", {{0x22, 0, 0}}},
        {"firmware version 0", {"--fwver", "x"}, {{"firmware", 0}}, 0, "0\n", "", {{0x22, 0, 0}}},
        {"firmware version, dead controller", {"--fwver"}, dead, 1, "", "Failed to read firmware version!\n",
         NO_REPLY({0x22, 0, 0})},
        {"sync clock, dead controller", {"--sync-sys-clock"}, dead, 1, "", "FSKP: failed to read chip RTC\n",
         NO_REPLY({0x22, 4, 0})},
    };
    // Every case compares all four results, so an unexpected message on either stream fails it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HubResult result = qorutil(c.args, c.sim);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(sent(result), c.frames);
    }
}

TEST_F(QorutilTest, WrongUsageShowsTheUsageTextAndSendsNothing)
{
    // Wrong argument counts, options in the wrong case and an empty argument all count as wrong
    // usage.
    const std::vector<std::vector<std::string>> wrong = {
        {"--help"},
        {"-p"},
        {"-p", "ONE", "TWO"},
        {"--delayed-reboot"},
        {"--watchdog"},
        {"--watchdog", "1", "2"},
        {"--sync-sys-clock", "now"},
        {"--log-hub-event", "1"},
        {"--log-hub-event", "1", "a", "b"},
        {"-P", "HI"},
        {"--REBOOT"},
        {""},
    };
    for (const auto& args : wrong) {
        // The label gives the first argument and how many there are, because several cases share a
        // first argument.
        SCOPED_TRACE(args[0] + " with " + std::to_string(args.size()) + " arguments");
        const HubResult result = qorutil(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, USAGE);
        EXPECT_TRUE(result.frames().empty());
    }
}

TEST_F(QorutilTest, KeypadTextsTravelAsRawBytesWithoutAShell)
{
    // One text longer than 16 bytes, quotes, a newline, bytes outside ASCII, and shell syntax that
    // would create /tmp/injected if a shell read it.
    const std::vector<std::string> texts = {"ABCDEFGHIJKLMNOPQRST", "say \"hi\"", "two\nlines", "\xC3\xA9t\xE9",
                                            "$(touch /tmp/injected); `id` | & ; *"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        HubRun run;
        run.command = {"qorutil", "-p", text};
        run.sandboxOptions = {"--collect", "/tmp/injected"};
        const HubResult result = runInHub(run);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Sending keypad message: \"" + text + "\"\n");
        // Only the first 16 bytes are shown: "ABCDEFGHIJKLMNOPQRST" appears as "ABCDEFGHIJKLMNOP"
        // on keypads 1 and 2.
        const std::string shown = text.substr(0, 16);
        EXPECT_EQ(result.keypadTexts(), (Texts{{1, shown}, {2, shown}}));
        EXPECT_FALSE(result.wasCollected("/tmp/injected"));
        EXPECT_TRUE(result.standins.empty());
    }
}

// A reply too short for the bytes read from it is a failed reading, never an
// identifier or a version made of bytes the controller did not send.
TEST_F(QorutilTest, RepliesTooShortForTheIdOrTheVersionAreFailedReadings)
{
    struct ShortReply {
        std::vector<std::string> args;
        Json sim;
        int status;
        std::string out;
        std::string err;
    };
    // The pairs fix the thresholds. An identity reply of 6 bytes fails the ID and 7 prints it. A
    // boot info reply needs 8. The firmware version needs only 2 bytes of the identity reply.
    const ShortReply cases[] = {
        {{}, {{"identity_length", 1}}, 1, "", ""},
        {{}, {{"identity_length", 6}}, 1, "", ""},
        {{}, {{"identity_length", 7}}, 0, "H0ABC017F\n", ""},
        {{}, {{"bootinfo_length", 7}}, 1, "", ""},
        {{}, {{"bootinfo_length", 8}}, 0, "H0ABC017F\n", ""},
        {{"--fwver"}, {{"identity_length", 1}}, 1, "", "Failed to read firmware version!\n"},
        {{"--fwver"}, {{"identity_length", 2}}, 0, "7\n", ""},
    };
    for (const ShortReply& c : cases) {
        SCOPED_TRACE(c.sim.dump() + (c.args.empty() ? "" : " " + c.args[0]));
        const HubResult result = qorutil(c.args, c.sim);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// Numbers past the 32-bit range count as its ends, on the PC as on the hub.
TEST_F(QorutilTest, NumbersBeyondTheIntRangeAreSaturated)
{
    struct BigNumber {
        std::vector<std::string> args;
        std::vector<int> frame;  // code, sub, param1 of the last frame
    };
    // Values are clamped to the int limits first. 4294967296 becomes the largest int, which like
    // 40000 goes out as 0, and -4294967296 stays negative and cancels. A watchdog past the limit
    // is sent as 0xFFFF, and a negative one disarms.
    const BigNumber cases[] = {
        {{"--delayed-reboot", "4294967296"}, {0x23, 0x42, 0}},     // the largest delay: at once
        {{"--delayed-reboot", "-4294967296"}, {0x22, 0x80, 0}},    // negative: a cancel
        {{"--delayed-reboot", "  +90s"}, {0x23, 0x42, 90}},         // read as atoi reads
        {{"--watchdog", "99999999999999999999999"}, {0x23, 0x40, 0xFFFF}},
        {{"--watchdog", "-2147483649"}, {0x23, 0x41, 0}},
    };
    for (const BigNumber& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const HubResult result = qorutil(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        ASSERT_FALSE(sent(result).empty());
        EXPECT_EQ(sent(result).back(), c.frame);
    }
    // The event number is clamped too and then kept as one byte: the largest int ends in 0xFF, so
    // the entry shows #255 and byte 12 holds 255.
    const HubResult event = qorutil({"--log-hub-event", "4294967296", ""}, Json::object(),
                                    {"--collect", "/mnt/app/client/hub_events.bin"});
    EXPECT_EQ(event.out, "qorutil: Wrote hub-event #255 \"\"\n");
    EXPECT_EQ(static_cast<unsigned char>(event.collected("/mnt/app/client/hub_events.bin").at(12)), 255);
}

TEST_F(QorutilTest, BootInfoIsPrinted)
{
    // The configured MAC comes back in bytes 2 to 7 of the 16-byte reply; bytes 8 to 11 print as
    // RB CRC and bytes 12 to 15 as Kernel CRC.
    const HubResult result = qorutil({"--redboot-info"}, {{"mac", "00:11:22:0a:bc:01"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "MAC: 00 11 22 0a bc 01 \n"
              "RB CRC: de ad be ef \n"
              "Kernel CRC: 01 02 03 04 \n"
              "Raw response (16 bytes)\n"
              "00 00 00 11 22 0a bc 01 de ad be ef 01 02 03 04 \n");
}

TEST_F(QorutilTest, DelayedRebootSyncsFirstAndCancelDoesNot)
{
    const HubResult later = qorutil({"--delayed-reboot", "60"});
    ASSERT_EQ(later.calls("sync").size(), 1u);
    EXPECT_EQ(later.standins.size(), 1u);
    const HubResult cancel = qorutil({"--delayed-reboot", "0"});
    EXPECT_TRUE(cancel.standins.empty());
}

TEST_F(QorutilTest, SyncSetsTheSystemClockThroughDate)
{
    const HubResult result = qorutil({"--sync-sys-clock"});
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.calls("date").size(), 1u);
    EXPECT_EQ(argsOf(result.calls("date")[0]), std::vector<std::string>{"030713052024"});

    const HubResult failing = qorutil({"--sync-sys-clock"}, Json::object(), {"--fail", "date=1"});
    EXPECT_EQ(failing.status, 1);
    // The message shows the raw wait status, so exit code 1 appears as 256, that is 1 shifted left
    // by 8.
    EXPECT_EQ(failing.err, "FSKP: date command exited with 256\n");
}

// Started by init without a console and with SIGCHLD ignored, the shell
// commands' statuses are still waited for.
TEST_F(QorutilTest, ClockSyncWithoutConsoleAndWithSigchldIgnoredStillSeesDateSucceed)
{
    HubRun run;
    run.command = {"qorutil", "--sync-sys-clock"};
    run.withoutConsole = true;
    const HubResult result = runInHub(run);
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.calls("date").size(), 1u);
    EXPECT_EQ(argsOf(result.calls("date")[0]), std::vector<std::string>{"030713052024"});
}

TEST_F(QorutilTest, HubEventsGoToTheJournal)
{
    const HubResult result =
        qorutil({"--log-hub-event", "1234", "hello world"}, Json::object(), {"--collect", "/mnt/app/client/hub_events.bin"});
    EXPECT_EQ(result.status, 0);
    // One byte holds the number: 1234 mod 256 is 210.
    EXPECT_EQ(result.out, "qorutil: Wrote hub-event #210 \"hello world\"\n");
    const std::string journal = result.collected("/mnt/app/client/hub_events.bin");
    // 26 bytes: a 15-byte header starting with "@QOR", with the number at offset 12, then the 11
    // bytes of "hello world".
    ASSERT_EQ(journal.size(), 26u);
    EXPECT_EQ(journal.substr(0, 4), "@QOR");
    EXPECT_EQ(static_cast<unsigned char>(journal[12]), 210);
    EXPECT_EQ(journal.substr(15), "hello world");

    const HubResult dead = qorutil({"--log-hub-event", "-1", ""}, deadController(),
                                   {"--collect", "/mnt/app/client/hub_events.bin"});
    EXPECT_EQ(dead.status, 1);
    EXPECT_EQ(dead.out, "qorutil: Wrote hub-event #255 \"\"\n");
    // With no controller reply the entry is still written, with bytes 8 to 11 zero, and the status
    // is 1.
    EXPECT_EQ(dead.collected("/mnt/app/client/hub_events.bin").substr(8, 4), std::string(4, '\0'));
}

TEST_F(QorutilTest, RebootStopsTheClientArmsTheWatchdogAndRetriesForever)
{
    HubRun run;
    run.command = {"qorutil", "--reboot", "ignored", "arguments"};
    run.speedUp = "x10";
    // With no processing delay or wire timing, the speed-up alone sets how fast the retries come.
    run.simConfig = {{"processing_ms", 0}, {"wire_time", false}};
    // Ends the run once the third immediate reboot request has arrived.
    run.setup = "(while [ \"$(grep -c '\"delay\":0' \"$QOR_SANDBOX/sim-record.jsonl\")\" -lt 3 ]; do sleep 0.1; done;"
                " pkill -KILL -f 'qorutil --reboot') &";
    run.limitSeconds = 60;
    const HubResult result = runInHub(run);
    // 137 is 128 plus SIGKILL's 9, the status after the setup's pkill.
    EXPECT_EQ(result.status, 137) << "the reboot sequence never ends by itself";
    const std::string start =
        "Killing \"client\" instances...\n"
        "Flushing file-system buffers...\n"
        "Rebooting (attempt 1)...\n"
        "Rebooting (attempt 2)...\n";
    EXPECT_EQ(result.out.substr(0, start.size()), start);
    std::vector<std::string> tools;
    for (const auto& call : result.standins) {
        std::string line = call["tool"].get<std::string>();
        for (const auto& arg : argsOf(call))
            line += " " + arg;
        tools.push_back(line);
    }
    // The client is stopped and buffers are flushed only once; the retries repeat no tool.
    EXPECT_EQ(tools, (std::vector<std::string>{"orvelusb stop", "killall jamvm", "sync"}));
    const Frames frames = sent(result);
    ASSERT_GE(frames.size(), 4u);
    // The first frame uses the --watchdog code and sub with 300. Every later frame is {0x23, 0x42,
    // 0}, the frame a delay beyond the limit sends.
    EXPECT_EQ(frames[0], (std::vector<int>{0x23, 0x40, 300}));
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], (std::vector<int>{0x23, 0x42, 0}));
}

}  // namespace
