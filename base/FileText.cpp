/*
 * Reads a regular file whole into a string, or reports why not as both an error number and words.
 * The file type is checked by path before the open and again on the descriptor, and the size limit
 * is applied to the reported size and again as bytes arrive. Every failure leaves the text empty,
 * so a caller never sees part of a file.
 */
#include "FileText.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "SystemCalls.h"

namespace {

int Refuse(int error, std::string reason, std::string &out)
{
    out = std::move(reason);
    return error;
}

// The error arrives by value, so a caller can pass errno and still get that number back even if
// building the message changes errno.
int Refuse(int error, std::string &out)
{
    return Refuse(error, std::system_category().message(error), out);
}

int RefuseKind(mode_t mode, std::string &out)
{
    return Refuse(S_ISDIR(mode) ? EISDIR : EINVAL, NotARegularFile(mode), out);
}

std::string TooLarge()
{
    return "it is larger than " + std::to_string(MaxFileTextBytes / (1024 * 1024)) + " MiB";
}

} // namespace

std::string NotARegularFile(mode_t mode)
{
    const char *kind = nullptr;
    // The mask drops the permission bits, so 0100644 compares as S_IFREG.
    switch (mode & S_IFMT) {
    case S_IFREG:
        return {};
    case S_IFDIR:
        return std::system_category().message(EISDIR);
    case S_IFCHR:
        kind = "a character device";
        break;
    case S_IFBLK:
        kind = "a block device";
        break;
    case S_IFIFO:
        kind = "a FIFO";
        break;
    case S_IFSOCK:
        kind = "a socket";
        break;
    default:
        kind = "of an unknown kind";
        break;
    }
    return std::string("it is ") + kind + ", not a regular file";
}

int ReadFileText(const std::string &fileName, std::string &text)
{
    std::string ignored;
    return ReadFileText(fileName, text, ignored);
}

int ReadFileText(const std::string &fileName, std::string &text, std::string &reason)
{
    text.clear();
    reason.clear();
    // Looked at before it is opened: opening some devices already acts on
    // them. The open below checks again what it got.
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0)
        return Refuse(errno, reason);
    if (!S_ISREG(info.st_mode))
        return RefuseKind(info.st_mode, reason);
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place since the stat,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    FileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return Refuse(errno, reason);
    if (::fstat(file.get(), &info) != 0)
        return Refuse(errno, reason);
    if (!S_ISREG(info.st_mode))
        return RefuseKind(info.st_mode, reason);
    // A file of exactly MaxFileTextBytes still passes.
    if (static_cast<unsigned long long>(info.st_size) > MaxFileTextBytes)
        return Refuse(EFBIG, TooLarge(), reason);
    // Files under /proc tell no size; the limit is checked as they are read.
    text.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = RetryInterrupted([&] { return ::read(file.get(), buffer, sizeof buffer); });
        if (n < 0) {
            text.clear();
            return Refuse(errno, reason);
        }
        if (n == 0)
            return 0;
        // Checked before appending, so the text never outgrows the limit even when the file grows
        // during the read or reported a size of 0.
        if (text.size() + static_cast<size_t>(n) > MaxFileTextBytes) {
            text.clear();
            return Refuse(EFBIG, TooLarge(), reason);
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}
