#pragma once

#include <string>
#include <vector>

// What a signature is for, as its trusted comment says: blank-separated words,
// each known word at most once, and no other word:
//   for:stick-script | for:stick-archive | for:update   (what it was made for)
//   hubs:all  or  hubs:ID[,ID...]   (device identifiers, as qorutil prints them)
//   expires:YYYY-MM-DD              (the last day it is good for; none: no end)
//   version:N                       (an update package's version; only there)
// minisign's own default words ("timestamp:...", "file:...", "hashed") are
// none of these: a comment holding them is unreadable, so they grant nothing.
struct CalendarDay {
    int year = 0;
    int month = 0;
    int day = 0;

    bool after(const CalendarDay& other) const;
    std::string text() const;  // YYYY-MM-DD
};

// A day as YYYY-MM-DD, from year 0001 on; false for anything else.
bool parseCalendarDay(const std::string& text, CalendarDay& day);

enum class SignedUse { None, StickScript, StickArchive, Update };

// The word after "for:" that names `use`.
std::string signedUseText(SignedUse use);

// The use that the word after "for:" names; false for any other word.
bool parseSignedUse(const std::string& text, SignedUse& use);

// A device identifier as a hub names itself: 1 to 32 letters, digits, '_', '.' or '-'.
bool isHubId(const std::string& id);

// A version as the "version:" word gives it: decimal digits without a
// leading zero, nine at most (they fit every hub's long).
bool parseVersionNumber(const std::string& text, unsigned long& version);

struct SignatureScope {
    SignedUse use = SignedUse::None;
    bool namesHubs = false;
    bool allHubs = false;
    std::vector<std::string> hubs;
    bool expires = false;
    CalendarDay lastDay;
    bool versioned = false;
    unsigned long version = 0;

    bool allows(const std::string& hubId) const;
};

// False for a comment with an unknown word, a word given twice, a value that
// is not exactly of its form, or an update's signature without its version
// (or a version on anything else).
bool parseSignatureScope(const std::string& comment, SignatureScope& scope);
