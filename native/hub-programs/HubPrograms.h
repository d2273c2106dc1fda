#pragma once

// The entry points of the hub's three programs, which share one executable:
// each runs as its own program's main would.
int qorutilMain(int argc, char** argv);
int qorWatchdogMain(int argc, char** argv);
int qorStartupMain(int argc, char** argv);
