// qor-hub check: static checks of stick folders, stick archives, update
// packages and scripts, before anything runs on a hub.
#include "ArchiveCheck.h"
#include "Finding.h"
#include "ScriptCheck.h"
#include "StickCheck.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Printed to standard output with exit 0 for -h or --help, and to standard error with exit 2 when
// no path is given.
const char* const USAGE =
    "Usage: qor-hub check [-q] PATH...\n"
    "Checks, before anything runs, what is meant for a hub:\n"
    "  a folder              a stick's first partition (vfat): names, authorizer.sh, authorizer.tar.gz\n"
    "  authorizer.tar.gz     a stick's packed authorizer script\n"
    "  authorizer.sh         a stick's plain authorizer script\n"
    "  any other file        an update package (it becomes /mnt/app/update.tar.gz)\n"
    "Each finding: the file, error or warning, what is wrong, and a one-line fix.\n"
    "\n"
    "  -q, --quiet   no summary line\n"
    "  -h, --help    this text\n"
    "\n"
    "Exit status: 0 no findings, 1 warnings only, 2 errors (or a usage error).\n";

// Reads the whole file as bytes into a string; a file that cannot be opened yields an empty
// string, just as an empty file does.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Drops trailing slashes so that fs::path(name).filename() later names the last component, which
// is empty for "stick/"; "stick//" becomes "stick", while "/" stays "/" because one character is
// always kept.
std::string shownName(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// What the path is taken for, as the summary names it.
std::string checkPath(const std::string& path, Findings& findings)
{
    const std::string name = shownName(path);
    std::error_code error;
    // fs::status follows symbolic links, so a link is judged by what it points to; with the
    // error_code overload a failed lookup counts as missing instead of throwing.
    const auto status = fs::status(path, error);
    if (error || !fs::exists(status)) {
        findings.error(name, 0, "no such file or folder", "give the path of a stick folder, an archive or a script");
        return "missing";
    }
    // A folder is taken as a stick's first partition before any file-name test is made.
    if (fs::is_directory(status)) {
        checkStick(path, name, findings);
        return "stick folder";
    }
    // Only the exact last name decides the kind; any other existing non-folder path falls through
    // to the update-package check.
    const std::string base = fs::path(name).filename().string();
    if (base == "authorizer.sh") {
        checkScript(readAll(path), name, ScriptRole::Runs, findings);
        return "authorizer script";
    }
    if (base == "authorizer.tar.gz") {
        checkArchive(path, name, ArchiveKind::StickArchive, findings);
        return "stick archive";
    }
    checkArchive(path, name, ArchiveKind::UpdatePackage, findings);
    return "update package";
}

// plural(1, "error") gives "1 error" and plural(0, "warning") gives "0 warnings".
std::string plural(int count, const char* word)
{
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv)
{
    bool quiet = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "-q" || arg == "--quiet")
            quiet = true;
        else if (arg == "--")
            paths.insert(paths.end(), argv + i + 1, argv + argc), i = argc;
        else if (arg.size() > 1 && arg[0] == '-') {
            std::cerr << "qor-hub check: unknown option " << arg << " (see qor-hub check --help)\n";
            return 2;
        } else
            paths.push_back(arg);
    }
    if (paths.empty()) {
        std::cerr << USAGE;
        return 2;
    }
    Findings all;
    for (const auto& path : paths) {
        // Each path gets its own Findings so its summary counts only its own errors and warnings,
        // while all gathers every finding to decide the exit status.
        Findings findings;
        const std::string kind = checkPath(path, findings);
        for (const auto& finding : findings.all()) {
            std::cout << formatFinding(finding);
            all.add(finding);
        }
        if (!quiet)
            std::cout << shownName(path) << ": " << kind << ": "
                      << (findings.all().empty() ? std::string("no findings")
                                                 : plural(findings.errors(), "error") + ", " + plural(findings.warnings(), "warning"))
                      << "\n";
    }
    return all.exitStatus();
}
