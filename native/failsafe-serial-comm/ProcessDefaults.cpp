#include "ProcessDefaults.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Each closed standard descriptor gets /dev/null; open() takes the lowest
// free number, so filling from 0 upwards puts each one on its own number.
void openMissingStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (isOpen(fd))
            continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

void restoreProcessDefaults()
{
    openMissingStandardDescriptors();
    signal(SIGCHLD, SIG_DFL);
}
