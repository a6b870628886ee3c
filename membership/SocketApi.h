#pragma once

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>

// The system calls behind the UDP client, kept behind one small interface so
// that tests can stand in for the kernel. Each call returns 0 or the
// system's error number.
class CSocketApi {
public:
    virtual ~CSocketApi() = default;

    // An IPv4 datagram socket (protocol 0).
    virtual int Socket(int &fd) = 0;
    // An IPv6 datagram socket, for IPv6 memberships.
    virtual int Socket6(int &fd) { fd = -1; return EAFNOSUPPORT; }
    virtual int SetSockOpt(int fd, int level, int option, const void *value, socklen_t length) = 0;
    virtual int GetSockOpt(int fd, int level, int option, void *value, socklen_t *length)
    {
        static_cast<void>(fd), static_cast<void>(level), static_cast<void>(option);
        static_cast<void>(value), static_cast<void>(length);
        return ENOPROTOOPT;
    }
    virtual int Bind(int fd, const sockaddr_in &address) = 0;
    virtual int Shutdown(int fd) = 0;
    virtual int Close(int fd) = 0;

    // The soft limit on open descriptors, or 0 for none known.
    virtual long OpenFileLimit() { return 0; }

    // The real POSIX calls.
    static CSocketApi &System();
};
