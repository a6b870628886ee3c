/*
 * Finds the running program's path through /proc and swaps file extensions by string search alone.
 */
#include "AppPaths.h"

#include <climits>
#include <unistd.h>

std::string ExecutablePath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string ReplaceExtension(const std::string &path, const std::string &extension)
{
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot right after the slash is no extension: "/a/.conf" becomes "/a/.conf.log", "/a/b.conf"
    // becomes "/a/b.log".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? path.substr(0, dot) : path) + extension;
}
