/*
 * Checks an archive for the hub in stages, and each failing stage ends the check with one finding.
 * The first two bytes must be the gzip signature; if they are not, the leading bytes are used to
 * name what the file seems to be. libarchive then reads every tar header in turn. Each raw path is
 * checked for a leading '/' or a '..' step. Each member's name, type and link target are kept,
 * along with up to 1 MiB of each non-empty regular file. A read error or an early end stops the
 * check. Otherwise the link checks run first, then the check of the top-level authorizer.sh and of
 * other scripts, all over the full member list.
 */
#include "ArchiveCheck.h"

#include "ScriptCheck.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace {

const char* const SCRIPT = "authorizer.sh";
// Each regular member's content is read only up to 1,048,576 bytes, so a longer script is checked
// on its first MiB only.
const size_t SCRIPT_READ_LIMIT = 1 << 20;

// The string is shrunk to what was actually read (gcount), so a short file gives fewer bytes and
// an unreadable or empty file gives an empty string.
std::string leadingBytes(const std::string& path, size_t count)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// What a file that is not gzip data seems to be, for the message.
std::string whatItIs(const std::string& path)
{
    const std::string head = leadingBytes(path, 512);
    if (head.empty())
        return "an empty file";
    // The tar header's "ustar" magic sits at offset 257 of the first 512-byte block, so at least
    // 262 bytes are needed before comparing.
    if (head.size() >= 262 && head.compare(257, 5, "ustar") == 0)
        return "a tar archive that is not compressed";
    if (head.compare(0, 3, "BZh") == 0)
        return "bzip2-compressed";
    // The literal is split so that the hex escape ends after fd instead of taking the 7, and the
    // explicit length 6 makes the trailing NUL part of the comparison.
    if (head.compare(0, 6, "\xfd" "7zXZ\0", 6) == 0)
        return "xz-compressed";
    if (head.compare(0, 4, "PK\x03\x04") == 0)
        return "a zip archive";
    if (head.compare(0, 2, "#!") == 0)
        return "a script, not an archive";
    return "not gzip-compressed data";
}

// The member name as the hub's tar sees it: without leading "./".
std::string plainName(std::string name)
{
    // Only leading steps are removed: "././a/./b" becomes "a/./b".
    while (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    return name;
}

// Splits on every slash and keeps empty parts: "a//b/" gives "a", "", "b", "", and "" gives one
// empty part.
std::vector<std::string> partsOf(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Only a whole ".." part counts; names such as "..a" or "a.." do not.
bool hasParentStep(const std::string& name)
{
    const auto parts = partsOf(name);
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

struct Member {
    std::string name;
    mode_t type = 0;
    std::string content;  // read for scripts only
    std::string target;   // of a symbolic link
};

// Whether a link at `name` to `target` points outside the archive's top folder.
bool pointsOutside(const std::string& name, const std::string& target)
{
    if (!target.empty() && target[0] == '/')
        return true;
    int depth = 0;
    // The prefix is the link's folder with its trailing slash, or nothing for a top-level link.
    const std::string path = name.substr(0, name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1) + target;
    for (const auto& part : partsOf(path)) {
        if (part == "..")
            --depth;
        else if (!part.empty() && part != ".")
            ++depth;
        if (depth < 0)
            return true;
    }
    return false;
}

// A top-level authorizer.sh that is a link is left to checkMembers. Every other link gets an error
// if it points outside, or a warning if it does not.
void checkLinks(const std::vector<Member>& members, const std::string& name, ArchiveKind kind, Findings& findings)
{
    const std::string whole = kind == ArchiveKind::UpdatePackage ? "package" : "archive";
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& link = members[i];
        if (!S_ISLNK(link.type) || link.name == SCRIPT)
            continue;
        const std::string member = name + ":" + link.name;
        const std::string fix = "put the file itself into the " + whole + " (tar -h), or leave the link out";
        if (pointsOutside(link.name, link.target))
            findings.error(member, 0,
                           "a symbolic link to " + link.target + ", outside the " + whole +
                               ": on the hub it points at whatever the hub has there",
                           fix);
        else
            findings.warning(member, 0,
                             "a symbolic link (to " + link.target + "): the hub's tar makes the link, which works "
                             "only while what it points to is unpacked beside it",
                             fix);
        // Only members that come after the link are checked, and only the first one beneath it is
        // reported.
        for (size_t later = i + 1; later < members.size(); ++later)
            if (members[later].name.compare(0, link.name.size() + 1, link.name + "/") == 0) {
                findings.error(name + ":" + members[later].name, 0,
                               "written through the symbolic link " + link.name + " (to " + link.target +
                                   ") that an earlier member made: the hub's tar does not unpack it into the " +
                                   whole + "'s folder, and the unpacking fails",
                               "pack the folder itself, not a link to it");
                break;
            }
    }
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

std::string packFix(ArchiveKind kind)
{
    return std::string("pack it from the folder that holds authorizer.sh: tar -czf ") +
           (kind == ArchiveKind::UpdatePackage ? "update.tar.gz" : "authorizer.tar.gz") + " -C FOLDER .";
}

// Uses the raw name, before plainName, so a leading '/' can still be seen.
void checkMemberPath(const std::string& raw, const std::string& name, ArchiveKind kind, Findings& findings)
{
    const std::string member = name + ":" + raw;
    if (!raw.empty() && raw[0] == '/')
        findings.error(member, 0,
                       "an absolute path: the hub's tar strips the leading '/' and puts the file under "
                       "/mnt/app/tmp, not at " + raw,
                       packFix(kind) + " (paths relative to the archive's top)");
    else if (hasParentStep(raw))
        findings.error(member, 0,
                       "a '..' step in the path: the hub's tar strips it and puts the file elsewhere than "
                       "its author meant (below /mnt/app/tmp)",
                       packFix(kind) + " (nothing outside that folder)");
}

// The script must match exactly after "./" is stripped. A deeper ".../authorizer.sh" only names
// itself in the message; the size test needs at least one character before "/authorizer.sh".
void checkMembers(const std::vector<Member>& members, const std::string& name, ArchiveKind kind, Findings& findings)
{
    const Member* script = nullptr;
    std::string nested;
    for (const auto& member : members) {
        if (member.name == SCRIPT)
            script = &member;
        else if (nested.empty() && member.name.size() > 14 &&
                 member.name.compare(member.name.size() - 14, 14, "/authorizer.sh") == 0)
            nested = member.name;
    }
    const std::string role = kind == ArchiveKind::UpdatePackage ? "installer" : "script";
    if (script == nullptr) {
        std::string what = "no authorizer.sh at the top level";
        if (!nested.empty())
            what += " (there is " + nested + ")";
        what += kind == ArchiveKind::UpdatePackage
                    ? ": the hub removes the package and then fails to start its installer"
                    : ": the hub finds no script to run after unpacking it";
        findings.error(name, 0, what, packFix(kind));
        return;
    }
    // Directories, and anything that is neither a regular file nor a link, such as a device or a
    // fifo, cannot be started.
    if (S_ISDIR(script->type) || (!S_ISREG(script->type) && !S_ISLNK(script->type))) {
        findings.error(name + ":" + SCRIPT, 0, "the " + role + " is not a file", packFix(kind));
        return;
    }
    // A linked script gets only a warning, and no script checks run, because no content was read
    // for links.
    if (S_ISLNK(script->type)) {
        findings.warning(name + ":" + SCRIPT, 0, "the " + role + " is a symbolic link: the hub runs what it points to, if that exists there",
                         "put the script itself into the archive (tar -h)");
        return;
    }
    // The top-level script is checked as the one that runs. Any other member whose content begins
    // with "#!" is checked as a companion; only regular files have content.
    for (const auto& member : members) {
        if (&member == script)
            checkScript(member.content, name + ":" + member.name, ScriptRole::Runs, findings);
        else if (member.content.compare(0, 2, "#!") == 0)
            checkScript(member.content, name + ":" + member.name, ScriptRole::Companion, findings);
    }
}

}  // namespace

void checkArchive(const std::string& path, const std::string& name, ArchiveKind kind, Findings& findings)
{
    const std::string head = leadingBytes(path, 2);
    // A file shorter than two bytes fails here as well, because leadingBytes returns fewer bytes.
    if (head != "\x1f\x8b") {
        findings.error(name, 0, whatItIs(path) + ": the hub's tar -xzf takes gzip-compressed tar archives only",
                       packFix(kind));
        return;
    }
    // archive_read_free is the deleter, so the reader is freed on every return path.
    ArchivePtr reader(archive_read_new(), archive_read_free);
    // Only the gzip filter and the tar format are enabled, matching what the hub's tar -xzf takes.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        findings.error(name, 0, std::string("gzip-compressed, but not a tar archive the hub's tar can unpack (") +
                                    archive_error_string(reader.get()) + ")",
                       packFix(kind));
        return;
    }
    std::vector<Member> members;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    // Headers that come with ARCHIVE_WARN are still used. The loop ends at EOF, on a header
    // failure, or on a data read error.
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
        const char* rawName = archive_entry_pathname(entry);
        const std::string raw = rawName != nullptr ? rawName : "";
        checkMemberPath(raw, name, kind, findings);
        const char* target = archive_entry_symlink(entry);
        Member member{plainName(raw), archive_entry_filetype(entry), "", target != nullptr ? target : ""};
        if (S_ISREG(member.type) && archive_entry_size(entry) > 0) {
            // One read of at most the limit. The result is resized to what came back, and any
            // unread data is skipped by the next header read.
            member.content.resize(static_cast<size_t>(std::min<la_int64_t>(archive_entry_size(entry), SCRIPT_READ_LIMIT)));
            const auto got = archive_read_data(reader.get(), &member.content[0], member.content.size());
            if (got < 0) {
                // A failed data read is turned into a fatal status, so the damaged-archive finding
                // below reports it.
                status = ARCHIVE_FATAL;
                break;
            }
            member.content.resize(static_cast<size_t>(got));
        }
        members.push_back(member);
    }
    // Only a clean EOF goes on. With no members the data was never tar; otherwise the count tells
    // how far reading got. The error string may be null.
    if (status != ARCHIVE_EOF) {
        const char* why = archive_error_string(reader.get());
        findings.error(name, 0,
                       members.empty() ? std::string("gzip data, but not a tar archive") + (why ? std::string(" (") + why + ")" : "")
                                       : std::string("damaged or cut short after ") + std::to_string(members.size()) +
                                             " members" + (why ? std::string(" (") + why + ")" : "") +
                                             ": the hub's tar fails on it",
                       packFix(kind));
        return;
    }
    checkLinks(members, name, kind, findings);
    checkMembers(members, name, kind, findings);
}
