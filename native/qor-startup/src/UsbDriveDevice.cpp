// One USB stick: its authorizer script, and the hub's logs written onto it.
#include "UsbDrive.h"

#include "ConsoleText.h"
#include "OrvelException.h"
#include "PrintKeypad.h"


namespace {

const char* const MOUNT_POINT = "/mnt/cf";
const char* const SCRIPT_LOG = "/var/auth_usb.log";
// As long as a real identifier, for a controller that does not answer.
const char* const UNKNOWN_ID = "H________";

}  // namespace

// On a hub with keys the script runs from the checked copy; `verified` is set
// before it starts.
Refusal UsbDrive::runStickScript(const std::string& script, bool required, bool& verified)
{
    std::string runnable = script;
    if (required) {
        clearTempDir();
        runnable = std::string(temp_folder) + "/authorizer.sh";
        SignatureScope scope;
        const Refusal refusal = copyAndCheck(script, runnable, SignedUse::StickScript, scope);
        if (refusal.refused())
            return refusal;
        const std::string other = unsignedBesideScript(script.substr(0, script.rfind('/')));
        if (!other.empty())
            return {"unsigned file beside the script: " + other, "UNSIGNED FILES"};
        allowExecuteFile(runnable);
    }
    verified = true;
    processScript(runnable.c_str(), SCRIPT_LOG, SCRIPT_LOG, nullptr);
    return {};
}

Refusal UsbDrive::runStickArchive(const std::string& archive, bool required, bool& verified)
{
    clearTempDir();
    std::string source = archive;
    if (required) {
        // A dot name: the members land beside it, and emptying the folder spares it.
        source = std::string(temp_folder) + "/.authorizer.tar.gz";
        SignatureScope scope;
        const Refusal refusal = copyAndCheck(archive, source, SignedUse::StickArchive, scope);
        if (refusal.refused()) {
            deleteFile(source);
            return refusal;
        }
    }
    verified = true;
    if (required)
        extractCopy(source);
    else
        extractFile(source, temp_folder);
    const std::string extracted = std::string(temp_folder) + "/authorizer.sh";
    allowExecuteFile(extracted);
    print_To_Keypad("READ USB");
    processScript(extracted.c_str(), SCRIPT_LOG, SCRIPT_LOG, nullptr);
    return {};
}

// Nothing of it ran and nothing of the hub's goes onto it.
void UsbDrive::refuseStick(const std::string& file, const Refusal& refusal)
{
    reportRefusal(file, refusal, "");
    if (scriptFound)
        clearTempDir();
    stickRefused = true;
}

void UsbDrive::processUSBDevice(const std::string& device)
{
    deviceProcessed = false;
    scriptFound = false;
    stickRefused = false;
    printOut("Processing USB device on " + device + "\n");
    print_To_Keypad("READ USB");

    std::string mountPoint = MOUNT_POINT;
    if (mountDrive(device, mountPoint))
        return;

    bool unmounted = false;
    // On a hub with keys the hub's logs leave only with a script that was verified.
    // Known before anything can fail, so that a hub without keys copies the
    // script log onto the stick after every failure.
    const bool required = signaturesRequired();
    bool trusted = !required;
    try {
        if (!directoryExist(temp_folder))
            createTempDir();

        const std::string script = mountPoint + "/authorizer.sh";
        const std::string archive = mountPoint + "/authorizer.tar.gz";
        Refusal refusal;
        std::string refusedFile = mountPoint;
        if (fileExist(script)) {
            printOut("Found " + script + "\n");
            scriptFound = true;
            refusal = runStickScript(script, required, trusted);
            refusedFile = script;
        } else if (fileExist(archive)) {
            printOut("Found " + archive + "\n");
            scriptFound = true;
            refusal = runStickArchive(archive, required, trusted);
            refusedFile = archive;
        } else {
            printOut("No script found\n");
            print_To_Keypad("NO FILE");
            threadSleep(2000);
            if (required)
                refusal = {"no signature", "NO SIGNATURE"};
        }
        if (refusal.refused()) {
            refuseStick(refusedFile, refusal);
            unmounted = umountDrive_nothrow(mountPoint);
            return;
        }

        std::string id = getAuthID();
        if (id.empty())
            id = UNKNOWN_ID;
        const std::string logArchive = mountPoint + "/" + id + "logs.tar.gz";
        const char* args[] = {"-czf",           logArchive.c_str(), "/var/err1.log", "/var/err2.log",
                              "/var/err.log",   "/var/client.log",  SCRIPT_LOG};
        const int status = execProcess("tar", 7, args, nullptr, nullptr, nullptr);
        if (status != 0)
            throw OrvelException(oerr::LogArchiveFailed, status, ORVEL_HERE);

        unmounted = umountDrive_nothrow(mountPoint);
        if (scriptFound)
            clearTempDir();
        deviceProcessed = true;
    } catch (OrvelException&) {
        // Once the stick is off, a copy would land in the hub's own mount-point
        // folder. A stick still on, also after a failed unmount, gets the log
        // and another unmount.
        if (!unmounted) {
            try {
                if (trusted)
                    copyFile(SCRIPT_LOG, mountPoint);
            } catch (OrvelException&) {
                // no script log yet: nothing to save
            }
            umountDrive_nothrow(mountPoint);
        }
        throw;
    }
}
