// qor-signature-bench KEY_FOLDER FILE [RUNS]: checks FILE against FILE.minisig
// and the keys RUNS times (default 1), as qor-startup checks a stick's script or
// archive (by its name) or an update package; for timing on the board. Prints
// the refusal, if any.
#include "SignatureCheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: qor-signature-bench KEY_FOLDER FILE [RUNS]\n");
        return 2;
    }
    const std::string name = std::string(argv[2]).substr(std::string(argv[2]).rfind('/') + 1);
    const SignedUse use = name == "authorizer.sh"       ? SignedUse::StickScript
                          : name == "authorizer.tar.gz" ? SignedUse::StickArchive
                                                        : SignedUse::Update;
    TrustedKeys keys;
    keys.load(argv[1]);
    const std::string file = argv[2];
    const int runs = argc > 3 ? atoi(argv[3]) : 1;
    // The scope's facts are the controller's and the hub's memory; a hubs:all
    // signature without an expiry day needs none of them (floor 0).
    const HubFacts hub{[] { return std::string(); }, [] { return ClockReading(); }, HubMemory()};
    Refusal refusal;
    for (int i = 0; i < runs; ++i)
        refusal = checkSignedFile(file, file + ".minisig", keys, use, hub);
    if (refusal.refused()) {
        fprintf(stderr, "refused: %s\n", refusal.reason.c_str());
        return 1;
    }
    return 0;
}
