/*
 * Reads a file in blocks until end of file, with a clean return value of 0 only there.
 */
#include "FileText.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "FileDescriptor.h"

int ReadFileText(const std::string &fileName, std::string &text)
{
    // Cleared first, so a failed open leaves it empty; a later read error keeps what was read.
    text.clear();
    FileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return errno;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        text.append(buffer, static_cast<size_t>(n));
    }
}
