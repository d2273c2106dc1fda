/*
 * Runs the hub's startup task. startupSequence sets the chip watchdog, or disables it when the
 * development marker exists. OrvelStartup then scans for a USB stick, processes the first
 * partition found, and falls back to an application update when no script was taken from it. It
 * then waits until the stick is removed. runStartup wraps a sequence so that any escaping
 * exception is reported on the console and keypads and becomes exit status 1, and printFileStat
 * prints a file's stat fields or throws StatFailed with the errno.
 */
#include "OrvelStartup.h"

#include "ConsoleText.h"
#include "ErrorReporter.h"
#include "LedBlink.h"
#include "OrvelException.h"
#include "PrintKeypad.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char* const VERSION = "2.0";
// Present only on hubs in development mode.
const char* const DEVELOPMENT_MARKER = "/etc/init.d/telnetd";
const int WATCHDOG_SECONDS = 300;
const unsigned RESCAN_PAUSE_SECONDS = 2;
const unsigned ERROR_PAUSE_SECONDS = 15;
const unsigned REMOVAL_POLL_SECONDS = 1;
const unsigned REMOVE_TEXT_EVERY_PASSES = 15;

}  // namespace

OrvelStartup::OrvelStartup() = default;

void OrvelStartup::run()
{
    timer.reset();
    scanUSB();
}

void OrvelStartup::scanUSB()
{
    blinkLeds(1, 1);
    printOut("Looking for USB Drives...\n");
    print_To_Keypad("USB SCAN");

    // A reference to the shared partition list. The loops below rely on each enumerateUSBDrives
    // call refreshing it, so they notice a stick arriving or leaving.
    auto& found = UsbDrive::gFoundPartitions;
    usbDrive.enumerateUSBDrives();
    if (found.empty()) {
        // The stick may still be settling.
        sleep(RESCAN_PAUSE_SECONDS);
        usbDrive.enumerateUSBDrives();
    }
    printOut((ConsoleText() << "\tFound " << found.size() << "\n").str());
    if (found.empty())
        print_To_Keypad("NO USB");

    bool errorReported = false;
    bool scriptFound = false;
    if (!found.empty()) {
        // Only the first partition is processed; it is copied so that later enumerations changing
        // the list do not affect it.
        const std::string device = found.front();
        try {
            usbDrive.processUSBDevice(device);
            // A refused stick counts as one whose processing failed.
            scriptFound = usbDrive.scriptFound && !usbDrive.stickRefused;
            errorReported = usbDrive.stickRefused;
        } catch (OrvelException& e) {
            errorReported = true;
            reporter()->report(e);
        }
    }

    // Also runs after an exception or a refused stick, since scriptFound stays false then.
    if (!scriptFound)
        usbDrive.applicationUpdate();

    printOut("waiting for removal\n");
    stopBlinkLeds();
    if (errorReported)
        sleep(ERROR_PAUSE_SECONDS);  // time to read the error on the keypads

    unsigned passes = 0;
    for (;;) {
        // Each pass re-enumerates, and the loop ends on the first pass that finds no partition.
        usbDrive.enumerateUSBDrives();
        if (found.empty())
            break;
        // Example: polling once a second, "REMOVE USB" shows on passes 0, 15, 30 and so on.
        if (passes % REMOVE_TEXT_EVERY_PASSES == 0)
            print_To_Keypad("REMOVE USB");
        ++passes;
        sleep(REMOVAL_POLL_SECONDS);
    }
    // STARTING appears only if a stick was still present on at least one pass. With no stick, the
    // first pass breaks at pass 0.
    if (passes >= 1)
        print_To_Keypad("STARTING");
    printOut("QOR startup task is complete.\n");
}

void startupSequence()
{
    printOut((ConsoleText() << "qor-startup version " << VERSION << "\n").str());
    struct stat info;
    // Only the marker's existence matters; a stat failure of any kind leaves the watchdog at 300
    // seconds.
    if (stat(DEVELOPMENT_MARKER, &info) == 0) {
        printOut((ConsoleText() << "qor-startup: Disabling chip watchdog because device is in development mode (found "
                                << DEVELOPMENT_MARKER << ").\n")
                     .str());
        setChipWatchDog(0);
    } else {
        printOut("qor-startup: Chip watchdog set to 5 minutes.\n");
        setChipWatchDog(WATCHDOG_SECONDS);
    }
    OrvelStartup startup;
    startup.run();
}

int runStartup(void (*sequence)())
{
    try {
        sequence();
        return 0;
    } catch (std::exception& e) {
        reporter()->report(e);
    } catch (...) {
        // A thrown value not derived from std::exception is reported as UnexpectedException. An
        // OrvelException is caught by the first handler.
        OrvelException unexpected(oerr::UnexpectedException, ORVEL_HERE);
        reporter()->report(unexpected);
    }
    return 1;
}

void printFileStat(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        // Saved first: the exception's own allocation may change errno.
        const int error = errno;
        throw OrvelException(oerr::StatFailed, error, ORVEL_HERE);
    }
    // One field per line, in this order: device, inode, mode, links, uid, gid, rdev, size, block
    // size, blocks, then access, modify and change times.
    printOut((ConsoleText() << info.st_dev << "\n"
                            << info.st_ino << "\n"
                            << info.st_mode << "\n"
                            << info.st_nlink << "\n"
                            << info.st_uid << "\n"
                            << info.st_gid << "\n"
                            << info.st_rdev << "\n"
                            << info.st_size << "\n"
                            << info.st_blksize << "\n"
                            << info.st_blocks << "\n"
                            << info.st_atime << "\n"
                            << info.st_mtime << "\n"
                            << info.st_ctime << "\n")
                 .str());
}
