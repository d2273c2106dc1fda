// qor-second-read FILE REPLACEMENT READY: makes FILE answer its second read
// differently from its first. Once FILE has been read and closed, REPLACEMENT
// (in the same folder) is renamed over it. READY is created once the watch is
// in place. Gives up after a minute; exit status 0 when the swap was made.
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: qor-second-read FILE REPLACEMENT READY\n");
        return 2;
    }
    const std::string file = argv[1];
    const int watcher = inotify_init1(IN_CLOEXEC);
    if (watcher < 0 || inotify_add_watch(watcher, folderOf(file).c_str(), IN_ACCESS | IN_CLOSE_NOWRITE) < 0) {
        perror("qor-second-read: inotify");
        return 1;
    }
    if (FILE* ready = fopen(argv[3], "w"))
        fclose(ready);
    const std::string name = baseName(file);
    bool read = false;
    alignas(inotify_event) char buffer[4096];
    pollfd wait = {watcher, POLLIN, 0};
    while (poll(&wait, 1, 60000) > 0) {
        const ssize_t n = ::read(watcher, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0 || name != event->name)
                continue;
            if (event->mask & IN_ACCESS)
                read = true;
            else if ((event->mask & IN_CLOSE_NOWRITE) && read) {
                if (rename(argv[2], argv[1]) != 0) {
                    perror("qor-second-read: rename");
                    return 1;
                }
                return 0;
            }
        }
    }
    fprintf(stderr, "qor-second-read: %s was never read\n", argv[1]);
    return 1;
}
