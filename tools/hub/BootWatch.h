#pragma once

#include "BootFacts.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The live timeline of one boot: lines of the console, the simulator's record
// and the stand-ins' record, merged by time and printed in hub time (real time
// times the speed-up) a moment after they happen, with the pauses between them.
// Gathers the facts the verdict is judged from on the way.
class BootWatch {
public:
    enum class Source { Console, Simulator, StandIn, Watcher };

    BootWatch(double startReal, double speedUp, FILE* out, BootFacts& facts);

    // One line of a source, seen at `seenReal` (wall-clock seconds).
    void consoleLine(const std::string& line, double seenReal);
    void simulatorLine(const std::string& line, double seenReal);
    void standInLine(const std::string& line, double seenReal);
    void note(const std::string& kind, const std::string& text, double real);

    // Prints what is older than the hold-back; everything with `all`.
    void flush(double nowReal, bool all);
    bool keypadsAskForRemoval() const { return removalAsked; }
    // How the timeline names a stick's folder (a --dry-run copy by its original's name).
    void nameStick(const std::string& folder, const std::string& name) { stickNames[folder] = name; }
    // Without the stand-ins' record, the stick mounts are told by the console:
    // the startup task's "Processing USB device" line, then mount's own failure.
    void takeMountsFromConsole() { mountsFromConsole = true; }

private:
    struct Event {
        double real;
        long order;
        Source source;
        std::string kind;
        std::string text;
        nlohmann::json record;
    };

    void add(Event event);
    void emit(const Event& event);
    void takeFacts(const Event& event);
    std::string describeState(const nlohmann::json& record) const;

    double startReal;
    double speedUp;
    FILE* out;
    BootFacts& facts;
    std::vector<Event> pending;
    long order = 0;
    double simOffset = 1e18;  // wall-clock time of the simulator's t_ms 0, as best seen
    double lastPrintedHub = 0;
    bool pauseShown = false;
    std::map<int, std::string> keypad;
    bool removalAsked = false;
    std::map<std::string, std::string> stickNames;
    bool mountsFromConsole = false;
};
