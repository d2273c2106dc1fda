#pragma once

#include "Finding.h"

#include <string>

// Checks a folder meant to become a stick's first partition (vfat): names a
// vfat stick cannot hold or holds differently, and the script or archive the
// hub runs from it. `name` is how findings name the folder.
void checkStick(const std::string& folder, const std::string& name, Findings& findings);
