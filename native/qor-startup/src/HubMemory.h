#pragma once

#include "SignatureScope.h"

#include <string>

// What a hub that holds keys remembers across boots and updates: the version
// floor (the highest package version it has installed) and the latest day its
// controller clock has shown. One small text file each in `folder`; an empty
// folder name remembers nothing (floor 0, no day).
extern const char* const HUB_MEMORY_FOLDER;

struct HubMemory {
    std::string folder;

    // 0 when nothing was installed yet; false when the file is there but
    // cannot be read as a version.
    bool versionFloor(unsigned long& floor) const;
    // Raised to `version` if that is higher; false when it cannot be written.
    bool raiseVersionFloor(unsigned long version) const;
    // `known` false when no day was remembered yet (or the file is unreadable).
    void latestDay(CalendarDay& day, bool& known) const;
    bool rememberDay(const CalendarDay& day) const;

    std::string floorFile() const { return folder + "/version-floor"; }
    std::string dayFile() const { return folder + "/latest-day"; }

private:
    bool replaceFile(const std::string& path, const std::string& text) const;
};
