// The hubs and the expiry day that a signature's trusted comment names.
#include "SignatureScope.h"

#include <cstdio>
#include <strings.h>

namespace {

const std::string FOR = "for:";
const std::string HUBS = "hubs:";
const std::string EXPIRES = "expires:";
const std::string VERSION = "version:";
// Device identifiers are 9 characters; a little slack, never unbounded.
const size_t HUB_ID_MAX = 32;

bool startsWith(const std::string& word, const std::string& prefix)
{
    // compare with a count of prefix.size() stops at the word's end, so a word shorter than its
    // prefix compares unequal instead of throwing; position 0 is always in range.
    return word.compare(0, prefix.size(), prefix) == 0;
}

bool leapYear(int year)
{
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysIn(int year, int month)
{
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12, which parseDay checks before calling; February gives 29
    // in 2024 and 28 in 2023.
    return month == 2 && leapYear(year) ? 29 : DAYS[month - 1];
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isIdCharacter(char c)
{
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
}

bool parseDay(const std::string& text, CalendarDay& day)
{
    // Only the exact form YYYY-MM-DD passes. Every other position must be a digit, so stoi below
    // never sees a sign or a blank and cannot throw.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isDigit(text[i]))
            return false;
    day.year = std::stoi(text.substr(0, 4));
    day.month = std::stoi(text.substr(5, 2));
    day.day = std::stoi(text.substr(8, 2));
    // For example, "2027-02-29" reads as 2027, 2, 29 but fails because February 2027 has 28 days;
    // "0000-01-01" fails on year >= 1.
    return day.year >= 1 && day.month >= 1 && day.month <= 12 && day.day >= 1 &&
           day.day <= daysIn(day.year, day.month);
}

bool parseVersion(const std::string& text, unsigned long& version)
{
    // Nine digits keep the value below 1000000000, within a 32-bit unsigned long, so stoul cannot
    // overflow. "0" passes, "007" does not.
    if (text.empty() || text.size() > 9 || (text[0] == '0' && text.size() > 1))
        return false;
    for (const char c : text)
        if (!isDigit(c))
            return false;
    version = std::stoul(text);
    return true;
}

bool parseHubs(const std::string& list, SignatureScope& scope)
{
    // Only the whole list "all" sets allHubs. Otherwise each comma-separated item must pass
    // isHubId, so "A,,B" or a trailing comma fails; the items taken before a failure stay in
    // scope.hubs.
    if (list == "all") {
        scope.allHubs = true;
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        // For "A,B": the first pass finds the comma at 1, takes "A" and moves start to 2; the
        // second finds no comma, takes "B" and returns true.
        const std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!isHubId(id))
            return false;
        scope.hubs.push_back(id);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

}  // namespace

bool parseSignedUse(const std::string& text, SignedUse& use)
{
    // Matches against signedUseText, so the two stay in step. None is never tried, so a bare
    // "for:" fails.
    for (const SignedUse known : {SignedUse::StickScript, SignedUse::StickArchive, SignedUse::Update})
        if (text == signedUseText(known)) {
            use = known;
            return true;
        }
    return false;
}

bool isHubId(const std::string& id)
{
    if (id.empty() || id.size() > HUB_ID_MAX)
        return false;
    for (const char c : id)
        if (!isIdCharacter(c))
            return false;
    return true;
}


// Year, then month, then day decide; an equal day is not after.
bool CalendarDay::after(const CalendarDay& other) const
{
    if (year != other.year)
        return year > other.year;
    if (month != other.month)
        return month > other.month;
    return day > other.day;
}

std::string CalendarDay::text() const
{
    char buffer[16];
    // A parsed day always prints as ten characters, such as 2027-01-31; the year is zero-padded to
    // four digits.
    snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    return buffer;
}

bool SignatureScope::allows(const std::string& hubId) const
{
    if (allHubs)
        return true;
    for (const auto& hub : hubs)
        if (!hubId.empty() && strcasecmp(hub.c_str(), hubId.c_str()) == 0)
            return true;
    return false;
}

bool parseCalendarDay(const std::string& text, CalendarDay& day)
{
    return parseDay(text, day);
}

bool parseVersionNumber(const std::string& text, unsigned long& version)
{
    return parseVersion(text, version);
}

std::string signedUseText(SignedUse use)
{
    switch (use) {
    case SignedUse::StickScript:
        return "stick-script";
    case SignedUse::StickArchive:
        return "stick-archive";
    case SignedUse::Update:
        return "update";
    case SignedUse::None:
        break;
    }
    return "";
}

namespace {

// One word of the comment into `scope`; false for an unknown, repeated or malformed one.
bool takeWord(const std::string& word, SignatureScope& scope)
{
    if (startsWith(word, FOR))
        return scope.use == SignedUse::None && parseSignedUse(word.substr(FOR.size()), scope.use);
    if (startsWith(word, HUBS)) {
        if (scope.namesHubs || !parseHubs(word.substr(HUBS.size()), scope))
            return false;
        scope.namesHubs = true;
        return true;
    }
    if (startsWith(word, EXPIRES)) {
        if (scope.expires || !parseDay(word.substr(EXPIRES.size()), scope.lastDay))
            return false;
        scope.expires = true;
        return true;
    }
    if (startsWith(word, VERSION)) {
        if (scope.versioned || !parseVersion(word.substr(VERSION.size()), scope.version))
            return false;
        scope.versioned = true;
        return true;
    }
    return false;
}

}  // namespace

bool parseSignatureScope(const std::string& comment, SignatureScope& scope)
{
    // Reset first, so a reused scope keeps nothing from an earlier comment.
    scope = SignatureScope();
    size_t end = 0;
    for (;;) {
        // Words are split on any of the six whitespace characters; runs of them and blanks at
        // either end make no empty words.
        const size_t start = comment.find_first_not_of(" \t\r\n\f\v", end);
        if (start == std::string::npos)
            break;
        end = comment.find_first_of(" \t\r\n\f\v", start);
        if (!takeWord(comment.substr(start, end == std::string::npos ? std::string::npos : end - start), scope))
            return false;
    }
    // version: must appear exactly when the use is update. "for:update version:12" passes, while
    // "for:update" and "for:stick-script version:3" fail; a comment without any for: word leaves
    // use None and passes only without a version.
    return scope.versioned == (scope.use == SignedUse::Update);
}
