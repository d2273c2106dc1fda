// The hub's trusted public keys.
#include "TrustedKeys.h"

#include "ConsoleText.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern const char* const TRUSTED_KEYS_FOLDER = "/etc/qor-startup/keys";

namespace {

void warn(const std::string& path, const std::string& why)
{
    printErrLine((ConsoleText() << "WARNING: key file " << path << ": " << why).str());
}

}  // namespace

bool readSmallFile(const std::string& path, size_t limit, std::string& text)
{
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; it is not counted as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // Fails as soon as the total would pass limit, so a file of exactly limit bytes is
        // accepted. On false, text holds only part of the file.
        if (text.size() + static_cast<size_t>(n) > limit) {
            ok = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

void TrustedKeys::load(const std::string& folder)
{
    // Reset first, so a missing folder (ENOENT) leaves nothing enforced and no keys.
    present = false;
    keys.clear();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT)
            return;
        // A folder that exists but cannot be listed holds keys nobody can use.
        present = true;
        warn(folder, strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    // Sorted, so keys load and warnings print in name order whatever order readdir gives.
    std::sort(names.begin(), names.end());
    // present counts names, not parsed keys: a folder whose files all fail still enforces
    // signatures with no usable key.
    present = !names.empty();
    for (const auto& name : names)
        loadFile(folder + "/" + name);
}

void TrustedKeys::loadFiles(const std::vector<std::string>& paths)
{
    keys.clear();
    // As in load, a list of files that all fail to parse still counts as present.
    present = !paths.empty();
    for (const auto& path : paths)
        loadFile(path);
}

bool TrustedKeys::loadFile(const std::string& path)
{
    std::string text;
    if (!readSmallFile(path, MINISIGN_FILE_MAX, text)) {
        warn(path, "cannot be read");
        return false;
    }
    MinisignKey key;
    std::string why;
    if (!parseMinisignKey(text, key, why)) {
        warn(path, why);
        return false;
    }
    keys.push_back(key);
    return true;
}

const MinisignKey* TrustedKeys::find(const MinisignKeyId& id) const
{
    // Linear search; when two files hold the same key id, the one loaded first is returned.
    for (const auto& key : keys)
        if (key.id == id)
            return &key;
    return nullptr;
}
