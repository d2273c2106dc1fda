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
    bool trusted = false;
    try {
        if (!directoryExist(temp_folder))
            createTempDir();
        const bool required = signaturesRequired();
        trusted = !required;

        const std::string script = mountPoint + "/authorizer.sh";
        const std::string archive = mountPoint + "/authorizer.tar.gz";
        Refusal refusal;
        std::string refused = mountPoint;
        if (fileExist(script)) {
            printOut("Found " + script + "\n");
            scriptFound = true;
            std::string runnable = script;
            if (required) {
                clearTempDir();
                runnable = std::string(temp_folder) + "/authorizer.sh";
                refusal = copyAndCheck(script, runnable);
                refused = script;
            }
            if (!refusal.refused()) {
                trusted = true;
                if (required)
                    allowExecuteFile(runnable);
                processScript(runnable.c_str(), SCRIPT_LOG, SCRIPT_LOG, nullptr);
            }
        } else if (fileExist(archive)) {
            printOut("Found " + archive + "\n");
            scriptFound = true;
            clearTempDir();
            std::string source = archive;
            if (required) {
                // A dot name: the archive's members land beside it, and the emptying spares it.
                source = std::string(temp_folder) + "/.authorizer.tar.gz";
                refusal = copyAndCheck(archive, source);
                refused = archive;
            }
            if (!refusal.refused()) {
                trusted = true;
                extractFile(source, temp_folder);
                if (required)
                    deleteFile(source);
                const std::string extracted = std::string(temp_folder) + "/authorizer.sh";
                allowExecuteFile(extracted);
                print_To_Keypad("READ USB");
                processScript(extracted.c_str(), SCRIPT_LOG, SCRIPT_LOG, nullptr);
            }
        } else {
            printOut("No script found\n");
            print_To_Keypad("NO FILE");
            threadSleep(2000);
            if (required)
                refusal = {"no signature", "NO SIGNATURE"};
        }

        if (refusal.refused()) {
            reportRefusal(refused, refusal, "");
            if (scriptFound)
                clearTempDir();
            deleteFile(std::string(temp_folder) + "/.authorizer.tar.gz");
            stickRefused = true;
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
