#pragma once

// Files that are not regular files, made in a test folder: a FIFO, a Unix
// socket, a folder and character devices with the numbers of the null and
// zero devices (those need root). A test checks afterwards that each is
// still the very node it made.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

struct SpecialFile {
    const char *kind;
    // What the reason for refusing it says.
    const char *reason;
    bool needsRoot;
    // Makes the node at `path`; true when it is there.
    bool (*make)(const std::string &path);
};

inline bool MakeFifo(const std::string &path)
{
    return ::mkfifo(path.c_str(), 0644) == 0;
}

inline bool MakeSocketFile(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The name stays in the folder after the socket is closed.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

inline bool MakeFolder(const std::string &path)
{
    return std::filesystem::create_directory(path);
}

inline bool MakeZeroDevice(const std::string &path)
{
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
}

inline bool MakeNullDevice(const std::string &path)
{
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

inline const std::vector<SpecialFile> &SpecialFiles()
{
    static const std::vector<SpecialFile> files = {
        {"FIFO", "it is a FIFO, not a regular file", false, MakeFifo},
        {"socket", "it is a socket, not a regular file", false, MakeSocketFile},
        {"folder", "Is a directory", false, MakeFolder},
        {"zero device", "it is a character device, not a regular file", true, MakeZeroDevice},
        {"null device", "it is a character device, not a regular file", true, MakeNullDevice},
    };
    return files;
}

// What makes a node the same node: its inode, type, mode and device numbers.
struct NodeIdentity {
    ino_t inode = 0;
    mode_t mode = 0;
    dev_t device = 0;
    off_t size = 0;
    bool operator==(const NodeIdentity &) const = default;
};

inline NodeIdentity IdentityOf(const std::string &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    return {info.st_ino, info.st_mode, info.st_rdev, S_ISDIR(info.st_mode) ? 0 : info.st_size};
}
