#pragma once

#include <string>
#include <vector>

#include <sys/socket.h>

class CSocketApi;

// The client's binding: the IPv4 datagram socket and its local address.
// Linux lets one socket hold only net.ipv4.igmp_max_memberships groups, so
// when the kernel refuses a membership for that reason the binding opens a
// further socket, set up like the first, and asks again there. All of its
// sockets close with it, and with them every membership.
class CSocketHandle {
public:
    // Descriptors kept free below the open-file limit for the toolkit (its
    // pipes, the settings save, the log file); a socket past them is refused.
    static constexpr long ReservedDescriptors = 64;

    // Creates the first socket and applies the broadcast option to it.
    CSocketHandle(CSocketApi &api, bool broadcast);
    ~CSocketHandle();

    CSocketHandle(const CSocketHandle &) = delete;
    CSocketHandle &operator=(const CSocketHandle &) = delete;

    // Local address used by Bind.
    std::string IP;

    // Binds to IP and port 0, so that the system chooses the port.
    void Bind();
    void SetSockOpt(int level, int option, const void *value, socklen_t length);

    int Handle() const { return sockets.front(); }
    size_t SocketCount() const { return sockets.size(); }

private:
    int OpenSocket();
    void BindSocket(int fd, const std::string &address);

    CSocketApi &api;
    const bool broadcast;
    std::vector<int> sockets;
    std::string boundAddress;
    bool bound = false;
};
