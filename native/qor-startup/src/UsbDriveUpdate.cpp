// Installing a pending application update package.
#include "UsbDrive.h"

#include "PrintKeypad.h"

namespace {

const char* const UPDATE_PACKAGE = "/mnt/app/update.tar.gz";
const char* const UPDATE_FOLDER = "/mnt/app";
const char* const INSTALLER_OUTPUT = "/tmp/update-log.txt";
const char* const INSTALLER_ERRORS = "/tmp/update-err.txt";

}  // namespace

// On a hub with keys: unpacks the verified copy of a signed package, or sets a
// refused one aside; false when it was refused.
bool UsbDrive::installSigned()
{
    const std::string copy = std::string(temp_folder) + "/.update.tar.gz";
    const Refusal refusal = copyAndCheck(UPDATE_PACKAGE, copy);
    if (refusal.refused()) {
        deleteFile(copy);
        setAsideRefusedPackage(UPDATE_PACKAGE);
        reportRefusal(UPDATE_PACKAGE, refusal, std::string(", set aside as ") + REFUSED_PACKAGE);
        return false;
    }
    extractFile(copy, temp_folder);
    deleteFile(copy);
    deleteFile(std::string(UPDATE_PACKAGE) + ".minisig");
    return true;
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
    if (signaturesRequired()) {
        if (!installSigned())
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
    clearTempDir();
    print_To_Keypad("UPDATED!");
}
