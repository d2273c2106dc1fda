// The version floor and the latest day a keyed hub has seen.
#include "HubMemory.h"

#include "TrustedKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Declared extern so that this const has external linkage and other files share this one
// definition.
extern const char* const HUB_MEMORY_FOLDER = "/mnt/app/qor-startup";

namespace {

const size_t MEMORY_FILE_MAX = 64;

// The file's one line, without its end.
bool readLine(const std::string& path, std::string& line)
{
    // Only a line ended by a newline counts: "42\n" gives "42", while "42" gives false.
    if (!readSmallFile(path, MEMORY_FILE_MAX, line) || line.empty() || line.back() != '\n')
        return false;
    line.pop_back();
    return true;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // Interrupted writes are retried, and a short write continues from where it stopped. A
        // zero return counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool HubMemory::versionFloor(unsigned long& floor) const
{
    floor = 0;
    // With no folder, or no file yet (ENOENT), the floor is 0 and the call succeeds; any other
    // access error reports failure.
    if (folder.empty() || access(floorFile().c_str(), F_OK) != 0)
        return folder.empty() || errno == ENOENT;
    std::string line;
    if (!readLine(floorFile(), line))
        return false;
    return parseVersionNumber(line, floor);
}

bool HubMemory::raiseVersionFloor(unsigned long version) const
{
    unsigned long floor = 0;
    // Example: with floor 7, version 5 or 7 writes nothing, and version 9 writes "9\n". An
    // unreadable floor file gets overwritten.
    if (folder.empty() || (versionFloor(floor) && floor >= version))
        return true;
    return replaceFile(floorFile(), std::to_string(version) + "\n");
}

void HubMemory::latestDay(CalendarDay& day, bool& known) const
{
    std::string line;
    known = !folder.empty() && readLine(dayFile(), line) && parseCalendarDay(line, day);
}

bool HubMemory::rememberDay(const CalendarDay& day) const
{
    return folder.empty() || replaceFile(dayFile(), day.text() + "\n");
}

// Written beside and renamed over: a power cut leaves the old file or the new one.
bool HubMemory::replaceFile(const std::string& path, const std::string& text) const
{
    // Only the last folder level is created; a folder that already exists is fine.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    const std::string fresh = path + ".new";
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // fsync before rename puts the new data on disk before the name points at it. On any failure
    // the temporary file is removed.
    const bool written = writeAll(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0 || !written || rename(fresh.c_str(), path.c_str()) != 0) {
        unlink(fresh.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable; its outcome does not change the result.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}
