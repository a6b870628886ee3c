/*
 * Turns the socket's name into a Unix address by hand and sends the message through a datagram
 * socket that lives only for this one call.
 */
#include "ServiceNotify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

#include "FileDescriptor.h"

int NotifyServiceManager(const std::string &message)
{
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0')
        return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    // Only a path or an abstract name; the path needs no terminating NUL.
    if ((name[0] != '/' && name[0] != '@') || length > sizeof address.sun_path)
        return EINVAL;
    std::memcpy(address.sun_path, name, length);
    // Linux marks an abstract name by a leading NUL, which takes the place of the '@'.
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    const FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return errno;
    // Every counted byte belongs to an abstract name, so "@abc" counts 4 past the offset; the
    // zeros after it would name another socket.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address),
                 size)
        < 0)
        return errno;
    return 0;
}
