/*
 * Sends and receives small UDP datagrams for tests that work across network namespaces. SendFrom
 * enters a namespace, opens a TestSocket there, binds it to the wanted source and sends one
 * datagram out of the chosen device. BindToPort and Receive serve the receiving side, on a
 * descriptor that stays the caller's. Failures come back as false or an empty text, not as test
 * assertions, so the caller has to check the result.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "TestNetwork.h"

// A datagram socket that closes itself.
class TestSocket {
public:
    // A failed ::socket leaves fd at -1 without an exception; the destructor then skips the close,
    // and later calls on the descriptor fail.
    explicit TestSocket(int family) : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~TestSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would hold the same descriptor number and close it a second time.
    TestSocket(const TestSocket &) = delete;
    TestSocket &operator=(const TestSocket &) = delete;
    int fd;
};

// Binds `fd` to the wildcard address of its family and `port`.
inline bool BindToPort(int fd, int family, uint16_t port)
{
    if (family == AF_INET6) {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(port);
        return ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
}

// Sends `payload` from the local address `source` to `group`:`port` out of
// the device with index `device` (0: the one the group's route names), in
// the namespace `ns`.
inline bool SendFrom(const std::string &ns, unsigned device, const std::string &source, const std::string &group,
                     uint16_t port, const std::string &payload)
{
    ScopedNetns in(ns);
    if (!in.entered)
        return false;
    // IPv6 text holds a colon and IPv4 text does not, so the source decides the family. A group of
    // the other family then fails in inet_pton and gives false.
    const bool v6 = source.find(':') != std::string::npos;
    TestSocket sender(v6 ? AF_INET6 : AF_INET);
    if (v6) {
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1
            || ::inet_pton(AF_INET6, group.c_str(), &to.sin6_addr) != 1)
            return false;
        const int hops = 1;
        ::setsockopt(sender.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &device, sizeof device);
        ::setsockopt(sender.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        // The port in `from` stays 0, so the kernel picks a free source port.
        return ::bind(sender.fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0
            && ::sendto(sender.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
                   == static_cast<ssize_t>(payload.size());
    }
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1
        || ::inet_pton(AF_INET, group.c_str(), &to.sin_addr) != 1)
        return false;
    ip_mreqn interface{};
    interface.imr_ifindex = static_cast<int>(device);
    ::setsockopt(sender.fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    return ::bind(sender.fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0
        && ::sendto(sender.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
               == static_cast<ssize_t>(payload.size());
}

// The next datagram on `fd`, or an empty text when none comes within `ms`.
inline std::string Receive(int fd, int ms = 500)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, ms) != 1)
        return "";
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // A datagram longer than the 256-byte buffer is cut to it. An empty datagram, an error and a
    // timeout all give the same empty text.
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}
