#include "BootWatch.h"

#include <algorithm>

namespace {

// For example, an event seen at 10.00 is printed by a flush at 10.09 but not by one at 10.05.
const double HOLD_BACK = 0.08;       // real seconds an event waits for earlier ones from other sources
const double SHOWN_PAUSE = 1.0;      // hub seconds without events shown as a pause
const double LIVE_PAUSE_REAL = 2.0;  // real seconds of quiet before "pausing" is shown

std::string joined(const nlohmann::json& args)
{
    std::string text;
    for (const auto& arg : args)
        text += (text.empty() ? "" : " ") + arg.get<std::string>();
    return text;
}

}  // namespace

BootWatch::BootWatch(double startReal_, double speedUp_, FILE* out_, BootFacts& facts_)
    : startReal(startReal_), speedUp(speedUp_), out(out_), facts(facts_)
{
}

void BootWatch::add(Event event)
{
    // The arrival number keeps events with equal times in the order they were added.
    event.order = order++;
    pending.push_back(std::move(event));
}

void BootWatch::consoleLine(const std::string& line, double seenReal)
{
    std::string shown;
    // Tabs become four spaces so that the printed columns stay aligned.
    for (char c : line)
        shown += c == '\t' ? std::string("    ") : std::string(1, c);
    add({seenReal, 0, Source::Console, "console", shown, nullptr});
}

void BootWatch::simulatorLine(const std::string& line, double seenReal)
{
    // Parsing without exceptions yields a discarded value for bad JSON; such lines, and lines
    // without t_ms, are dropped.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.contains("t_ms"))
        return;
    // Lines are seen a little after they are written; the smallest lag is the best estimate.
    simOffset = std::min(simOffset, seenReal - record["t_ms"].get<double>() / 1000);
    const std::string event = record.value("event", "");
    // State events are placed by the simulator's own clock through the offset. Config errors are
    // placed when seen, and every other event kind is ignored.
    if (event == "state")
        add({simOffset + record["t_ms"].get<double>() / 1000, 0, Source::Simulator, record.value("what", ""), "", record});
    else if (event == "config_error")
        add({seenReal, 0, Source::Simulator, "config", "controller configuration refused: " + record.value("error", ""), record});
}

void BootWatch::standInLine(const std::string& line, double seenReal)
{
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded())
        return;
    const double when = std::min(record.value("t", seenReal), seenReal);
    add({when, 0, Source::StandIn, record.value("tool", "?"), "", record});
}

void BootWatch::note(const std::string& kind, const std::string& text, double real)
{
    add({real, 0, Source::Watcher, kind, text, nullptr});
}

// Turns a simulator state record into words; an unknown "what" is printed as its raw JSON.
std::string BootWatch::describeState(const nlohmann::json& record) const
{
    const std::string what = record.value("what", "");
    if (what == "watchdog")
        return record.value("armed", false) ? "armed for " + std::to_string(record.value("period", 0)) + " s" : "disarmed";
    if (what == "leds")
        return record.value("blinking", false) ? "blinking" : "stopped";
    if (what == "reboot") {
        if (record.value("cancelled", false))
            return "pending reboot cancelled";
        const int delay = record.value("delay", 0);
        return delay == 0 ? "the board resets now" : "board reset in " + std::to_string(delay) + " s";
    }
    if (what == "clock")
        return "set to " + record.value("time", "");
    return record.dump();
}

void BootWatch::takeFacts(const Event& event)
{
    if (event.source == Source::Console) {
        BootFacts::Reported error;
        if (parseReportedError(event.text, error)) {
            error.duringUpdate = facts.showed("UPDATING");
            facts.errors.push_back(error);
        }
        // In console mode, a "Processing USB device on " line opens a mount with status 0, and a
        // later "mount: ... failed" line sets the most recent one to 1.
        if (mountsFromConsole && event.text.rfind("Processing USB device on ", 0) == 0)
            facts.mountStatuses.push_back(0);
        if (mountsFromConsole && !facts.mountStatuses.empty() && event.text.rfind("mount: ", 0) == 0 &&
            event.text.find(" failed") != std::string::npos)
            facts.mountStatuses.back() = 1;
    } else if (event.source == Source::StandIn && event.kind == "mount") {
        const auto& args = event.record["args"];
        // Only a four-argument "mount -t vfat" counts as a stick mount; a missing status is
        // recorded as -1.
        if (args.size() == 4 && args[0] == "-t" && args[1] == "vfat")
            facts.mountStatuses.push_back(event.record.value("status", -1));
    }
}

void BootWatch::emit(const Event& event)
{
    takeFacts(event);
    std::string kind = event.kind, text = event.text;
    if (event.source == Source::Simulator && kind == "keypad") {
        const int number = event.record.value("keypad", 1);
        text = event.record.value("text", "");
        // A repeat of the text a keypad already shows is dropped completely: it is neither printed
        // nor recorded.
        if (keypad[number] == text)
            return;
        keypad[number] = text;
        facts.keypadTexts.push_back(text);
        if (text == "REMOVE USB")
            removalAsked = true;
        // Keypad 2 repeating keypad 1 is recorded but not printed. If keypad 2 changes first and
        // keypad 1 follows, both are printed.
        if (number != 1 && keypad[1] == text)
            return;  // both keypads show it: told once
        kind = number == 1 ? "keypad" : "keypad " + std::to_string(number);
        text = "\"" + text + "\"";
    } else if (event.source == Source::Simulator && event.record.is_object() && event.record.value("event", "") == "state") {
        text = describeState(event.record);
    } else if (event.source == Source::StandIn) {
        text = joined(event.record["args"]);
        const int status = event.record.value("status", 0);
        if (status != 0)
            text += "  -> exit status " + std::to_string(status);
        const std::string why = event.record.value("note", "");
        // For a note "bound X", the name given to X through nameStick is shown, or X itself when X
        // has no name.
        if (why.compare(0, 6, "bound ") == 0) {
            const auto named = stickNames.find(why.substr(6));
            text += "  (the stick " + (named != stickNames.end() ? named->second : why.substr(6)) + ")";
        }
    }
    // Hub time is (real - startReal) * speedUp, never below zero; an event 3.5 real seconds after
    // the start with a speed-up of 60 prints as 210.00.
    const double hub = std::max(0.0, (event.real - startReal) * speedUp);
    if (hub - lastPrintedHub >= SHOWN_PAUSE)
        fprintf(out, "%8s  %-9s %.1f s pause\n", "", "...", hub - lastPrintedHub);
    // lastPrintedHub never goes back, so an event timed before the last printed one keeps its own
    // time but adds no pause.
    lastPrintedHub = std::max(lastPrintedHub, hub);
    pauseShown = false;
    fprintf(out, "%8.2f  %-9s %s\n", hub, kind.c_str(), text.c_str());
    facts.lastEvent = kind + " " + text;
    fflush(out);
}

void BootWatch::flush(double nowReal, bool all)
{
    std::stable_sort(pending.begin(), pending.end(), [](const Event& a, const Event& b) {
        return a.real != b.real ? a.real < b.real : a.order < b.order;
    });
    size_t done = 0;
    // The queue is sorted, so the first event that is not old enough means none after it are
    // either.
    while (done < pending.size() && (all || pending[done].real < nowReal - HOLD_BACK))
        emit(pending[done++]);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(done));
    // For example, with a speed-up of 60 and the last line at hub 120, the last line was 2 real
    // seconds after the start. At 5 real seconds after the start the quiet is 3 s, which exceeds
    // 2, so "pausing (180 s so far)" is printed once until the next emit.
    const double quietReal = nowReal - (startReal + lastPrintedHub / speedUp);
    if (!all && !pauseShown && pending.empty() && quietReal > LIVE_PAUSE_REAL) {
        fprintf(out, "%8s  %-9s pausing (%.0f s so far)...\n", "", "...", quietReal * speedUp);
        fflush(out);
        pauseShown = true;
    }
}
