// Installing a pending application update package.
#include "UsbDrive.h"

#include "ConsoleText.h"
#include "PrintKeypad.h"

namespace {

const char* const UPDATE_PACKAGE = "/mnt/app/update.tar.gz";
const char* const UPDATE_FOLDER = "/mnt/app";
const char* const INSTALLER_OUTPUT = "/tmp/update-log.txt";
const char* const INSTALLER_ERRORS = "/tmp/update-err.txt";

}  // namespace

// On a hub with keys: unpacks the verified copy of a signed package; false
// when it was refused. A package refused for a lasting reason is set aside,
// one refused for a passing reason stays to be tried at the next boot.
bool UsbDrive::installSigned(unsigned long& version)
{
    const std::string copy = std::string(temp_folder) + "/.update.tar.gz";
    SignatureScope scope;
    const Refusal refusal = copyAndCheck(UPDATE_PACKAGE, copy, SignedUse::Update, scope);
    if (refusal.refused()) {
        deleteFile(copy);
        if (refusal.passing) {
            reportRefusal(UPDATE_PACKAGE, refusal, ", kept to be tried again");
            return false;
        }
        setAsideRefusedPackage(UPDATE_PACKAGE);
        reportRefusal(UPDATE_PACKAGE, refusal, std::string(", set aside as ") + REFUSED_PACKAGE);
        return false;
    }
    extractCopy(copy);
    deleteFile(std::string(UPDATE_PACKAGE) + ".minisig");
    version = scope.version;
    return true;
}

// Only after the installer succeeded: a package that failed may be mended by
// one of the same version.
void UsbDrive::raiseVersionFloor(unsigned long version)
{
    if (!hubFacts.memory.raiseVersionFloor(version))
        printErrLine((ConsoleText() << "WARNING: version floor not raised to " << version << ": "
                                    << hubFacts.memory.floorFile() << " cannot be written")
                         .str());
}

// The package is removed before its installer runs: an update is tried once,
// whatever its outcome. The removal is flushed to the storage first, or a
// power cut during the installation would bring the package back.
void UsbDrive::applicationUpdate()
{
    if (!fileExist(UPDATE_PACKAGE))
        return;
    print_To_Keypad("UPDATING");
    if (!directoryExist(temp_folder))
        createTempDir();
    // Left-overs of an earlier run must not pass for the package's installer.
    clearTempDir();
    const bool keyed = signaturesRequired();
    unsigned long version = 0;
    if (keyed) {
        if (!installSigned(version))
            return;
    } else {
        extractFile(UPDATE_PACKAGE, temp_folder);
    }
    deleteFile(UPDATE_PACKAGE);
    flushFileSystems();
    flushDirectory(UPDATE_FOLDER);
    const std::string installer = std::string(temp_folder) + "/authorizer.sh";
    allowExecuteFile(installer);
    processScript(installer.c_str(), INSTALLER_ERRORS, INSTALLER_OUTPUT, nullptr);
    if (keyed)
        raiseVersionFloor(version);
    clearTempDir();
    print_To_Keypad("UPDATED!");
}
