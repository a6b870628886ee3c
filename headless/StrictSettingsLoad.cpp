#include "StrictSettingsLoad.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "FileDescriptor.h"
#include "Settings.h"

namespace {

// The whole text of the file, or the system's reason why it cannot be had.
bool ReadWhole(const std::string &fileName, std::string &text, std::string &reason)
{
    FileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        reason = std::strerror(EISDIR);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

std::string LoadSettingsStrictly(const std::string &fileName, Settings &settings)
{
    std::string text, reason;
    if (!ReadWhole(fileName, text, reason))
        return "Cannot read the settings file " + fileName + ": " + reason;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return "The settings file " + fileName + " is empty";

    // The window has no place here, so the screen the loader fits it into is
    // of no account; the record is never written back.
    std::string problem;
    switch (settings.Read(fileName, ScreenSize{1920, 1080}, &problem)) {
    case 0:
        return {};
    case 1:
        return "The settings file " + fileName + " cannot be used: " + problem;
    default:
        return "The settings file " + fileName + " is not a valid JSON document: " + problem;
    }
}
