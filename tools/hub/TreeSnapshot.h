#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The files and folders under some roots at one moment, to tell afterwards
// what was added, changed and removed.
class TreeSnapshot {
public:
    static TreeSnapshot take(const std::vector<std::string>& roots);

    struct Change {
        char kind;  // '+' added, '~' changed, '-' removed
        std::string path;
        std::string note;  // size, or "folder"
    };
    // What changed from `before` to this snapshot, by path.
    std::vector<Change> changesSince(const TreeSnapshot& before) const;

private:
    struct Entry {
        bool folder = false;
        uint64_t size = 0;
        uint64_t digest = 0;
        unsigned mode = 0;
        bool operator==(const Entry& other) const
        {
            return folder == other.folder && size == other.size && digest == other.digest && mode == other.mode;
        }
    };
    std::map<std::string, Entry> entries;
};
