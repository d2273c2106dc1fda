/*
 * Checks a folder that will be copied onto a vfat stick. checkNames walks the tree recursively in
 * sorted order and checks each name's characters and length, each entry's kind and size, and names
 * that clash by case within one folder. checkCaseOfHubNames then looks only at the top level for
 * hub names in the wrong case. Finally the plain script and the archive at the top are passed to
 * checkScript and checkArchive.
 */
#include "StickCheck.h"

#include "ArchiveCheck.h"
#include "ScriptCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string SCRIPT = "authorizer.sh";
const std::string ARCHIVE = "authorizer.tar.gz";
// The largest size a FAT32 file can have, one byte short of 4 GiB.
const uintmax_t VFAT_LARGEST_FILE = 0xffffffffu;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void checkName(const std::string& entry, const std::string& shownPath, Findings& findings)
{
    for (unsigned char c : entry) {
        // Only the first forbidden character of a name is reported, and the length and
        // trailing-character checks are then skipped.
        if (c < 0x20 || std::string("\"*:<>?\\|").find(static_cast<char>(c)) != std::string::npos) {
            std::string character = c < 0x20 ? "a control character" : std::string("'") + static_cast<char>(c) + "'";
            findings.error(shownPath, 0, "a vfat stick cannot hold a name with " + character,
                           "rename it without \" * : < > ? \\ | and control characters");
            return;
        }
    }
    if (entry.size() > 255)
        findings.error(shownPath, 0, "a name longer than a vfat stick holds (255 characters)", "shorten the name");
    else if (entry.back() == '.' || entry.back() == ' ')
        findings.warning(shownPath, 0, "a vfat stick drops trailing dots and spaces from names, so it holds this under another name",
                         "rename it without the trailing dot or space");
}

void checkEntryKind(const fs::directory_entry& entry, const std::string& shownPath, Findings& findings)
{
    std::error_code ignored;
    // The link test comes first because is_regular_file and is_directory follow links and would
    // otherwise classify the target.
    if (entry.is_symlink(ignored))
        findings.error(shownPath, 0, "a symbolic link: a vfat stick cannot hold links",
                       "put the file itself in its place");
    else if (!entry.is_regular_file(ignored) && !entry.is_directory(ignored))
        findings.error(shownPath, 0, "a special file (device, pipe or socket): a vfat stick cannot hold it", "remove it");
    else if (entry.is_regular_file(ignored) && entry.file_size(ignored) > VFAT_LARGEST_FILE)
        findings.error(shownPath, 0, "larger than 4 GiB, more than a vfat stick holds in one file", "split it or make it smaller");
}

// Every name in the tree: what vfat cannot hold, and names that differ in case only.
std::vector<fs::directory_entry> sortedEntries(const fs::path& dir)
{
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    // An unreadable folder sets error and yields no entries, so it is checked as if it were empty.
    for (const auto& entry : fs::directory_iterator(dir, error))
        entries.push_back(entry);
    // Sorting by path makes findings come out in the same order on every run, whatever order the
    // listing gives.
    std::sort(entries.begin(), entries.end());
    return entries;
}

void checkNames(const fs::path& dir, const std::string& shownDir, Findings& findings)
{
    // Maps each lower-cased name to the first spelling seen in this folder. Each recursive call
    // has its own map, so only siblings can clash. Sorted, README.TXT comes before Readme.txt, and
    // Readme.txt is the one reported.
    std::map<std::string, std::string> byLowerName;
    for (const auto& entry : sortedEntries(dir)) {
        const std::string entryName = entry.path().filename().string();
        const std::string shownPath = shownDir + "/" + entryName;
        checkName(entryName, shownPath, findings);
        checkEntryKind(entry, shownPath, findings);
        const auto [other, added] = byLowerName.emplace(lower(entryName), entryName);
        if (!added)
            findings.error(shownPath, 0, "differs from " + other->second + " in case only: a vfat stick holds only one of them",
                           "rename or remove one of them");
        std::error_code ignored;
        // Links to folders are not entered, so a link cycle cannot recurse; checkEntryKind has
        // already reported the link itself.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
            checkNames(entry.path(), shownPath, findings);
    }
}

// A real stick finds Authorizer.sh as authorizer.sh (vfat ignores case); a folder here does not.
void checkCaseOfHubNames(const fs::path& dir, const std::string& name, Findings& findings)
{
    for (const auto& entry : sortedEntries(dir)) {
        const std::string entryName = entry.path().filename().string();
        // Only names equal to a hub name ignoring case, but not exactly, are reported:
        // Authorizer.sh warns, authorizer.sh does not.
        for (const std::string& hubName : {SCRIPT, ARCHIVE})
            if (entryName != hubName && lower(entryName) == hubName)
                findings.warning(name + "/" + entryName, 0,
                                 "named " + entryName + ", not " + hubName + ": a vfat stick finds it regardless of case, "
                                 "but the hub's rehearsal and other file systems do not",
                                 "name it " + hubName);
    }
}

}  // namespace

void checkStick(const std::string& folder, const std::string& name, Findings& findings)
{
    const fs::path dir(folder);
    checkNames(dir, name, findings);
    checkCaseOfHubNames(dir, name, findings);

    const std::string script = folder + "/" + SCRIPT;
    const std::string archive = folder + "/" + ARCHIVE;
    std::error_code ignored;
    // exists is also true for a folder, so a folder named authorizer.sh counts as present and is
    // reported below as not a file.
    const bool hasScript = fs::exists(script, ignored);
    const bool hasArchive = fs::exists(archive, ignored);
    // The warning is placed on the archive, since the plain script is the one that runs.
    if (hasScript && hasArchive)
        findings.warning(name + "/" + ARCHIVE, 0, "the stick carries authorizer.sh as well: only the plain script runs, this archive is ignored",
                         "remove the one that is not meant to run");
    if (hasScript) {
        if (!fs::is_regular_file(script, ignored)) {
            findings.error(name + "/" + SCRIPT, 0, "not a file", "put the script there");
        } else {
            // Its mode here is no matter: a vfat stick shows every file as executable.
            checkScript(readAll(script), name + "/" + SCRIPT, ScriptRole::Runs, findings);
        }
    }
    // An archive path that is not a regular file is passed over without a finding.
    if (hasArchive && fs::is_regular_file(archive, ignored))
        checkArchive(archive, name + "/" + ARCHIVE, ArchiveKind::StickArchive, findings);
}
