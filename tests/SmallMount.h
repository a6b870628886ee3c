#pragma once

#include <filesystem>
#include <string>

#include <sys/mount.h>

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
