// Whether a file signed with minisign may be used on this hub.
#include "SignatureCheck.h"

#include "PrintKeypad.h"
#include "SerialComm.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// An accepted check returns a default Refusal. refusal sets the third field false; passingRefusal
// sets it true and is used where the hub cannot judge, such as having no usable key or an
// unreadable clock or floor.
Refusal refusal(const std::string& reason, const std::string& keypad)
{
    return {reason, keypad, false};
}

Refusal passingRefusal(const std::string& reason, const std::string& keypad)
{
    return {reason, keypad, true};
}

// BLAKE2b-512 of the whole file, read once in pieces.
bool hashFile(int fd, unsigned char (&hash)[crypto_generichash_BYTES_MAX])
{
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with the 64-byte maximum output, the size of the hash array.
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        // Interrupted reads are retried; a read error fails the hash, and end of file finishes it.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    return crypto_generichash_final(&state, hash, sizeof hash) == 0;
}

bool verifyPrehashed(int fd, const MinisignSignature& signature, const MinisignKey& key)
{
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The Ed25519 signature is checked over the 64-byte hash, not over the file.
    return hashFile(fd, hash) &&
           crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.publicKey.data()) == 0;
}

// The older form signs the file itself: it is mapped, not read into memory.
bool verifyWhole(int fd, const MinisignSignature& signature, const MinisignKey& key)
{
    struct stat info;
    // Only regular files whose size fits size_t are mapped, so a pipe or device is refused here.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<unsigned long long>(info.st_size) > static_cast<unsigned long long>(SIZE_MAX))
        return false;
    const size_t size = static_cast<size_t>(info.st_size);
    // mmap rejects a zero length, so an empty file is verified over zero bytes with a dummy
    // pointer.
    if (size == 0) {
        static const unsigned char NOTHING = 0;
        return crypto_sign_verify_detached(signature.signature.data(), &NOTHING, 0, key.publicKey.data()) == 0;
    }
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED)
        return false;
    const bool good = crypto_sign_verify_detached(signature.signature.data(), static_cast<unsigned char*>(data),
                                                  size, key.publicKey.data()) == 0;
    munmap(data, size);
    return good;
}

bool verifyFileWith(const std::string& file, const MinisignSignature& signature, const MinisignKey& key)
{
    // O_NONBLOCK keeps open from waiting when the path names a FIFO.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool good = signature.prehashed ? verifyPrehashed(fd, signature, key) : verifyWhole(fd, signature, key);
    close(fd);
    return good;
}

bool verifyGlobal(const MinisignSignature& signature, const MinisignKey& key)
{
    // The global signature covers the 64 file-signature bytes followed by the trusted comment, so
    // neither can be swapped without failing here.
    std::vector<unsigned char> covered(signature.signature.begin(), signature.signature.end());
    covered.insert(covered.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    return crypto_sign_verify_detached(signature.globalSignature.data(), covered.data(), covered.size(),
                                       key.publicKey.data()) == 0;
}

ClockReading readControllerClock()
{
    ClockReading reading;
    SerialIO port;
    if (!port.openSerialPort())
        return reading;
    SerialComm comm(port);
    HubRTC rtc;
    reading.read = getHubRTC(comm, rtc);
    port.closeSerialPort();
    // The port is already closed here; the day and stopped flag are filled in only when getHubRTC
    // succeeded.
    if (reading.read) {
        reading.stopped = rtc.stopped != 0;
        reading.today.year = rtc.year;
        reading.today.month = rtc.month;
        reading.today.day = rtc.day;
    }
    return reading;
}

Refusal checkPurpose(const SignatureScope& scope, SignedUse use)
{
    if (scope.use == use)
        return {};
    // Example: a file signed for another use is refused naming that use, and one signed with
    // SignedUse::None reads "signed for no purpose".
    const std::string made = scope.use == SignedUse::None ? "no purpose" : signedUseText(scope.use);
    return refusal("wrong purpose: signed for " + made, "WRONG PURPOSE");
}

Refusal checkVersionFloor(const SignatureScope& scope, const HubMemory& memory)
{
    if (!scope.versioned)
        return {};
    unsigned long floor = 0;
    if (!memory.versionFloor(floor))
        return passingRefusal("version floor unreadable", "FLOOR UNREADABLE");
    // A version equal to the floor is allowed, so the installed version can be applied again.
    if (scope.version < floor)
        return refusal("version " + std::to_string(scope.version) + " below the floor " + std::to_string(floor),
                       "OLD VERSION");
    return {};
}

// Judged against the later of the clock's day and the latest day seen, so
// that a clock set back does not revive an expired signature.
Refusal checkExpiry(const SignatureScope& scope, const HubFacts& hub)
{
    if (!scope.expires)
        return {};
    // The clock is read only here, and only for signatures that expire, after the earlier checks
    // have passed.
    const ClockReading clock = hub.clock();
    if (!clock.read)
        return passingRefusal("clock unreadable", "CLOCK UNREADABLE");
    if (clock.stopped)
        return passingRefusal("clock stopped", "CLOCK STOPPED");
    CalendarDay today = clock.today;
    CalendarDay seen;
    bool known = false;
    hub.memory.latestDay(seen, known);
    // When the remembered day is later, it replaces the clock's day and nothing is written.
    // Otherwise the clock's day is saved as the latest seen.
    if (known && seen.after(today))
        today = seen;
    else
        hub.memory.rememberDay(today);  // a hub that cannot remember still judges by its clock
    // The last day itself still passes; only a later day counts as expired.
    if (today.after(scope.lastDay))
        return refusal("expired on " + scope.lastDay.text(), "SIG EXPIRED");
    return {};
}

}  // namespace

HubFacts controllerFacts()
{
    // Device id and clock are given as functions, so each is queried only when a check needs it.
    return {getAuthID, readControllerClock, HubMemory{HUB_MEMORY_FOLDER}};
}

Refusal checkScope(const std::string& trustedComment, SignedUse use, const HubFacts& hub, SignatureScope& scope)
{
    if (!parseSignatureScope(trustedComment, scope))
        return refusal("unreadable trusted comment", "BAD COMMENT");
    // Checks run in a fixed order (purpose, hub, floor, expiry), and the first refusal ends the
    // sequence.
    const Refusal purpose = checkPurpose(scope, use);
    if (purpose.refused())
        return purpose;
    // A scope that names no hubs is refused. A scope for all hubs is tested with an empty id, so
    // the device id is read only for hub-specific scopes.
    if (!scope.namesHubs || !scope.allows(scope.allHubs ? std::string() : hub.deviceId()))
        return refusal("not for this hub", "NOT FOR THIS HUB");
    const Refusal floor = checkVersionFloor(scope, hub.memory);
    if (floor.refused())
        return floor;
    return checkExpiry(scope, hub);
}

Refusal checkScope(const std::string& trustedComment, SignedUse use, const HubFacts& hub)
{
    SignatureScope scope;
    // For callers that need only the verdict; the parsed scope is dropped.
    return checkScope(trustedComment, use, hub, scope);
}

Refusal judgeSignature(const std::string& signatureText, const TrustedKeys& keys, SignedUse use, const HubFacts& hub,
                       MinisignSignature& signature, SignatureScope& scope)
{
    std::string why;
    if (!parseMinisignSignature(signatureText, signature, why))
        return refusal("bad signature", "BAD SIGNATURE");
    // The key is chosen by the id in the signature; an id not among the trusted keys is named in
    // the reason.
    const MinisignKey* key = keys.find(signature.keyId);
    if (key == nullptr)
        return refusal("unknown key " + keyIdText(signature.keyId), "UNKNOWN KEY");
    // The global signature is verified before the trusted comment is parsed as a scope, so scope
    // fields come only from signed text.
    if (sodium_init() < 0 || !verifyGlobal(signature, *key))
        return refusal("bad signature", "BAD SIGNATURE");
    return checkScope(signature.trustedComment, use, hub, scope);
}

bool verifySignedFile(const std::string& file, const MinisignSignature& signature, const TrustedKeys& keys)
{
    const MinisignKey* key = keys.find(signature.keyId);
    // Looks the key up again from the signature's id, because only the parsed signature is passed
    // in.
    return key != nullptr && sodium_init() >= 0 && verifyFileWith(file, signature, *key);
}

Refusal checkSignedFile(const std::string& file, const std::string& signatureFile, const TrustedKeys& keys,
                        SignedUse use, const HubFacts& hub)
{
    // With no keys at all, the verdict is a passing refusal, given before the signature file is
    // even looked for.
    if (keys.empty())
        return passingRefusal("no usable key", "NO USABLE KEY");
    if (access(signatureFile.c_str(), F_OK) != 0)
        return refusal("no signature", "NO SIGNATURE");
    std::string text;
    // MINISIGN_FILE_MAX is the read limit; a failed read counts as a bad signature.
    if (!readSmallFile(signatureFile, MINISIGN_FILE_MAX, text))
        return refusal("bad signature", "BAD SIGNATURE");
    MinisignSignature signature;
    SignatureScope scope;
    const Refusal judged = judgeSignature(text, keys, use, hub, signature, scope);
    if (judged.refused())
        return judged;
    // The file's contents are verified last, after every cheaper check on the signature and its
    // scope has passed.
    if (!verifySignedFile(file, signature, keys))
        return refusal("bad signature", "BAD SIGNATURE");
    return {};
}
