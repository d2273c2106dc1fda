#pragma once

#include "BootFacts.h"

#include <string>

struct Verdict {
    bool ok = false;   // the boot did what it should
    std::string text;  // one line
};

Verdict judge(const BootFacts& facts);
