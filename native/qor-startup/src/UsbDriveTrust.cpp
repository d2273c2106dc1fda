// Sticks and update packages on a hub that holds keys: only what its owner signed is used.
#include "UsbDrive.h"

#include "OrvelException.h"
#include "ConsoleText.h"
#include "PrintKeypad.h"

#include <cerrno>
#include <cstdio>

namespace {

const char* const SIGNATURE_SUFFIX = ".minisig";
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

Refusal UsbDrive::copyAndCheck(const std::string& file, const std::string& copy)
{
    const std::string signature = file + SIGNATURE_SUFFIX;
    const std::string signatureCopy = copy + SIGNATURE_SUFFIX;
    deleteFile(copy);
    deleteFile(signatureCopy);
    copyFile(file, copy);
    if (fileExist(signature)) {
        // Larger than any signature file: not worth the room it would take.
        if (fileSize(signature) > static_cast<long>(MINISIGN_FILE_MAX))
            return {"bad signature", "BAD SIGNATURE"};
        copyFile(signature, signatureCopy);
    }
    const Refusal refusal = checkSignedFile(copy, signatureCopy, trustedKeys, hubFacts);
    deleteFile(signatureCopy);
    return refusal;
}

void UsbDrive::reportRefusal(const std::string& what, const Refusal& refusal, const std::string& aftermath)
{
    printErrLine("REFUSED: " + what + ": " + refusal.reason + aftermath);
    print_To_Keypad(refusal.keypad.c_str());
}

// Kept, with its signature, for whoever must find out why; under another
// name, so that it is not tried again at every boot.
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
