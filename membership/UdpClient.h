#pragma once

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include "ApiDescriptor.h"
#include "BindAddress.h"
#include "SocketApi.h"

// The UDP sockets that hold the memberships of one join. Linux lets one
// socket hold only net.ipv4.igmp_max_memberships groups, so when the kernel
// refuses a membership for that reason the client opens a further socket,
// set up like the first, and asks again there.
//
// Source-specific and IPv6 memberships each go on sockets of their own: the
// kernel keeps one filter mode per group and socket, so an any-source and a
// source-specific line for the same group would refuse each other on a
// shared socket.
//
// No socket exists until the first Bind or Join. Deleting the client closes
// its sockets newest first, and with them every membership: the kernel
// keeps a device's groups newest first and searches that list from its
// head for each one that goes, so this order makes each search short.
class CUdpClient {
public:
    // Descriptors kept free below the open-file limit for the toolkit (its
    // pipes, the settings save, the log file); a socket past them is refused.
    static constexpr long ReservedDescriptors = 64;

    // The sets of sockets, by the memberships they hold.
    enum class Pool { AnySource4, Source4, AnySource6, Source6 };

    explicit CUdpClient(CSocketApi &api);
    ~CUdpClient();

    CUdpClient(const CUdpClient &) = delete;
    CUdpClient &operator=(const CUdpClient &) = delete;

    // Applied to every IPv4 socket when it is made.
    bool BroadcastEnabled = false;

    // Opens the first IPv4 socket, unless there is one. Throws the socket
    // layer's errors.
    void Open();

    // Binds the first IPv4 socket to `address` and port 0, so that the
    // system chooses the port; further IPv4 sockets are bound alike. Throws
    // the socket layer's errors.
    void Bind(const BindAddress &address);

    // Asks for a membership on the newest socket of `pool`, opening one when
    // the pool has none or its newest is full. Returns 0 with `fd` the
    // socket that holds it, or the system's error number when the kernel
    // refused this one request (the socket serves the next). A socket that
    // cannot be opened throws ECannotAllocateSocket; a fresh socket that
    // cannot hold even one membership throws ESocketError naming the sysctls.
    // IPv6 sockets are left unbound, as an IPv4 bind address does not fit
    // them and a membership needs no local address.
    int Join(Pool pool, int level, int option, const void *value, socklen_t length, int &fd);

    // Gives up one membership of the socket `fd` (a leave request such as
    // IP_DROP_MEMBERSHIP); returns 0 or the system's error number. The
    // socket then takes the pool's next requests once its newest is full.
    int Leave(int fd, int level, int option, const void *value, socklen_t length);

    bool HasSocket() const { return !sockets.empty(); }
    size_t SocketCount() const { return sockets.size(); }
    size_t SocketCount(Pool pool) const;

private:
    struct Socket {
        CApiDescriptor<CSocketApi> fd;
        Pool pool;
    };

    CApiDescriptor<CSocketApi> OpenSocket(int family);
    void BindSocket(int fd, const BindAddress &address);

    CSocketApi &api;
    // In the order they were made.
    std::vector<Socket> sockets;
    // The newest socket of each pool, or -1.
    std::array<int, 4> newest{-1, -1, -1, -1};
    // The pool of each socket, by descriptor.
    std::unordered_map<int, Pool> poolOf;
    // Older sockets of a pool that gave memberships up, latest last, and
    // how many memberships each has room for.
    struct Room {
        std::vector<int> order;
        std::unordered_map<int, size_t> free;
    };
    std::array<Room, 4> rooms;
    // None until Bind succeeds.
    std::optional<BindAddress> boundAddress;
};
