/*
 * Turns the facts gathered during one boot into a pass or fail and a single line of text. judge
 * first checks for a timeout or a stopped hub. It then asks judgeStick and judgeUpdate for one
 * part each, and adds the init program's exit status when no update error already accounts for it.
 * The parts are joined with "; ", and Parts turns ok false at the first bad one.
 */
#include "Verdict.h"

#include <algorithm>
#include <regex>

bool BootFacts::showed(const std::string& text) const
{
    return std::find(keypadTexts.begin(), keypadTexts.end(), text) != keypadTexts.end();
}

bool parseReportedError(const std::string& line, BootFacts::Reported& reported)
{
    // Matches a console line such as "ERROR: x: #10, detail #-1": group 1 is the code and group 3
    // the optional signed detail.
    static const std::regex pattern("^ERROR: .*: #([0-9]+)(, detail #(-?[0-9]+))?");
    std::smatch match;
    if (!std::regex_search(line, match, pattern))
        return false;
    reported.code = std::stoi(match[1]);
    reported.hasDetail = match[3].matched;
    // With no detail, detail is 0, so a caller that prints detail directly shows 0.
    reported.detail = reported.hasDetail ? std::stol(match[3]) : 0;
    reported.line = line;
    return true;
}

namespace {

// Codes carried by those ERROR lines; they only choose the wording below.
const int CHILD_PROCESS_FAILED = 7;
const int SCRIPT_FAILED = 10;
const int FILE_SETUP_FAILED = 13;
const int LOG_ARCHIVE_FAILED = 15;

std::string withDetail(const BootFacts::Reported& error)
{
    return "error #" + std::to_string(error.code) +
           (error.hasDetail ? ", detail " + std::to_string(error.detail) : std::string());
}

std::string stickFailure(const BootFacts::Reported& error)
{
    // For this code the detail is the script's exit status.
    if (error.code == SCRIPT_FAILED)
        return "script exited with status " + std::to_string(error.detail);
    if (error.code == CHILD_PROCESS_FAILED)
        return "script could not be started, or was killed (" + withDetail(error) + "; see auth_usb.log)";
    if (error.code == LOG_ARCHIVE_FAILED)
        return "log archive not written: tar exited with status " + std::to_string(error.detail);
    if (error.code == FILE_SETUP_FAILED)
        return "authorizer.tar.gz could not be unpacked or its script made executable (" + withDetail(error) + ")";
    return "stick processing failed (" + withDetail(error) + ")";
}

std::string updateFailure(const BootFacts::Reported& error)
{
    if (error.code == SCRIPT_FAILED)
        return "installer exited with status " + std::to_string(error.detail);
    if (error.code == CHILD_PROCESS_FAILED)
        return "installer could not be started, or was killed (" + withDetail(error) + "; see /tmp/update-err.txt)";
    if (error.code == FILE_SETUP_FAILED)
        return "package could not be unpacked, or has no installer to make executable (" + withDetail(error) + ")";
    return "update failed (" + withDetail(error) + ")";
}

std::string logArchive(const BootFacts& facts)
{
    // The log archive is the first new top-level file, in path order, whose name ends in
    // logs.tar.gz with at least one character before it.
    for (const auto& name : facts.stickFilesAdded)
        if (name.size() > 11 && name.compare(name.size() - 11, 11, "logs.tar.gz") == 0)
            return name;
    return "";
}

struct Parts {
    bool ok = true;
    std::vector<std::string> texts;
    void good(const std::string& text) { texts.push_back(text); }
    void bad(const std::string& text)
    {
        texts.push_back(text);
        ok = false;
    }
};

void judgeStick(const BootFacts& facts, Parts& parts)
{
    // Only the first error outside the update is told; update errors are left to judgeUpdate.
    for (const auto& error : facts.errors)
        if (!error.duringUpdate) {
            parts.bad(stickFailure(error));
            return;
        }
    if (facts.mountStatuses.empty()) {
        parts.bad("the stick was not processed (never mounted)");
        return;
    }
    // Only the first mount status is judged, and 1 is taken as a failed mount.
    if (facts.mountStatuses.front() == 1) {
        parts.bad("the stick could not be mounted");
        return;
    }
    // A processed stick must leave a log archive; a keypad showing NO FILE means there was no
    // script, which still counts as good.
    const std::string archive = logArchive(facts);
    if (archive.empty())
        parts.bad("stick processed, but no log archive was written");
    else if (facts.showed("NO FILE"))
        parts.good("stick processed (no script on it), archive " + archive + " written");
    else
        parts.good("stick processed, archive " + archive + " written");
}

void judgeUpdate(const BootFacts& facts, Parts& parts, bool stickScriptRan)
{
    for (const auto& error : facts.errors)
        if (error.duringUpdate) {
            parts.bad(updateFailure(error));
            return;
        }
    // Installed means a keypad showed UPDATED! and the package file is gone. A package still in
    // place counts as good only when the stick's script ran and no keypad showed UPDATING.
    if (facts.showed("UPDATED!") && !facts.packageStillThere)
        parts.good("update installed");
    else if (!facts.showed("UPDATING") && stickScriptRan && facts.packageStillThere)
        parts.good("update not tried: the stick's authorizer script ran, so the package waits for the next boot");
    else
        parts.bad("update not installed");
}

}  // namespace

Verdict judge(const BootFacts& facts)
{
    Parts parts;
    if (facts.timedOut)
        parts.bad("boot failed: qor-startup had not ended after " + std::to_string(static_cast<int>(facts.timeLimit)) +
                  " s (last: " + facts.lastEvent + ")");
    else if (facts.hubStopped)
        parts.bad("boot failed: the hub stopped before qor-startup ended (last: " + facts.lastEvent + ")");
    bool stickScriptRan = false;
    if (facts.stickGiven) {
        judgeStick(facts, parts);
        // The stick's script is taken to have run when the stick part passed, the stick was
        // mounted, and no keypad showed NO FILE.
        stickScriptRan = parts.ok && !facts.showed("NO FILE") && !facts.mountStatuses.empty() &&
                         facts.mountStatuses.front() != 1;
    }
    if (facts.packageGiven)
        judgeUpdate(facts, parts, stickScriptRan);
    // After a normal end, a nonzero exit status fails the boot even when every part was good. Its
    // text goes first and carries the last reported error, e.g. "boot failed: qor-startup exited
    // with status 1 (error #13)".
    if (!facts.timedOut && !facts.hubStopped && facts.exitStatus != 0) {
        // An installer's failure ends the task with status 1: the update's part tells it already.
        const bool toldByUpdate = facts.packageGiven && std::any_of(facts.errors.begin(), facts.errors.end(),
                                                                    [](const auto& e) { return e.duringUpdate; });
        if (!toldByUpdate) {
            std::string why = "boot failed: qor-startup exited with status " + std::to_string(facts.exitStatus);
            if (!facts.errors.empty())
                why += " (" + withDetail(facts.errors.back()) + ")";
            parts.texts.insert(parts.texts.begin(), why);
        }
        parts.ok = false;
    }
    // No stick, no package and a clean end leave no parts, and that is a pass.
    if (parts.texts.empty())
        parts.good("boot completed: no stick, no update");
    Verdict verdict;
    verdict.ok = parts.ok;
    for (size_t i = 0; i < parts.texts.size(); ++i)
        verdict.text += (i == 0 ? "" : "; ") + parts.texts[i];
    return verdict;
}
