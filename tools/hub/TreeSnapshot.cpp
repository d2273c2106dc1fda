/*
 * Records, for every path under the given roots, whether it is a folder, its permission bits and,
 * for regular files, its size and a content hash. Comparing two records yields the added, changed
 * and removed paths, sorted by path.
 */
#include "TreeSnapshot.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

uint64_t digestOf(const std::string& path)
{
    // 64-bit FNV-1a: each byte is xored in and the hash is then multiplied by the FNV prime. A
    // file that cannot be opened hashes like an empty one.
    uint64_t hash = 1469598103934665603ull;
    std::ifstream in(path, std::ios::binary);
    char buffer[65536];
    // read fails on the last short block, but gcount still holds its byte count, so the loop runs
    // once more for those bytes.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace

TreeSnapshot TreeSnapshot::take(const std::vector<std::string>& roots)
{
    TreeSnapshot snapshot;
    for (const auto& root : roots) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            Entry entry;
            struct stat info {};
            // lstat, not stat, so a symbolic link is recorded as itself: neither a folder nor a
            // regular file, with size and digest 0.
            if (lstat(it->path().c_str(), &info) != 0)
                continue;
            entry.folder = S_ISDIR(info.st_mode);
            entry.mode = info.st_mode & 07777;
            if (S_ISREG(info.st_mode)) {
                entry.size = static_cast<uint64_t>(info.st_size);
                entry.digest = digestOf(it->path());
            }
            snapshot.entries[it->path().string()] = entry;
        }
    }
    return snapshot;
}

std::vector<TreeSnapshot::Change> TreeSnapshot::changesSince(const TreeSnapshot& before) const
{
    auto note = [](const Entry& entry) {
        return entry.folder ? std::string("folder") : std::to_string(entry.size) + " bytes";
    };
    std::map<std::string, Change> changes;
    for (const auto& [path, entry] : entries) {
        const auto old = before.entries.find(path);
        // Folders are listed only when added or removed; a folder whose mode changed is not
        // reported.
        if (old == before.entries.end())
            changes[path] = {'+', path, note(entry)};
        else if (!(old->second == entry) && !entry.folder)
            changes[path] = {'~', path, note(entry)};
    }
    for (const auto& [path, entry] : before.entries)
        if (entries.count(path) == 0)
            changes[path] = {'-', path, note(entry)};
    std::vector<Change> list;
    for (auto& [path, change] : changes)
        list.push_back(change);
    return list;
}
