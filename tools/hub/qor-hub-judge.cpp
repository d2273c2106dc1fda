// qor-hub-judge: a signature judged on the host by the hub's own code, the
// units qor-startup checks sticks and packages with, for qor-hub check --trust
// and boot --trust. One "name: value" line each:
//   qor-hub-judge --key PUB          the key file as a hub reads it: "key: ID",
//                                    or "unusable: WHY" (exit 1)
//   qor-hub-judge --use USE --today YYYY-MM-DD [--hub ID] [--floor N]
//                 [--beside STICK_FOLDER] --key PUB... FILE SIGNATURE
//                                    "verdict: good" or "verdict: refused",
//                                    then "reason:", "keypad:", "passing:", and
//                                    what the comment names: "key:" (the file
//                                    that verified it), "purpose:", "hubs:",
//                                    "expires:", "version:" (exit 0 good, 1 refused)
// Without --hub the signature is judged for the first hub it names. With
// --beside, a good stick script is refused when unsigned files lie beside it
// on the stick. Exit 2: a usage error.
#include "SignatureCheck.h"
#include "UsbDrive.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Request {
    std::vector<std::string> keys;
    SignedUse use = SignedUse::None;
    CalendarDay today;
    bool todayGiven = false;
    std::string hub;
    bool hubGiven = false;
    unsigned long floor = 0;
    std::string beside;
    std::vector<std::string> files;
};

int usage(const std::string& why)
{
    fprintf(stderr, "qor-hub-judge: %s\n", why.c_str());
    return 2;
}

bool parse(int argc, char** argv, Request& request, std::string& why)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("--", 0) != 0) {
            request.files.push_back(option);
            continue;
        }
        if (i + 1 >= argc) {
            why = option + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        bool good = true;
        if (option == "--key")
            request.keys.push_back(value);
        else if (option == "--use")
            good = parseSignedUse(value, request.use);
        else if (option == "--today")
            good = request.todayGiven = parseCalendarDay(value, request.today);
        else if (option == "--hub")
            good = request.hubGiven = !value.empty();
        else if (option == "--floor")
            good = parseVersionNumber(value, request.floor);
        else if (option == "--beside")
            request.beside = value;
        else
            good = false;
        if (option == "--hub")
            request.hub = value;
        if (!good) {
            why = "bad " + option + " " + value;
            return false;
        }
    }
    return true;
}

int showKey(const std::string& path)
{
    std::string text, why;
    MinisignKey key;
    if (!readSmallFile(path, MINISIGN_FILE_MAX, text)) {
        printf("unusable: cannot be read\n");
        return 1;
    }
    if (!parseMinisignKey(text, key, why)) {
        printf("unusable: %s\n", why.c_str());
        return 1;
    }
    printf("key: %s\n", keyIdText(key.id).c_str());
    return 0;
}

// The hub's memory, as a folder of its own holding the floor.
class FloorFolder {
public:
    explicit FloorFolder(unsigned long floor)
    {
        char pattern[] = "/tmp/qor-hub-judge.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        memory.folder = folder + "/memory";
        memory.raiseVersionFloor(floor);
    }
    ~FloorFolder()
    {
        if (folder.empty())
            return;
        unlink(memory.floorFile().c_str());
        unlink(memory.dayFile().c_str());
        rmdir(memory.folder.c_str());
        rmdir(folder.c_str());
    }
    FloorFolder(const FloorFolder&) = delete;
    FloorFolder& operator=(const FloorFolder&) = delete;

    bool ready() const { return !folder.empty(); }
    HubMemory memory;

private:
    std::string folder;
};

std::string hubsText(const SignatureScope& scope)
{
    if (!scope.namesHubs)
        return "";
    if (scope.allHubs)
        return "all";
    std::string text;
    for (const auto& hub : scope.hubs)
        text += (text.empty() ? "" : ",") + hub;
    return text;
}

void showScope(const SignatureScope& scope)
{
    printf("purpose: %s\n", signedUseText(scope.use).c_str());
    printf("hubs: %s\n", hubsText(scope).c_str());
    printf("expires: %s\n", scope.expires ? scope.lastDay.text().c_str() : "");
    printf("version: %s\n", scope.versioned ? std::to_string(scope.version).c_str() : "");
}

// The key file that holds the signature's key, as the one that verified it.
std::string keyFileOf(const Request& request, const MinisignKeyId& id)
{
    for (const auto& path : request.keys) {
        std::string text, why;
        MinisignKey key;
        if (readSmallFile(path, MINISIGN_FILE_MAX, text) && parseMinisignKey(text, key, why) && key.id == id)
            return path;
    }
    return "";
}

int judge(const Request& request)
{
    TrustedKeys keys;
    keys.loadFiles(request.keys);
    const std::string& file = request.files[0];
    const std::string& signatureFile = request.files[1];
    std::string text, why;
    MinisignSignature signature;
    SignatureScope named;
    if (readSmallFile(signatureFile, MINISIGN_FILE_MAX, text) && parseMinisignSignature(text, signature, why))
        parseSignatureScope(signature.trustedComment, named);
    std::string hub = request.hub;
    if (!request.hubGiven && !named.allHubs && !named.hubs.empty())
        hub = named.hubs.front();
    FloorFolder floor(request.floor);
    if (!floor.ready())
        return usage("no scratch folder for the version floor");
    const CalendarDay today = request.today;
    const HubFacts facts{[hub] { return hub; }, [today] { return ClockReading{true, false, today}; }, floor.memory};
    Refusal refusal = checkSignedFile(file, signatureFile, keys, request.use, facts);
    if (!refusal.refused() && !request.beside.empty()) {
        const std::string other = firstUnsignedBesideScript(request.beside);
        if (!other.empty())
            refusal = {"unsigned file beside the script: " + other, "UNSIGNED FILES", false};
    }
    printf("verdict: %s\n", refusal.refused() ? "refused" : "good");
    printf("reason: %s\n", refusal.reason.c_str());
    printf("keypad: %s\n", refusal.keypad.c_str());
    printf("passing: %s\n", refusal.passing ? "yes" : "no");
    const bool verified = refusal.reason.rfind("unknown key", 0) != 0 && refusal.reason != "bad signature" &&
                          refusal.reason != "no signature" && refusal.reason != "no usable key";
    printf("key: %s\n", verified ? keyFileOf(request, signature.keyId).c_str() : "");
    if (verified && refusal.reason != "unreadable trusted comment")
        showScope(named);
    return refusal.refused() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Request request;
    std::string why;
    if (!parse(argc, argv, request, why))
        return usage(why);
    if (request.use == SignedUse::None && request.keys.size() == 1 && request.files.empty())
        return showKey(request.keys[0]);
    if (request.use == SignedUse::None || !request.todayGiven || request.keys.empty() || request.files.size() != 2)
        return usage("give --use, --today, --key and the file and its signature (see the source's head)");
    return judge(request);
}
