#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// qor-hub run as a user runs it: a command line, its exit status and output.
struct ToolRun {
    int status = -1;
    std::string out;  // standard output and error, as the terminal shows them
};

ToolRun runQorHub(const std::vector<std::string>& args);
// Another tool of the same folder (qor-hub-boot), the same way.
ToolRun runTool(const std::string& name, const std::vector<std::string>& args);

// A folder of the host, removed with the test: a stick, or where an archive is packed.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    void write(const std::string& name, const std::string& content, unsigned mode = 0644) const;
    // Runs a shell command in this folder (to pack archives the way their authors do).
    void shell(const std::string& command) const;
    // Every file below the folder with its content, to tell whether anything changed.
    std::vector<std::pair<std::string, std::string>> contents() const;
    std::string read(const std::string& name) const;
    static std::string readFile(const std::string& path);

    std::string path;
};

std::vector<nlohmann::json> readJsonLines(const std::string& path);
std::vector<std::string> linesOf(const std::string& text);
bool contains(const std::string& text, const std::string& part);
