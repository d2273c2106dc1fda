#pragma once

#include "Minisign.h"
#include "SignatureScope.h"
#include "TrustedKeys.h"

#include <functional>
#include <string>

// Why a signed file may not be used on this hub; no reason: it may.
struct Refusal {
    std::string reason;  // for the console: "unknown key", "expired on 2027-01-31", ...
    std::string keypad;  // at most 16 characters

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
};

// The controller's answers: getAuthID and the controller clock.
HubFacts controllerFacts();

// Checks `file` against its minisign signature `signatureFile` and the keys:
// the algorithm, the key, the signature over the file, the global signature
// over the trusted comment, then the hubs and the expiry day it names.
Refusal checkSignedFile(const std::string& file, const std::string& signatureFile, const TrustedKeys& keys,
                        const HubFacts& hub);

// The parts of the check after the signatures, for a signature that verified.
Refusal checkScope(const std::string& trustedComment, const HubFacts& hub);
