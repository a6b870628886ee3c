#pragma once

#include <filesystem>
#include <string>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A small tmpfs of a test's own at `path`, unmounted again when it goes.
// Mounting needs root; `mounted` says whether it worked.
class SmallMount {
public:
    SmallMount(const std::string &path, const std::string &options) : path(path)
    {
        std::filesystem::create_directory(path);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallMount()
    {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallMount(const SmallMount &) = delete;
    SmallMount &operator=(const SmallMount &) = delete;

    std::string path;
    bool mounted = false;
};

// Writes `filler` until its file system has no block left; returns the
// error that ended it (ENOSPC once full).
inline int FillUp(const std::string &filler)
{
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    return error;
}
