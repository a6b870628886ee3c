#pragma once

#include <array>
#include <string>
#include <vector>

#include <sys/socket.h>

class CSocketApi;

// The client's binding: the IPv4 datagram socket and its local address.
// Linux lets one socket hold only net.ipv4.igmp_max_memberships groups, so
// when the kernel refuses a membership for that reason the binding opens a
// further socket, set up like the first, and asks again there. All of its
// sockets close with it, and with them every membership.
//
// Source-specific and IPv6 memberships each go on sockets of their own: the
// kernel keeps one filter mode per group and socket, so an any-source and a
// source-specific line for the same group would refuse each other on a
// shared socket.
class CSocketHandle {
public:
    // Descriptors kept free below the open-file limit for the toolkit (its
    // pipes, the settings save, the log file); a socket past them is refused.
    static constexpr long ReservedDescriptors = 64;

    // The sets of sockets, by the memberships they hold.
    enum class Pool { AnySource4, Source4, AnySource6, Source6 };

    // Creates the first socket and applies the broadcast option to it.
    CSocketHandle(CSocketApi &api, bool broadcast);
    ~CSocketHandle();

    CSocketHandle(const CSocketHandle &) = delete;
    CSocketHandle &operator=(const CSocketHandle &) = delete;

    // Local address used by Bind.
    std::string IP;

    // Binds to IP and port 0, so that the system chooses the port.
    void Bind();
    // Asks for a membership on the newest socket of `pool` and returns the
    // descriptor that holds it. IPv4 sockets are set up like the first one;
    // IPv6 sockets are left unbound, as an IPv4 bind address does not fit
    // them and a membership needs no local address.
    int Join(Pool pool, int level, int option, const void *value, socklen_t length);

    // Gives up one membership of the socket `fd` (a leave request such as
    // IP_DROP_MEMBERSHIP); returns 0 or the system's error number.
    int Leave(int fd, int level, int option, const void *value, socklen_t length);

    size_t SocketCount() const { return sockets.size(); }
    size_t SocketCount(Pool pool) const { return Sockets(pool).size(); }

private:
    int OpenSocket(int family);
    void BindSocket(int fd, const std::string &address);
    std::vector<int> &Sockets(Pool pool);
    const std::vector<int> &Sockets(Pool pool) const;

    CSocketApi &api;
    const bool broadcast;
    // The any-source IPv4 sockets; the first is the binding's own.
    std::vector<int> sockets;
    std::array<std::vector<int>, 3> others;
    // Empty until Bind succeeds.
    std::string boundAddress;
};
