#pragma once

#include "Finding.h"

#include <string>

// What the hub does with a script, which decides how much a fault matters.
enum class ScriptRole {
    Runs,       // the hub starts it directly: a stick's authorizer.sh or a package's installer
    Companion,  // a script beside it, which the one that runs may start
};

// Checks a script or program the hub is to start: its first line names an
// interpreter the hub has, its lines end in LF only; a program is built for
// the hub's processor. `name` is how findings name the file.
void checkScript(const std::string& content, const std::string& name, ScriptRole role, Findings& findings);
