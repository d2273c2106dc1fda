// The hub's three programs are one executable installed under three names (hard
// links, so that /proc/PID/exe, and with it killall, still tells them apart):
// the name it was started by chooses the program, as BusyBox does with its applets.
#include "HubPrograms.h"

#include <cstdio>
#include <cstring>

namespace {

const int EXIT_USAGE = 2;

struct Program {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Program PROGRAMS[] = {
    {"qorutil", qorutilMain},
    {"qor-watchdog", qorWatchdogMain},
    {"qor-startup", qorStartupMain},
};

const char* baseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = argc > 0 && argv[0] != nullptr ? baseName(argv[0]) : "";
    for (const Program& program : PROGRAMS) {
        if (strcmp(name, program.name) == 0)
            return program.run(argc, argv);
    }
    fprintf(stderr, "%s: this program answers only to the names qorutil, qor-watchdog and qor-startup\n",
            name[0] != 0 ? name : "(no name)");
    return EXIT_USAGE;
}
