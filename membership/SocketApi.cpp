/*
 * Forwards each request to the matching POSIX call and turns its -1 and errno into a returned
 * error number. The class keeps no state, so one shared instance serves every caller.
 */
#include "SocketApi.h"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// On success errno may still hold an older error, so it is read only after a failure.
int Result(int returned)
{
    return returned == 0 ? 0 : errno;
}

class CPosixSocketApi final : public CSocketApi {
public:
    int Socket(int &fd) override
    {
        // Close-on-exec keeps a program started later from inheriting the socket and holding its
        // memberships open.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return fd >= 0 ? 0 : errno;
    }

    int Socket6(int &fd) override
    {
        fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return fd >= 0 ? 0 : errno;
    }

    int GetSockOpt(int fd, int level, int option, void *value, socklen_t *length) override
    {
        return Result(::getsockopt(fd, level, option, value, length));
    }

    int SetSockOpt(int fd, int level, int option, const void *value, socklen_t length) override
    {
        return Result(::setsockopt(fd, level, option, value, length));
    }

    int Bind(int fd, const sockaddr_in &address) override
    {
        return Result(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address));
    }

    int Shutdown(int fd) override { return Result(::shutdown(fd, SHUT_WR)); }

    int Close(int fd) override { return Result(::close(fd)); }

    long OpenFileLimit() override
    {
        rlimit limit{};
        // A limit that is infinite or cannot be read becomes 0, which callers take as nothing to
        // check.
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return 0;
        return static_cast<long>(limit.rlim_cur);
    }
};

} // namespace

CSocketApi &CSocketApi::System()
{
    static CPosixSocketApi api;
    return api;
}
