#include "UdpClient.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "SocketApi.h"
#include "SocketError.h"

namespace {

bool IsIPv6(CUdpClient::Pool pool)
{
    return pool == CUdpClient::Pool::AnySource6 || pool == CUdpClient::Pool::Source6;
}

// The errors by which the kernel says that a socket is full: IPv4 counts
// memberships and sources; IPv6 runs out of option memory first, or of
// sources for one group.
bool IsFull(CUdpClient::Pool pool, int error)
{
    return error == ENOBUFS || (IsIPv6(pool) && error == ENOMEM);
}

std::string FullText(CUdpClient::Pool pool)
{
    switch (pool) {
    case CUdpClient::Pool::AnySource4:
        break;
    case CUdpClient::Pool::Source4:
        return "The system allows no further source-specific memberships; see the sysctls "
               "net.ipv4.igmp_max_memberships, net.ipv4.igmp_max_msf and net.core.optmem_max.";
    case CUdpClient::Pool::AnySource6:
    case CUdpClient::Pool::Source6:
        return "The system allows no further IPv6 group memberships; see the sysctls "
               "net.core.optmem_max and net.ipv6.mld_max_msf.";
    }
    return "The system allows no further group memberships; "
           "see the sysctls net.ipv4.igmp_max_memberships and net.core.optmem_max.";
}

} // namespace

CUdpClient::CUdpClient(CSocketApi &api) : api(api) {}

CUdpClient::~CUdpClient()
{
    while (!sockets.empty())
        sockets.pop_back();
}

size_t CUdpClient::SocketCount(Pool pool) const
{
    return static_cast<size_t>(
        std::count_if(sockets.begin(), sockets.end(), [pool](const Socket &socket) { return socket.pool == pool; }));
}

void CUdpClient::Open()
{
    if (!sockets.empty())
        return;
    CApiDescriptor<CSocketApi> fd = OpenSocket(AF_INET);
    newest[static_cast<size_t>(Pool::AnySource4)] = fd.Get();
    poolOf[fd.Get()] = Pool::AnySource4;
    sockets.push_back({std::move(fd), Pool::AnySource4});
}

CApiDescriptor<CSocketApi> CUdpClient::OpenSocket(int family)
{
    int opened = -1;
    if (const int error = family == AF_INET6 ? api.Socket6(opened) : api.Socket(opened); error != 0) {
        // A host without IPv6 refuses the family, not the descriptor: that
        // refuses the IPv6 entries and leaves the others alone.
        if (family == AF_INET6 && error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
            throw ESocketError(error, "IPv6 sockets cannot be opened on this host.");
        throw ECannotAllocateSocket(error);
    }
    CApiDescriptor<CSocketApi> fd(api, opened);
    if (const long limit = api.OpenFileLimit(); limit > 0 && opened >= limit - ReservedDescriptors)
        throw ECannotAllocateSocket(EMFILE);
    if (BroadcastEnabled && family == AF_INET) {
        const int on = 1;
        if (const int error = api.SetSockOpt(opened, SOL_SOCKET, SO_BROADCAST, &on, sizeof on); error != 0)
            throw ESocketError(error);
    }
    return fd;
}

void CUdpClient::BindSocket(int fd, const BindAddress &address)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (!address.valid)
        throw EInvalidIPAddress(address.text);
    local.sin_addr = address.address;
    const int error = api.Bind(fd, local);
    if (error == EADDRINUSE)
        throw EAddressInUse();
    if (error != 0)
        throw ESocketError(error);
}

void CUdpClient::Bind(const BindAddress &address)
{
    Open();
    BindSocket(sockets.front().fd.Get(), address);
    boundAddress = address;
}

int CUdpClient::Join(Pool pool, int level, int option, const void *value, socklen_t length, int &fd)
{
    // The first IPv4 socket is made first whatever the pool, so that the
    // descriptors come in the order the sockets always had.
    Open();
    int &current = newest[static_cast<size_t>(pool)];
    if (current >= 0) {
        const int error = api.SetSockOpt(current, level, option, value, length);
        if (error == 0) {
            fd = current;
            return 0;
        }
        if (!IsFull(pool, error))
            return error;
        // Not asked again until one of its memberships is given up.
        current = -1;
    }
    // Sockets that gave memberships up have room again, as many as they
    // gave up: filled before a fresh one is made. One the kernel finds full
    // all the same leaves the list, so each costs one refused request at most.
    Room &room = rooms[static_cast<size_t>(pool)];
    while (!room.order.empty()) {
        const int candidate = room.order.back();
        size_t &free = room.free[candidate];
        if (free > 0) {
            const int error = api.SetSockOpt(candidate, level, option, value, length);
            if (error == 0) {
                fd = candidate;
                --free;
                return 0;
            }
            if (!IsFull(pool, error))
                return error;
        }
        room.free.erase(candidate);
        room.order.pop_back();
    }

    // The newest socket is full, or the pool has none yet: give the rest of
    // the groups a fresh one.
    const int family = IsIPv6(pool) ? AF_INET6 : AF_INET;
    CApiDescriptor<CSocketApi> fresh = OpenSocket(family);
    if (boundAddress && family == AF_INET)
        BindSocket(fresh.Get(), *boundAddress);
    const int retry = api.SetSockOpt(fresh.Get(), level, option, value, length);
    // A socket that cannot hold even one is not kept: the next request
    // tries afresh.
    if (retry != 0 && IsFull(pool, retry))
        throw ESocketError(retry, FullText(pool));
    // Kept also when the entry itself was refused: it serves the next one.
    current = fd = fresh.Get();
    poolOf[fd] = pool;
    sockets.push_back({std::move(fresh), pool});
    return retry;
}

int CUdpClient::Leave(int fd, int level, int option, const void *value, socklen_t length)
{
    const int error = api.SetSockOpt(fd, level, option, value, length);
    if (error != 0)
        return error;
    const auto socket = poolOf.find(fd);
    if (socket != poolOf.end() && fd != newest[static_cast<size_t>(socket->second)]) {
        Room &room = rooms[static_cast<size_t>(socket->second)];
        if (room.free[fd]++ == 0)
            room.order.push_back(fd);
    }
    return 0;
}
