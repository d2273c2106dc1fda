#pragma once

#include "SignatureCheck.h"
#include "TrustedKeys.h"

#include <sys/stat.h>

#include <string>
#include <vector>

// The first entry of a stick's `folder` that no signature of a plain script
// covers: anything but the script, its signature, the script log and a hub's
// log archive (IDlogs.tar.gz, ID a device identifier). Empty when there is none.
std::string firstUnsignedBesideScript(const std::string& folder);

// The hub's scratch directory.
extern const char* const temp_folder;

// The startup task's USB stick, child-process and file handling. Failures are
// raised as OrvelException.
class UsbDrive {
public:
    // Device paths of the first partitions found by the last enumeration, in
    // the order of the walk.
    static std::vector<std::string> gFoundPartitions;

    // Discovery and mounting.
    void enumerateUSBDrives();
    static int ftw_callback(const char* path, const struct stat* info, int flag);
    // True when the mount failed.
    bool mountDrive(const std::string& device, const std::string& mountPoint);
    void umountDrive(std::string& mountPoint);
    // True when the stick is off. After a failure, what was written to the
    // stick is flushed to it all the same (sync), since it may be pulled next.
    bool umountDrive_nothrow(std::string& mountPoint);

    // Child processes. `args` holds the `argc` arguments after the command;
    // each file may be null (that stream is inherited).
    int execProcess(const char* command, int argc, const char* const* args, const char* errFile,
                    const char* outFile, const char* inFile);
    void processExec(const std::string& command);
    void processScript(const std::string& script);
    void processScript(const char* script, const char* errFile, const char* outFile, const char* inFile);
    void threadSleep(int ms);
    // sync, for what must be on the storage before the board may lose power;
    // a failure is not raised.
    void flushFileSystems();
    void flushDirectory(const char* path);

    // File operations.
    void allowExecuteFile(const std::string& path);
    void clearTempDir();
    void createTempDir();
    void copyFile(const std::string& from, const std::string& to);
    void extractFile(const std::string& archive, const std::string& directory);
    void deleteFile(const std::string& path);
    bool directoryExist(const std::string& path);
    bool fileExist(const std::string& path);
    long fileSize(const std::string& path);

    // One stick: authorizer script, log archive.
    void processUSBDevice(const std::string& device);
    Refusal runStickScript(const std::string& script, bool required, bool& verified);
    Refusal runStickArchive(const std::string& archive, bool required, bool& verified);
    void refuseStick(const std::string& file, const Refusal& refusal);

    // A pending application update package.
    void applicationUpdate();

    // Signatures, once the hub holds keys.
    bool signaturesRequired();
    // Judges `file`'s signature, then copies `file` into the hub's own `copy`
    // and verifies the copy: a medium may answer two reads differently, so
    // what is checked is what is used.
    Refusal copyAndCheck(const std::string& file, const std::string& copy, SignedUse use, SignatureScope& scope);
    void extractCopy(const std::string& copy);
    // The first file on the stick beside a plain script that no signature covers.
    std::string unsignedBesideScript(const std::string& folder);
    static void reportRefusal(const std::string& what, const Refusal& refusal, const std::string& aftermath);
    void setAsideRefusedPackage(const std::string& package);
    // False when refused; `version` is the package's signed version.
    bool installSigned(unsigned long& version);
    void raiseVersionFloor(unsigned long version);

    bool deviceProcessed = false;
    bool scriptFound = false;
    // The stick's script was refused (or there was none to trust): nothing ran.
    bool stickRefused = false;
    // The device identifier and the controller clock, when a signature needs them.
    HubFacts hubFacts = controllerFacts();

    // Where a refused update package is kept, with its signature beside it.
    static const char* const REFUSED_PACKAGE;

private:
    TrustedKeys trustedKeys;
    bool keysLoaded = false;
};
