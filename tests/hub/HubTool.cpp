/*
 * Helpers for the hub tests. runTool runs a tool from QOR_TOOLS_BIN through the shell, with every
 * word single-quoted, and returns its exit status and its merged output. Folder owns a fresh
 * temporary directory and deletes it with everything in it when destroyed; write, shell, read and
 * contents all work inside that directory. The remaining functions read files as JSON lines or as
 * text lines.
 */
#include "HubTool.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Wraps a word in single quotes and turns each quote inside it into close, escaped quote, reopen,
// so it's becomes 'it'\''s' and the shell passes it as one word, unexpanded.
std::string quoted(const std::string& word)
{
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

}  // namespace

ToolRun runQorHub(const std::vector<std::string>& args)
{
    return runTool("qor-hub", args);
}

ToolRun runTool(const std::string& name, const std::vector<std::string>& args)
{
    std::string command = quoted(std::string(QOR_TOOLS_BIN) + "/" + name);
    for (const auto& arg : args)
        command += " " + quoted(arg);
    // Standard input from /dev/null gives a tool that reads its input end-of-file at once; 2>&1
    // sends errors into the same pipe, so out keeps both streams interleaved as written.
    command += " </dev/null 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("popen failed");
    char buffer[4096];
    size_t got;
    // The loop reads to end of file before pclose, which waits for the child and yields its wait
    // status.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, got);
    const int status = pclose(pipe);
    // A tool killed by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Folder::Folder()
{
    // mkdtemp replaces the six X characters in place and makes the directory with mode 0700.
    std::string pattern = fs::temp_directory_path().string() + "/qor-hub-test.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

Folder::~Folder()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void Folder::write(const std::string& name, const std::string& content, unsigned mode) const
{
    const fs::path file = fs::path(path) / name;
    // Parent directories are made first, so nested names such as pkg/authorizer.sh work.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    // The temporary stream above is already closed here, so the mode is set on the finished file
    // and does not depend on the umask.
    chmod(file.c_str(), mode);
}

void Folder::shell(const std::string& command) const
{
    // The parentheses make the redirection cover the whole command, so all of its output is
    // dropped; any nonzero status throws.
    const std::string line = "cd " + quoted(path) + " && (" + command + ") >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("fixture command failed: " + command);
}

std::string Folder::read(const std::string& name) const
{
    return readFile((fs::path(path) / name).string());
}

std::string Folder::readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::pair<std::string, std::string>> Folder::contents() const
{
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        const std::string name = entry.path().string().substr(path.size());
        // Directories get the marker (folder) in place of content, so a directory that is added or
        // removed also changes the listing.
        list.emplace_back(name, entry.is_regular_file() ? read(name) : std::string("(folder)"));
    }
    // Sorting makes two listings compare equal whatever order the directory iteration gave.
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<nlohmann::json> readJsonLines(const std::string& path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    // Blank lines are skipped; a line that is not valid JSON makes parse throw.
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // getline drops each newline; a last line without one is still kept.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
