#pragma once

#include "HubMemory.h"
#include "Minisign.h"
#include "SignatureScope.h"
#include "TrustedKeys.h"

#include <functional>
#include <string>

// Why a signed file may not be used on this hub; no reason: it may.
struct Refusal {
    std::string reason;  // for the console: "unknown key", "expired on 2027-01-31", ...
    std::string keypad;  // at most 16 characters
    // A later boot may judge otherwise (the clock, the keys, the hub's memory):
    // what was refused is kept to be tried again, not set aside.
    bool passing = false;

    bool refused() const { return !reason.empty(); }
};

// One reading of the controller clock, as far as a signature's expiry needs it.
struct ClockReading {
    bool read = false;
    bool stopped = false;
    CalendarDay today;
};

// What the hub knows of itself, asked for only when a signature needs it.
struct HubFacts {
    std::function<std::string()> deviceId;
    std::function<ClockReading()> clock;
    // The version floor and the latest day seen; none unless given.
    HubMemory memory;
};

// The controller's answers: getAuthID and the controller clock.
HubFacts controllerFacts();

// Everything that the signature file alone decides, before a byte of the
// signed file is read: its form, the key, the global signature over the
// trusted comment, then what the comment says: the purpose, the hubs, the
// version against the floor and the expiry day.
Refusal judgeSignature(const std::string& signatureText, const TrustedKeys& keys, SignedUse use, const HubFacts& hub,
                       MinisignSignature& signature, SignatureScope& scope);

// Whether `file` is what the judged signature covers.
bool verifySignedFile(const std::string& file, const MinisignSignature& signature, const TrustedKeys& keys);

// The whole check of `file` against its signature file `signatureFile`.
Refusal checkSignedFile(const std::string& file, const std::string& signatureFile, const TrustedKeys& keys,
                        SignedUse use, const HubFacts& hub);

// The parts of the check after the signatures, for a comment that verified.
Refusal checkScope(const std::string& trustedComment, SignedUse use, const HubFacts& hub, SignatureScope& scope);
Refusal checkScope(const std::string& trustedComment, SignedUse use, const HubFacts& hub);
