// A .minisig file from a stick or beside an update package: what parses is
// the four lines minisign writes, the trusted comment is the third line's
// text, and the hubs and expiry day read from it are well formed. Whether a
// comment is readable at all is held against a model of the rules written
// apart from the parser.
#include "Fuzz.h"

#include "Minisign.h"
#include "SignatureCheck.h"

#include <string>

namespace {

// The model: blank-separated words, each name once, each value of its form,
// and a version exactly on an update's.
bool modelDay(const std::string& v)
{
    if (v.size() != 10 || v[4] != '-' || v[7] != '-')
        return false;
    int n[3] = {0, 0, 0};
    const size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
    for (int part = 0; part < 3; ++part)
        for (size_t i = starts[part]; i < starts[part] + lengths[part]; ++i) {
            if (v[i] < '0' || v[i] > '9')
                return false;
            n[part] = n[part] * 10 + (v[i] - '0');
        }
    const int year = n[0], month = n[1], day = n[2];
    const bool leap = year % 400 == 0 || (year % 100 != 0 && year % 4 == 0);
    const int last = month == 2 ? 28 + leap : 30 + ((month + (month > 7)) & 1);
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= last;
}

bool modelId(const std::string& id)
{
    static const std::string ALLOWED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";
    return !id.empty() && id.size() <= 32 && id.find_first_not_of(ALLOWED) == std::string::npos;
}

bool modelHubs(const std::string& v)
{
    if (v == "all")
        return true;
    std::string id;
    for (const char c : v + ",") {
        if (c != ',') {
            id += c;
            continue;
        }
        if (!modelId(id))
            return false;
        id.clear();
    }
    return true;
}

bool modelVersion(const std::string& v)
{
    return !v.empty() && v.size() <= 9 && (v == "0" || v[0] != '0') &&
           v.find_first_not_of("0123456789") == std::string::npos;
}

bool modelReadable(const std::string& comment)
{
    std::string seen, purpose;
    bool versioned = false;
    std::string word;
    for (const char c : comment + " ") {
        if (std::string(" \t\r\n\f\v").find(c) == std::string::npos) {
            word += c;
            continue;
        }
        if (word.empty())
            continue;
        const size_t colon = word.find(':');
        const std::string name = colon == std::string::npos ? "" : word.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : word.substr(colon + 1);
        if (name.empty() || seen.find("<" + name + ">") != std::string::npos)
            return false;
        seen += "<" + name + ">";
        if (name == "for" && (value == "stick-script" || value == "stick-archive" || value == "update"))
            purpose = value;
        else if (name == "version" && modelVersion(value))
            versioned = true;
        else if (!(name == "hubs" && modelHubs(value)) && !(name == "expires" && modelDay(value)))
            return false;
        word.clear();
    }
    return versioned == (purpose == "update");
}

void checkScope(const std::string& comment)
{
    SignatureScope scope;
    const bool readable = parseSignatureScope(comment, scope);
    FUZZ_CHECK(readable == modelReadable(comment), "parser %d, model %d: '%s'", readable, !readable, comment.c_str());
    if (!readable)
        return;
    for (const auto& hub : scope.hubs) {
        FUZZ_CHECK(!hub.empty() && hub.size() <= 32, "hub '%s'", hub.c_str());
        FUZZ_CHECK(hub.find_first_of(", \t\n\r\v\f") == std::string::npos, "hub '%s'", hub.c_str());
    }
    FUZZ_CHECK(!scope.allHubs || scope.hubs.empty(), "all hubs and a list");
    if (scope.expires) {
        const CalendarDay& day = scope.lastDay;
        FUZZ_CHECK(day.month >= 1 && day.month <= 12 && day.day >= 1 && day.day <= 31, "%s", day.text().c_str());
        FUZZ_CHECK(day.text().size() == 10, "%s", day.text().c_str());
    }
    const HubFacts hub{[] { return std::string("H0ABC017F"); }, [] { return ClockReading{true, false, {2024, 3, 7}}; },
                       HubMemory()};
    // Judged for each use the hub has: allowed for the one it names alone.
    for (const SignedUse use : {SignedUse::StickScript, SignedUse::StickArchive, SignedUse::Update}) {
        const Refusal refusal = ::checkScope(comment, use, hub);
        FUZZ_CHECK(refusal.keypad.size() <= 16, "keypad '%s'", refusal.keypad.c_str());
        FUZZ_CHECK(refusal.refused() || scope.allows("H0ABC017F"), "allowed for another hub: %s", comment.c_str());
        FUZZ_CHECK(refusal.refused() || scope.use == use, "allowed for %s, made for %s: %s",
                   signedUseText(use).c_str(),
                   scope.use == SignedUse::None ? "no purpose" : signedUseText(scope.use).c_str(), comment.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    MinisignSignature signature;
    std::string why;
    const bool parsed = parseMinisignSignature(text, signature, why);
    FUZZ_CHECK(parsed == why.empty(), "a reason exactly for a refusal: '%s'", why.c_str());
    if (parsed) {
        FUZZ_CHECK(size <= MINISIGN_FILE_MAX, "%zu bytes parsed", size);
        FUZZ_CHECK(signature.trustedComment.size() <= 1024, "a comment of %zu bytes",
                   signature.trustedComment.size());
        FUZZ_CHECK(signature.trustedComment.find('\n') == std::string::npos, "a line end in the comment");
        const std::string line = "\ntrusted comment: " + signature.trustedComment;
        FUZZ_CHECK(text.find(line) != std::string::npos, "the comment is not the third line's text");
    }
    // The scope is read only from a verified comment; its parser must stand any text all the same.
    checkScope(text.substr(0, 2048));
    return 0;
}
