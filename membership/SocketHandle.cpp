#include "SocketHandle.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "SocketApi.h"
#include "SocketError.h"

CSocketHandle::CSocketHandle(CSocketApi &api, bool broadcast) : api(api), broadcast(broadcast)
{
    sockets.push_back(OpenSocket());
}

CSocketHandle::~CSocketHandle()
{
    for (const int fd : sockets) {
        api.Shutdown(fd);
        api.Close(fd);
    }
}

int CSocketHandle::OpenSocket()
{
    int fd = -1;
    if (const int error = api.Socket(fd); error != 0)
        throw ECannotAllocateSocket(error);
    if (const long limit = api.OpenFileLimit(); limit > 0 && fd >= limit - ReservedDescriptors) {
        api.Close(fd);
        throw ECannotAllocateSocket(EMFILE);
    }
    if (broadcast) {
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
    bound = true;
}

void CSocketHandle::SetSockOpt(int level, int option, const void *value, socklen_t length)
{
    const int error = api.SetSockOpt(sockets.back(), level, option, value, length);
    if (error == 0)
        return;
    if (error != ENOBUFS || level != IPPROTO_IP || option != IP_ADD_MEMBERSHIP)
        throw ESocketError(error);

    // The newest socket is full: give the rest of the groups a fresh one.
    const int fd = OpenSocket();
    try {
        if (bound)
            BindSocket(fd, boundAddress);
    } catch (...) {
        api.Close(fd);
        throw;
    }
    if (const int retry = api.SetSockOpt(fd, level, option, value, length); retry != 0) {
        // A socket that holds nothing is not kept: the next request tries afresh.
        api.Shutdown(fd);
        api.Close(fd);
        throw ESocketError(retry, retry == ENOBUFS
                                      ? "The system allows no further group memberships; "
                                        "see the sysctls net.ipv4.igmp_max_memberships and net.core.optmem_max."
                                      : "");
    }
    sockets.push_back(fd);
}
