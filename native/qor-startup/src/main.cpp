// qor-startup: runs once at boot; takes no arguments.
#include "HubPrograms.h"
#include "OrvelStartup.h"
#include "ProcessDefaults.h"

#include <cstdio>

int qorStartupMain(int, char**)
{
    restoreProcessDefaults();
    // Boot logs are read line by line, also when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return runStartup(startupSequence);
}
