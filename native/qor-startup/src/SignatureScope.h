#pragma once

#include <string>
#include <vector>

// Which hubs a signature is for and until when, as its trusted comment says:
// blank-separated words, among them
//   hubs:all  or  hubs:ID[,ID...]   (device identifiers, as qorutil prints them)
//   expires:YYYY-MM-DD              (the last day it is good for; none: no end)
// Other words (minisign's own "timestamp:..." and "file:...") are ignored.
struct CalendarDay {
    int year = 0;
    int month = 0;
    int day = 0;

    bool after(const CalendarDay& other) const;
    std::string text() const;  // YYYY-MM-DD
};

struct SignatureScope {
    bool namesHubs = false;
    bool allHubs = false;
    std::vector<std::string> hubs;
    bool expires = false;
    CalendarDay lastDay;

    bool allows(const std::string& hubId) const;
};

// False for a comment that says either thing twice, or says it unreadably.
bool parseSignatureScope(const std::string& comment, SignatureScope& scope);
