#pragma once

#include <string>
#include <vector>

// What one boot did, as the simulator, the stand-ins and the console showed
// it; the verdict is judged from these.
struct BootFacts {
    struct Reported {
        int code = -1;
        bool hasDetail = false;
        long detail = 0;
        bool duringUpdate = false;  // after the keypads showed UPDATING
        std::string line;
    };

    bool stickGiven = false;
    bool packageGiven = false;
    int exitStatus = -1;  // of the init script; -1 when it did not end
    double timeLimit = 0;
    bool timedOut = false;
    bool hubStopped = false;  // the hub itself ended before qor-startup did

    std::vector<std::string> keypadTexts;  // every text any keypad was sent, in order
    std::vector<Reported> errors;          // ERROR lines of the console
    std::vector<int> mountStatuses;        // of the stick mounts (mount -t vfat)
    std::vector<std::string> stickFilesAdded;  // names new in the first stick's folder
    bool packageStillThere = false;
    std::string lastEvent;

    bool showed(const std::string& text) const;
};

// ERROR: ... "#10, detail #5 (thrown from ...)" into its code and detail.
bool parseReportedError(const std::string& line, BootFacts::Reported& reported);
