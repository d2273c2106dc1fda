// A .minisig file from a stick or beside an update package: what parses is
// the four lines minisign writes, the trusted comment is the third line's
// text, and the hubs and expiry day read from it are well formed.
#include "Fuzz.h"

#include "Minisign.h"
#include "SignatureCheck.h"

#include <string>

namespace {

void checkScope(const std::string& comment)
{
    SignatureScope scope;
    if (!parseSignatureScope(comment, scope))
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
    const Refusal refusal = ::checkScope(comment, scope.use, hub);
    FUZZ_CHECK(refusal.keypad.size() <= 16, "keypad '%s'", refusal.keypad.c_str());
    FUZZ_CHECK(refusal.refused() || scope.allows("H0ABC017F"), "allowed for another hub: %s", comment.c_str());
    FUZZ_CHECK(refusal.refused() || scope.use != SignedUse::None, "allowed for no purpose: %s", comment.c_str());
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
