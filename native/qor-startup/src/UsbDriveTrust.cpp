// Sticks and update packages on a hub that holds keys: only what its owner signed is used.
#include "UsbDrive.h"

#include "OrvelException.h"
#include "ConsoleText.h"
#include "PrintKeypad.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

const char* const SIGNATURE_SUFFIX = ".minisig";
const char* const APP_FOLDER = "/mnt/app";
const char* const PENDING_PACKAGE = "/mnt/app/update.tar.gz";

unsigned long long sizeOf(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<unsigned long long>(info.st_size) : 0;
}

// What a copy into the temporary folder may take: the free room of the
// application flash, less twice a pending package that is not the file
// itself (its own checked copy, and what it unpacks to).
unsigned long long roomForCopy(const std::string& file)
{
    struct statvfs fs;
    if (statvfs(APP_FOLDER, &fs) != 0)
        return 0;
    const unsigned long long blocks = fs.f_bavail;
    const unsigned long long room = blocks * fs.f_frsize;
    const unsigned long long kept = file == PENDING_PACKAGE ? 0 : 2 * sizeOf(PENDING_PACKAGE);
    return room > kept ? room - kept : 0;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies at most `limit` bytes; false with `tooLarge` when the file holds more
// (it may grow while it is read), false alone when it cannot be copied.
bool copyBounded(const std::string& from, const std::string& to, unsigned long long limit, bool& tooLarge)
{
    tooLarge = false;
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    unsigned long long copied = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        copied += static_cast<unsigned long long>(n);
        if (copied > limit) {
            ok = false;
            tooLarge = true;
            break;
        }
        if (!writeAll(out, buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    ok = close(out) == 0 && ok;
    return ok;
}

}  // namespace

const char* const UsbDrive::REFUSED_PACKAGE = "/mnt/app/refused-update.tar.gz";

bool UsbDrive::signaturesRequired()
{
    if (!keysLoaded) {
        trustedKeys.load(TRUSTED_KEYS_FOLDER);
        keysLoaded = true;
    }
    return trustedKeys.enforced();
}

// The signature is read once, from the medium, and judged before a byte of
// the file is copied; the copy is then verified, and it is what is used.
Refusal UsbDrive::copyAndCheck(const std::string& file, const std::string& copy, SignedUse use,
                               SignatureScope& scope)
{
    const std::string signatureFile = file + SIGNATURE_SUFFIX;
    deleteFile(copy);
    if (trustedKeys.empty())
        return {"no usable key", "NO USABLE KEY", true};
    if (!fileExist(signatureFile))
        return {"no signature", "NO SIGNATURE"};
    std::string text;
    if (!readSmallFile(signatureFile, MINISIGN_FILE_MAX, text))
        return {"bad signature", "BAD SIGNATURE"};
    MinisignSignature signature;
    const Refusal judged = judgeSignature(text, trustedKeys, use, hubFacts, signature, scope);
    if (judged.refused())
        return judged;
    // Never more than the room left, so a stick cannot take what a pending
    // update needs; a copy cut short is removed, whatever its name.
    bool tooLarge = false;
    if (!copyBounded(file, copy, roomForCopy(file), tooLarge)) {
        const int error = errno;
        remove(copy.c_str());
        if (tooLarge)
            return {"too large for the room left", "TOO LARGE", true};
        throw OrvelException(oerr::CopyFailed, error, ORVEL_HERE);
    }
    if (!verifySignedFile(copy, signature, trustedKeys))
        return {"bad signature", "BAD SIGNATURE"};
    return {};
}

// The checked copy is unpacked into the temporary folder and removed, also
// when unpacking fails: emptying the folder spares its dot name.
void UsbDrive::extractCopy(const std::string& copy)
{
    try {
        extractFile(copy, temp_folder);
    } catch (OrvelException&) {
        remove(copy.c_str());
        throw;
    }
    deleteFile(copy);
}

// A plain script on a keyed hub may read nothing unsigned beside it: the stick
// holds only the script, its signature and what hubs write there (the script's
// log, and the log archive of each hub the stick has been to, named after it).
// Whatever else a script needs comes in the archive, whose members are signed.
std::string UsbDrive::unsignedBesideScript(const std::string& folder)
{
    return firstUnsignedBesideScript(folder);
}

namespace {

bool isHubLogArchive(const std::string& name)
{
    static const std::string ARCHIVE_END = "logs.tar.gz";
    return name.size() > ARCHIVE_END.size() &&
           name.compare(name.size() - ARCHIVE_END.size(), ARCHIVE_END.size(), ARCHIVE_END) == 0 &&
           isHubId(name.substr(0, name.size() - ARCHIVE_END.size()));
}

}  // namespace

std::string firstUnsignedBesideScript(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return "";
    std::string other;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "authorizer.sh" || name == "authorizer.sh.minisig" ||
            name == "auth_usb.log" || isHubLogArchive(name))
            continue;
        other = name;
        break;
    }
    closedir(dir);
    return other;
}

void UsbDrive::reportRefusal(const std::string& what, const Refusal& refusal, const std::string& aftermath)
{
    printErrLine("REFUSED: " + what + ": " + refusal.reason + aftermath);
    print_To_Keypad(refusal.keypad.c_str());
}

// Kept, with its signature, for whoever must find out why; under another
// name, so that it is not tried again at every boot. One at most: the next
// refused package takes its place.
void UsbDrive::setAsideRefusedPackage(const std::string& package)
{
    const std::string signature = package + SIGNATURE_SUFFIX;
    const std::string refusedSignature = std::string(REFUSED_PACKAGE) + SIGNATURE_SUFFIX;
    if (rename(package.c_str(), REFUSED_PACKAGE) != 0) {
        const int error = errno;
        throw OrvelException(oerr::SetAsideFailed, error, ORVEL_HERE);
    }
    if (fileExist(signature)) {
        if (rename(signature.c_str(), refusedSignature.c_str()) != 0) {
            const int error = errno;
            throw OrvelException(oerr::SetAsideFailed, error, ORVEL_HERE);
        }
    } else {
        deleteFile(refusedSignature);  // an earlier package's, not this one's
    }
    flushFileSystems();
}
