// The hubs and the expiry day that a signature's trusted comment names.
#include "SignatureScope.h"

#include <cstdio>
#include <strings.h>

namespace {

const std::string HUBS = "hubs:";
const std::string EXPIRES = "expires:";
// Device identifiers are 9 characters; a little slack, never unbounded.
const size_t HUB_ID_MAX = 32;

bool startsWith(const std::string& word, const std::string& prefix)
{
    return word.compare(0, prefix.size(), prefix) == 0;
}

bool leapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysIn(int year, int month)
{
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : DAYS[month - 1];
}

bool parseDay(const std::string& text, CalendarDay& day)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    day.year = std::stoi(text.substr(0, 4));
    day.month = std::stoi(text.substr(5, 2));
    day.day = std::stoi(text.substr(8, 2));
    return day.month >= 1 && day.month <= 12 && day.day >= 1 && day.day <= daysIn(day.year, day.month);
}

bool parseHubs(const std::string& list, SignatureScope& scope)
{
    if (list == "all") {
        scope.allHubs = true;
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (id.empty() || id.size() > HUB_ID_MAX)
            return false;
        scope.hubs.push_back(id);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

}  // namespace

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

bool parseSignatureScope(const std::string& comment, SignatureScope& scope)
{
    scope = SignatureScope();
    size_t end = 0;
    for (;;) {
        const size_t start = comment.find_first_not_of(" \t\r\n\f\v", end);
        if (start == std::string::npos)
            break;
        end = comment.find_first_of(" \t\r\n\f\v", start);
        const std::string word = comment.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (startsWith(word, HUBS)) {
            if (scope.namesHubs || !parseHubs(word.substr(HUBS.size()), scope))
                return false;
            scope.namesHubs = true;
        } else if (startsWith(word, EXPIRES)) {
            if (scope.expires || !parseDay(word.substr(EXPIRES.size()), scope.lastDay))
                return false;
            scope.expires = true;
        }
    }
    return true;
}
