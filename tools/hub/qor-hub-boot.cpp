// The part of `qor-hub boot` that runs inside the hub sandbox: starts the boot
// on a console of its own, prints the live timeline from the console, the
// simulator's record and the stand-ins' record, pulls the stick when the
// keypads ask for it, and ends with the verdict and what changed.
// On the virtual hub (qor-hub boot --system) the command is the board itself:
// its console, a command that pulls the sticks, the init script's exit status
// read from the console, and the hub's files unpacked under a folder.
// Also, outside the sandbox, writes the simulator's configuration for a boot.
#include "BootWatch.h"
#include "LineTail.h"
#include "PtyChild.h"
#include "TreeSnapshot.h"
#include "Verdict.h"

#include <nlohmann/json.hpp>

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Settings for a boot, filled from the command line by main. An empty standIns makes mounts come
// from the console, and a non-empty statusLine makes the exit status come from the console.
struct Options {
    std::string simRecord, standIns;
    // How much faster the program's clock runs than real time; it also shortens the wait before
    // the sticks are pulled.
    double speedUp = 1;
    // Seconds of real time after which the command is killed and the boot counts as timed out.
    double timeLimit = 300;
    std::vector<std::string> stickFolders;
    std::map<std::string, std::string> stickNames;  // folder: how to name it, when not by its path
    std::vector<std::string> watched;
    bool packageGiven = false;
    std::vector<std::string> command;
    std::string hubRoot;       // where the hub's files are seen ("" for /)
    std::string pullCommand;   // pulls the sticks, instead of removing /dev/scsi
    std::string statusLine;    // a console line whose first group is the exit status
};

double now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The simulator's configuration for a boot: the user's, with the controller
// answering at once when the program's clock runs faster than real time.
int writeSimConfig(const std::string& in, double speedUp, bool clockRunning)
{
    nlohmann::json config = nlohmann::json::object();
    if (!in.empty()) {
        // Parsing with exceptions off returns a discarded value on bad JSON, which is_object
        // rejects, so a malformed file exits with 2 instead of throwing.
        config = nlohmann::json::parse(readAll(in), nullptr, false);
        if (!config.is_object()) {
            std::cerr << "qor-hub: " << in << " is not a JSON object (see docs/simulator.md)\n";
            return 2;
        }
    }
    // Only keys the user left out are filled in, so the user's own processing_ms or wire_time
    // wins.
    if (speedUp != 1) {
        if (!config.contains("processing_ms"))
            config["processing_ms"] = 0;
        if (!config.contains("wire_time"))
            config["wire_time"] = false;
    }
    // A user's clock_bcd suppresses the running clock; otherwise clock.running is set, creating
    // the clock object if needed.
    if (clockRunning && !config.contains("clock_bcd"))
        config["clock"]["running"] = true;
    std::cout << config.dump(2) << "\n";
    return 0;
}

void pullSticks(const std::string& command)
{
    // A given command replaces the default; a nonzero status is reported but does not stop the
    // boot.
    if (!command.empty()) {
        if (std::system(command.c_str()) != 0)
            std::cerr << "qor-hub: the sticks could not be pulled: " << command << "\n";
        return;
    }
    std::error_code ignored;
    // Without a command, pulling means deleting everything under /dev/scsi; errors are ignored,
    // and a missing folder does nothing.
    for (const auto& entry : fs::directory_iterator("/dev/scsi", ignored))
        fs::remove_all(entry.path(), ignored);
}

void printChanges(const std::vector<TreeSnapshot::Change>& changes, const char* none,
                  const std::map<std::string, std::string>& names = {})
{
    if (changes.empty())
        printf("  %s\n", none);
    for (const auto& change : changes) {
        std::string path = change.path;
        // Replaces a folder prefix with its chosen name: /tmp/s1/logs.tar.gz with the name stick
        // becomes stick/logs.tar.gz. The added slash keeps /tmp/s10 from matching /tmp/s1.
        for (const auto& [folder, name] : names)
            if (path.compare(0, folder.size() + 1, folder + "/") == 0)
                path = name + path.substr(folder.size());
        printf("  %c %s (%s)\n", change.kind, path.c_str(), change.note.c_str());
    }
}

void printLog(const std::string& root, const std::string& path, const char* what)
{
    std::error_code error;
    // root is prefixed so a virtual hub's files are read from where they were unpacked, while the
    // printed path stays the hub's own.
    if (!fs::exists(root + path, error)) {
        printf("%s %s: none\n", what, path.c_str());
        return;
    }
    const std::string text = readAll(root + path);
    printf("%s %s:%s\n", what, path.c_str(), text.empty() ? " empty" : "");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        printf("  | %s\n", line.c_str());
}

// Names of entries added directly in folder, not deeper, which is where judge looks for the log
// archive.
std::vector<std::string> addedAtTop(const std::vector<TreeSnapshot::Change>& changes, const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& change : changes)
        if (change.kind == '+' && fs::path(change.path).parent_path() == fs::path(folder))
            names.push_back(fs::path(change.path).filename().string());
    return names;
}

bool statusFrom(const std::regex& pattern, const std::string& line, int& status)
{
    std::smatch match;
    // A pattern with no capture group cannot give a status and counts as no match; atoi turns
    // non-digits into 0.
    if (!std::regex_search(line, match, pattern) || match.size() < 2)
        return false;
    status = std::atoi(match.str(1).c_str());
    return true;
}

int boot(const Options& options)
{
    // Watched paths are read under hubRoot, and hubNames maps each one back to its path on the hub
    // for printing.
    std::vector<std::string> watched;
    std::map<std::string, std::string> hubNames;  // where a watched folder is seen: its path on the hub
    for (const auto& path : options.watched) {
        watched.push_back(options.hubRoot + path);
        hubNames[options.hubRoot + path] = path;
    }
    // Both snapshots must be taken before the command starts, or the boot's own changes would be
    // part of the baseline.
    const TreeSnapshot hubBefore = TreeSnapshot::take(watched);
    const TreeSnapshot sticksBefore = TreeSnapshot::take(options.stickFolders);

    BootFacts facts;
    facts.stickGiven = !options.stickFolders.empty();
    facts.packageGiven = options.packageGiven;
    facts.timeLimit = options.timeLimit;
    const double start = now();
    BootWatch watch(start, options.speedUp, stdout, facts);
    for (const auto& [folder, name] : options.stickNames)
        watch.nameStick(folder, name);
    if (options.standIns.empty())
        watch.takeMountsFromConsole();
    // With no status line the pattern only fills the variable; statusFrom is called only when a
    // status line was given.
    const std::regex statusPattern(options.statusLine.empty() ? "$^" : options.statusLine);
    int reportedStatus = -1;
    bool statusSeen = false;
    // A tail on an empty path opens nothing and yields no lines, which is how a boot without a
    // standIns record runs.
    LineTail sim(options.simRecord), standIns(options.standIns);
    // What the records hold from before the boot (the sandbox's own set-up) is not part of it.
    sim.newLines();
    standIns.newLines();

    PtyChild child(options.command);
    if (!options.statusLine.empty())
        watch.note("board", "power on", start);  // a whole board's timeline starts there
    double askedAt = 0, endedAt = 0;
    bool pulled = false;
    int status = -1;
    while (true) {
        // Each pass waits at most 20 ms for console output, and that wait paces the whole loop.
        for (const auto& line : child.readLines(20)) {
            watch.consoleLine(line, now());
            if (!statusSeen && !options.statusLine.empty())
                statusSeen = statusFrom(statusPattern, line, reportedStatus);
        }
        for (const auto& line : sim.newLines())
            watch.simulatorLine(line, now());
        for (const auto& line : standIns.newLines())
            watch.standInLine(line, now());
        const double t = now();
        if (endedAt == 0 && child.ended(status))
            endedAt = t;
        // After the command ends, reading goes on for 0.3 s so that records written at its end
        // still reach the timeline.
        if (endedAt != 0 && t - endedAt > 0.3)
            break;
        watch.flush(t, false);
        if (watch.keypadsAskForRemoval() && !pulled) {
            if (askedAt == 0)
                askedAt = t;
            // The pull waits at least 0.1 s after the keypads first ask, or one simulated second:
            // at speed-up 1 that is 1 s, at 20 it is 0.1 s.
            if (t - askedAt >= std::max(0.1, 1.0 / options.speedUp)) {
                pullSticks(options.pullCommand);
                watch.note("stick", "pulled out, as the keypads ask", t);
                pulled = true;
            }
        }
        // A timeout kills the command and counts as its end, so output is still drained for 0.3 s.
        if (endedAt == 0 && t - start > options.timeLimit) {
            child.kill();
            facts.timedOut = true;
            endedAt = t;
        }
    }
    const std::string rest = child.rest();
    if (!rest.empty())
        watch.consoleLine(rest, now());
    watch.flush(now(), true);
    // On the virtual hub the command's own status belongs to the board, so the status is taken
    // from the console line. Never seeing that line means the hub stopped before the init script
    // ended.
    if (!options.statusLine.empty()) {
        status = reportedStatus;
        facts.hubStopped = !facts.timedOut && !statusSeen;
    }
    facts.exitStatus = facts.timedOut ? -1 : status;

    std::error_code ignored;
    // A package still present afterwards tells judge that the update was not taken.
    facts.packageStillThere = fs::exists(options.hubRoot + "/mnt/app/update.tar.gz", ignored);
    // The stick snapshot is taken once after the boot and serves both the log-archive search and
    // the printed changes.
    const auto stickChanges = TreeSnapshot::take(options.stickFolders).changesSince(sticksBefore);
    if (!options.stickFolders.empty())
        facts.stickFilesAdded = addedAtTop(stickChanges, options.stickFolders.front());
    const Verdict verdict = judge(facts);

    if (facts.hubStopped)
        printf("\nqor-startup did not end: the hub stopped first\n");
    else
        printf("\nqor-startup ended with exit status %d\n", status);
    printf("verdict: %s\n", verdict.text.c_str());
    printf("\nwhat changed on the hub:\n");
    printChanges(TreeSnapshot::take(watched).changesSince(hubBefore), "nothing", hubNames);
    if (!options.stickFolders.empty()) {
        printf("what changed on the stick%s:\n", options.stickFolders.size() > 1 ? "s" : "");
        printChanges(stickChanges, "nothing", options.stickNames);
    }
    printLog(options.hubRoot, "/tmp/update-log.txt", "installer's output");
    printLog(options.hubRoot, "/tmp/update-err.txt", "installer's errors");
    if (facts.stickGiven)
        printLog(options.hubRoot, "/var/auth_usb.log", "script log");
    // The verdict is printed again after the long listings so it is the last line on the screen.
    printf("verdict: %s\n", verdict.text.c_str());
    // Exit 0 for a good boot and 1 for a bad one; usage errors in main give 2.
    return verdict.ok ? 0 : 1;
}

// For the shell: one line on the terminal per change of a keypad display, as it happens.
[[noreturn]] void showKeypads(const std::string& record)
{
    LineTail tail(record);
    std::map<int, std::string> shown;
    while (true) {
        for (const auto& line : tail.newLines()) {
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_discarded() || json.value("what", "") != "keypad")
                continue;
            const int keypad = json.value("keypad", 1);
            const std::string text = json.value("text", "");
            // Only changes in a keypad's text are printed; a repeat of the same text is dropped.
            if (shown.count(keypad) != 0 && shown[keypad] == text)
                continue;
            shown[keypad] = text;
            // When another keypad shows what keypad 1 shows, keypad 1's line, labelled "keypads",
            // stands for both.
            if (keypad != 1 && shown[1] == text)
                continue;  // both keypads show it: told once
            // The leading \r returns to column 0, so the line starts at the beginning of the
            // shell's current line.
            fprintf(stderr, "\r[keypad%s: \"%s\"]\n", keypad == 1 ? "s" : (" " + std::to_string(keypad)).c_str(), text.c_str());
        }
        usleep(100000);
    }
}

void usage()
{
    std::cerr << "Usage (inside the hub sandbox; qor-hub boot runs it):\n"
                 "  qor-hub-boot --sim-record FILE [--standins FILE] [--speed-up N] [--time-limit S]\n"
                 "               [--stick-folder DIR [--stick-name NAME]]... [--watch DIR]... [--package]\n"
                 "               [--hub-root DIR] [--pull-command CMD] [--status-line REGEX]\n"
                 "               -- COMMAND...\n"
                 "  qor-hub-boot --sim-config [FILE] [--speed-up N] [--clock-running]\n"
                 "  qor-hub-boot --show-keypads SIM_RECORD\n";
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string simConfigIn;
    bool simConfigMode = false, clockRunning = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the option's argument; a missing one prints usage and exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        // Options with a value consume the next argument. --stick-name applies to the most recent
        // --stick-folder, and given before any folder it falls through to usage.
        if (arg == "--sim-record") options.simRecord = value();
        else if (arg == "--standins") options.standIns = value();
        else if (arg == "--speed-up") options.speedUp = std::stod(value());
        else if (arg == "--time-limit") options.timeLimit = std::stod(value());
        else if (arg == "--stick-folder") options.stickFolders.push_back(value());
        else if (arg == "--stick-name" && !options.stickFolders.empty())
            options.stickNames[options.stickFolders.back()] = value();
        else if (arg == "--watch") options.watched.push_back(value());
        else if (arg == "--package") options.packageGiven = true;
        else if (arg == "--hub-root") options.hubRoot = value();
        else if (arg == "--pull-command") options.pullCommand = value();
        else if (arg == "--status-line") options.statusLine = value();
        else if (arg == "--sim-config") {
            simConfigMode = true;
            // The file for --sim-config is optional: the next argument is taken only when it does
            // not start with '-'.
            if (i + 1 < argc && argv[i + 1][0] != '-')
                simConfigIn = argv[++i];
        } else if (arg == "--clock-running") clockRunning = true;
        else if (arg == "--show-keypads") showKeypads(value());
        else if (arg == "--") {
            options.command.assign(argv + i + 1, argv + argc);
            break;
        } else {
            usage();
            return 2;
        }
    }
    if (simConfigMode)
        return writeSimConfig(simConfigIn, options.speedUp, clockRunning);
    // A boot needs a command, the simulator record, and either the standIns record or a status
    // line to learn the outcome.
    if (options.command.empty() || options.simRecord.empty() ||
        (options.standIns.empty() && options.statusLine.empty())) {
        usage();
        return 2;
    }
    return boot(options);
}
