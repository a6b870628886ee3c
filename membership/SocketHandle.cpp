#include "SocketHandle.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "SocketApi.h"
#include "SocketError.h"

namespace {

bool IsIPv6(CSocketHandle::Pool pool)
{
    return pool == CSocketHandle::Pool::AnySource6 || pool == CSocketHandle::Pool::Source6;
}

// The errors by which the kernel says that a socket is full: IPv4 counts
// memberships and sources; IPv6 runs out of option memory first, or of
// sources for one group.
bool IsFull(CSocketHandle::Pool pool, int error)
{
    return error == ENOBUFS || (IsIPv6(pool) && error == ENOMEM);
}

std::string FullText(CSocketHandle::Pool pool)
{
    switch (pool) {
    case CSocketHandle::Pool::AnySource4:
        break;
    case CSocketHandle::Pool::Source4:
        return "The system allows no further source-specific memberships; see the sysctls "
               "net.ipv4.igmp_max_memberships, net.ipv4.igmp_max_msf and net.core.optmem_max.";
    case CSocketHandle::Pool::AnySource6:
    case CSocketHandle::Pool::Source6:
        return "The system allows no further IPv6 group memberships; see the sysctls "
               "net.core.optmem_max and net.ipv6.mld_max_msf.";
    }
    return "The system allows no further group memberships; "
           "see the sysctls net.ipv4.igmp_max_memberships and net.core.optmem_max.";
}

} // namespace

CSocketHandle::CSocketHandle(CSocketApi &api, bool broadcast) : api(api), broadcast(broadcast)
{
    sockets.push_back(OpenSocket(AF_INET));
}

CSocketHandle::~CSocketHandle()
{
    for (const std::vector<int> *pool : {&sockets, &others[0], &others[1], &others[2]})
        for (const int fd : *pool) {
            api.Shutdown(fd);
            api.Close(fd);
        }
}

std::vector<int> &CSocketHandle::Sockets(Pool pool)
{
    return pool == Pool::AnySource4 ? sockets : others[static_cast<size_t>(pool) - 1];
}

const std::vector<int> &CSocketHandle::Sockets(Pool pool) const
{
    return pool == Pool::AnySource4 ? sockets : others[static_cast<size_t>(pool) - 1];
}

int CSocketHandle::OpenSocket(int family)
{
    int fd = -1;
    if (const int error = family == AF_INET6 ? api.Socket6(fd) : api.Socket(fd); error != 0) {
        // A host without IPv6 refuses the family, not the descriptor: that
        // refuses the IPv6 entries and leaves the others alone.
        if (family == AF_INET6 && error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
            throw ESocketError(error, "IPv6 sockets cannot be opened on this host.");
        throw ECannotAllocateSocket(error);
    }
    if (const long limit = api.OpenFileLimit(); limit > 0 && fd >= limit - ReservedDescriptors) {
        api.Close(fd);
        throw ECannotAllocateSocket(EMFILE);
    }
    if (broadcast && family == AF_INET) {
        const int on = 1;
        if (const int error = api.SetSockOpt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on); error != 0) {
            api.Close(fd);
            throw ESocketError(error);
        }
    }
    return fd;
}

void CSocketHandle::BindSocket(int fd, const std::string &address)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        throw EInvalidIPAddress(address);
    const int error = api.Bind(fd, local);
    if (error == EADDRINUSE)
        throw EAddressInUse();
    if (error != 0)
        throw ESocketError(error);
}

void CSocketHandle::Bind()
{
    BindSocket(sockets.front(), IP);
    boundAddress = IP;
}

int CSocketHandle::Join(Pool pool, int level, int option, const void *value, socklen_t length)
{
    std::vector<int> &set = Sockets(pool);
    if (!set.empty()) {
        const int error = api.SetSockOpt(set.back(), level, option, value, length);
        if (error == 0)
            return set.back();
        if (!IsFull(pool, error))
            throw ESocketError(error);
    }

    // The newest socket is full, or the pool has none yet: give the rest of
    // the groups a fresh one.
    const int family = IsIPv6(pool) ? AF_INET6 : AF_INET;
    const int fd = OpenSocket(family);
    try {
        if (!boundAddress.empty() && family == AF_INET)
            BindSocket(fd, boundAddress);
    } catch (...) {
        api.Close(fd);
        throw;
    }
    if (const int retry = api.SetSockOpt(fd, level, option, value, length); retry != 0) {
        if (IsFull(pool, retry)) {
            // A socket that cannot hold even one is not kept: the next
            // request tries afresh.
            api.Shutdown(fd);
            api.Close(fd);
            throw ESocketError(retry, FullText(pool));
        }
        // The entry itself was refused; the socket serves the next one.
        set.push_back(fd);
        throw ESocketError(retry);
    }
    set.push_back(fd);
    return fd;
}

int CSocketHandle::Leave(int fd, int level, int option, const void *value, socklen_t length)
{
    return api.SetSockOpt(fd, level, option, value, length);
}
