/*
 * A Boot lists what a startup run should find, and StartupTest::boot turns it into one HubRun of
 * qor-startup. The hub logs, an old script log and the development-mode file are all put from the
 * single host file written in SetUp. A stick Folder is attached as a USB node, a package can be
 * put in place, and a fixed set of paths is collected back. A background watcher pulls the stick
 * once REMOVE USB has shown often enough, and keypad1 folds the keypad record for comparison.
 */
#pragma once

// Boots of the real qor-startup in the hub sandbox, with sticks and packages
// made in folders of the host: what the startup task's system tests share.
#include "SystemTest.h"

#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

namespace {

// STICK_NODE is the part below /dev/scsi given to --usb; STICK_DEVICE is the full path of the same
// node.
const char* const STICK_NODE = "host0/bus0/target0/lun0/part1";
const char* const STICK_DEVICE = "/dev/scsi/host0/bus0/target0/lun0/part1";
const char* const PACKAGE = "/mnt/app/update.tar.gz";
const std::vector<std::string> HUB_LOGS = {"/var/err1.log", "/var/err2.log", "/var/err.log", "/var/client.log"};

// Two lower-case hex digits per byte, e.g. "RE" gives "5245", matching the text_hex field of the
// simulator record.
std::string hexOf(const std::string& text)
{
    std::string hex;
    char pair[3];
    for (unsigned char c : text) {
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// Returns everything the command wrote to stdout; the exit status is dropped, and a command that
// cannot be started gives an empty string.
std::string shell(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    if (pipe != nullptr)
        pclose(pipe);
    return output;
}

// A folder of the host, removed with the test: a stick's contents, or where a package is built.
class Folder {
public:
    Folder()
    {
        std::string pattern = "/tmp/qor-startup-test.XXXXXX";
        path = mkdtemp(&pattern[0]);
    }
    ~Folder() { shell("rm -rf '" + path + "'"); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    void write(const std::string& name, const std::string& content, mode_t mode = 0644) const
    {
        const std::string file = path + "/" + name;
        // Parent folders are made first, so names like "dir/file" work.
        shell("mkdir -p \"$(dirname '" + file + "')\"");
        std::ofstream(file, std::ios::binary) << content;
        // The mode is set after writing, so a script can get execute bits with 0755.
        chmod(file.c_str(), mode);
    }
    bool has(const std::string& name) const { return access((path + "/" + name).c_str(), F_OK) == 0; }
    std::string read(const std::string& name) const
    {
        std::ifstream in(path + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Members of a gzip-compressed tar archive in this folder, in order.
    std::vector<std::string> members(const std::string& archive) const
    {
        std::vector<std::string> names;
        std::istringstream list(shell("tar -tzf '" + path + "/" + archive + "' 2>/dev/null"));
        std::string name;
        while (std::getline(list, name))
            names.push_back(name);
        return names;
    }
    // Packs the named files of this folder into a gzip-compressed tar archive.
    std::string pack(const std::string& archive, const std::string& members) const
    {
        // members is passed unquoted, so several names or shell patterns can be given; the archive
        // is written inside this folder.
        shell("cd '" + path + "' && tar -czf '" + archive + "' " + members);
        return path + "/" + archive;
    }

    std::string path;
};

// Writes to both streams and leaves /var/authorizer-ran, a path boot collects, so a test can see
// that the script ran.
const std::string SCRIPT_OK = "#!/bin/sh\necho authorizing\necho oops >&2\ntouch /var/authorizer-ran\nexit 0\n";

struct Boot {
    bool developmentMode = false;
    const Folder* stick = nullptr;
    bool hubLogs = true;
    bool oldScriptLog = false;
    std::string package;  // host path of an update package to put in place
    int removeAfterShowings = 1;  // the stick is pulled when REMOVE USB has shown this often
    std::string speedUp = "x10";
    nlohmann::json sim = nlohmann::json::object();
    std::vector<std::string> options;
    std::string setup;
    bool withoutConsole = false;
};

class StartupTest : public SystemTest {
protected:
    HubResult boot(const Boot& b)
    {
        HubRun run;
        run.command = {"qor-startup"};
        run.speedUp = b.speedUp;
        run.simConfig = b.sim;
        // With pauses sped up, the simulated controller also answers at once and without wire
        // timing.
        if (!b.speedUp.empty()) {
            run.simConfig["processing_ms"] = 0;
            run.simConfig["wire_time"] = false;
        }
        run.sandboxOptions = b.options;
        const std::string putLogs = logFiles.path;
        // Every hub log gets the same content from logFiles/log; with hubLogs false none of them
        // exists.
        for (const auto& log : HUB_LOGS)
            if (b.hubLogs)
                run.sandboxOptions.insert(run.sandboxOptions.end(), {"--put", putLogs + "/log=" + log});
        if (b.oldScriptLog)
            run.sandboxOptions.insert(run.sandboxOptions.end(), {"--put", putLogs + "/log=/var/auth_usb.log"});
        if (b.developmentMode)
            run.sandboxOptions.insert(run.sandboxOptions.end(), {"--put", putLogs + "/log=/etc/init.d/telnetd"});
        if (b.stick != nullptr)
            run.sandboxOptions.insert(run.sandboxOptions.end(), {"--usb", std::string(STICK_NODE) + "=" + b.stick->path});
        if (!b.package.empty())
            run.sandboxOptions.insert(run.sandboxOptions.end(), {"--put", b.package + "=" + PACKAGE});
        for (const char* path : {PACKAGE, "/mnt/app/tmp", "/var/auth_usb.log", "/tmp/update-log.txt",
                                 "/tmp/update-err.txt", "/var/authorizer-ran", "/mnt/cf"})
            run.sandboxOptions.insert(run.sandboxOptions.end(), {"--collect", path});
        // The watcher is appended after the caller's setup, so it is started before the program.
        run.setup = b.setup + pullStickAfter(b.removeAfterShowings);
        run.limitSeconds = 120;
        run.withoutConsole = b.withoutConsole;
        return runInHub(run);
    }

    // Pulls every stick once keypad 1 has shown REMOVE USB `count` times.
    static std::string pullStickAfter(int count)
    {
        // grep -c counts record lines in which keypad 1 shows REMOVE USB, polling every 0.05 s.
        // Once the count reaches count, all of /dev/scsi is removed, which pulls every stick at
        // once; the trailing & keeps setup from waiting.
        return "(while [ \"$(grep -c '\"keypad\":1,.*\"text_hex\":\"" + hexOf("REMOVE USB") +
               "\"' \"$QOR_SANDBOX/sim-record.jsonl\" 2>/dev/null)\" -lt " + std::to_string(count) +
               " ]; do sleep 0.05; done; rm -rf /dev/scsi/*) &\n";
    }

    // The texts keypad 1 showed, in order, with repeats folded.
    static std::vector<std::string> keypad1(const HubResult& result)
    {
        std::vector<std::string> texts;
        for (const auto& [keypad, text] : result.keypadTexts())
            if (keypad == 1 && (texts.empty() || texts.back() != text))
                texts.push_back(text);
        return texts;
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> list;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            list.push_back(line);
        return list;
    }

    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    void SetUp() override
    {
        SystemTest::SetUp();
        // The one file that every --put in boot copies from.
        logFiles.write("log", "a hub log line\n");
    }

    Folder logFiles;
};

}  // namespace
