// File operations, mostly through the hub's own tools.
#include "UsbDrive.h"

#include "OrvelException.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern const char* const temp_folder = "/mnt/app/tmp";

namespace {

// Through the shell, for its wildcard.
const char* const delete_temp = "rm -rf /mnt/app/tmp/*";

}  // namespace

void UsbDrive::allowExecuteFile(const std::string& path)
{
    const char* args[] = {"755", path.c_str()};
    const int status = execProcess("chmod", 2, args, nullptr, nullptr, nullptr);
    if (status != 0)
        throw OrvelException(oerr::FileSetupFailed, status, ORVEL_HERE);
}

void UsbDrive::clearTempDir()
{
    const char* args[] = {"-c", delete_temp};
    const int status = execProcess("/bin/ash", 2, args, nullptr, nullptr, nullptr);
    if (status != 0)
        throw OrvelException(oerr::ClearTempDirFailed, status, ORVEL_HERE);
}

void UsbDrive::createTempDir()
{
    const char* args[] = {temp_folder};
    const int status = execProcess("mkdir", 1, args, nullptr, nullptr, nullptr);
    if (status != 0)
        throw OrvelException(oerr::CreateTempDirFailed, status, ORVEL_HERE);
}

void UsbDrive::copyFile(const std::string& from, const std::string& to)
{
    const char* args[] = {"-f", from.c_str(), to.c_str()};
    const int status = execProcess("cp", 3, args, nullptr, nullptr, nullptr);
    if (status != 0)
        throw OrvelException(oerr::CopyFailed, status, ORVEL_HERE);
}

void UsbDrive::extractFile(const std::string& archive, const std::string& directory)
{
    const char* args[] = {"-xzf", archive.c_str(), "-C", directory.c_str()};
    const int status = execProcess("tar", 4, args, nullptr, nullptr, nullptr);
    if (status != 0)
        throw OrvelException(oerr::FileSetupFailed, status, ORVEL_HERE);
}

void UsbDrive::deleteFile(const std::string& path)
{
    if (remove(path.c_str()) == 0)
        return;
    const int error = errno;
    if (error != ENOENT)
        throw OrvelException(oerr::DeleteFailed, error, ORVEL_HERE);
}

bool UsbDrive::directoryExist(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return false;
    closedir(dir);
    return true;
}

// Whether the file opens for reading, as a read-only file stream would open it.
bool UsbDrive::fileExist(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return false;
    fclose(file);
    return true;
}

// The distance from the start to the end, as a file stream's seek and tell give
// it: 0 for a file that does not open or whose start cannot be sought.
long UsbDrive::fileSize(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return 0;
    const int fd = fileno(file);
    const off_t begin = lseek(fd, 0, SEEK_SET);
    const off_t end = begin < 0 ? begin : lseek(fd, 0, SEEK_END);
    fclose(file);
    return end - begin;  // narrowed on the hub, as the stream offset was
}

// sync does not always bring a removal to the disk before it returns, nor, on
// a file system without a journal, make the disk flush its cache: the file
// system's own sync, then the folder's fsync do both. A failure changes
// nothing for the boot.
void UsbDrive::flushDirectory(const char* path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    syncfs(fd);
    fsync(fd);
    close(fd);
}
