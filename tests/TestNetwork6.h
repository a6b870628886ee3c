#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include "TestNetwork.h"

// Like TestNetwork, with IPv6 addresses on the veth pair as well, and a
// second address of each family on the peer, so that a test can send from a
// source that a source-specific membership does not name. Addresses are from
// the documentation ranges; IPv6 ones skip duplicate address detection so
// they can be used at once. Needs root.
class TestNetwork6 {
public:
    static constexpr const char *JoinerAddress = "192.0.2.1";
    static constexpr const char *PeerAddress = "192.0.2.2";
    static constexpr const char *PeerOtherAddress = "192.0.2.3";
    static constexpr const char *JoinerAddress6 = "2001:db8::1";
    static constexpr const char *PeerAddress6 = "2001:db8::2";
    static constexpr const char *PeerOtherAddress6 = "2001:db8::3";
    static constexpr const char *JoinerDevice = "vm6-join";
    static constexpr const char *PeerDevice = "vm6-peer";

    TestNetwork6()
    {
        if (::geteuid() != 0) {
            skipReason = "needs root to create network namespaces (CI runs as root)";
            return;
        }
        const std::string id = std::to_string(::getpid());
        joiner = "velmora6-join-" + id;
        peer = "velmora6-peer-" + id;
        const std::string J = TestNetwork::In(joiner), P = TestNetwork::In(peer);
        const std::string jdev = JoinerDevice, pdev = PeerDevice;
        const std::string commands[] = {
            "ip netns add " + joiner,
            "ip netns add " + peer,
            "ip link add " + jdev + " netns " + joiner + " type veth peer name " + pdev + " netns " + peer,
            J + "ip link set lo up",
            P + "ip link set lo up",
            J + "ip addr add " + JoinerAddress + "/24 dev " + jdev,
            P + "ip addr add " + PeerAddress + "/24 dev " + pdev,
            P + "ip addr add " + PeerOtherAddress + "/24 dev " + pdev,
            J + "ip -6 addr add " + JoinerAddress6 + "/64 dev " + jdev + " nodad",
            P + "ip -6 addr add " + PeerAddress6 + "/64 dev " + pdev + " nodad",
            P + "ip -6 addr add " + PeerOtherAddress6 + "/64 dev " + pdev + " nodad",
            J + "ip link set " + jdev + " up",
            P + "ip link set " + pdev + " up",
            J + "ip route add 224.0.0.0/4 dev " + jdev,
            P + "ip route add 224.0.0.0/4 dev " + pdev,
        };
        for (const std::string &command : commands) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
                skipReason = "could not set up the test network (" + command + ")";
                return;
            }
        }
        {
            ScopedNetns in(joiner);
            joinerIndex = in.entered ? ::if_nametoindex(JoinerDevice) : 0;
        }
        {
            ScopedNetns in(peer);
            peerIndex = in.entered ? ::if_nametoindex(PeerDevice) : 0;
        }
        if (joinerIndex == 0 || peerIndex == 0)
            skipReason = "could not find the test devices";
    }

    ~TestNetwork6()
    {
        // Best effort: a namespace that is already gone needs no removal.
        for (const std::string *ns : {&joiner, &peer})
            if (!ns->empty() && std::system(("ip netns del " + *ns + " 2>/dev/null").c_str()) != 0)
                continue;
    }

    TestNetwork6(const TestNetwork6 &) = delete;
    TestNetwork6 &operator=(const TestNetwork6 &) = delete;

    std::string skipReason;
    std::string joiner;
    std::string peer;
    unsigned joinerIndex = 0;
    unsigned peerIndex = 0;
};

// A datagram socket that closes itself.
class TestSocket {
public:
    explicit TestSocket(int family) : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~TestSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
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
// the device with index `device`, in the namespace `ns`.
inline bool SendFrom(const std::string &ns, unsigned device, const std::string &source, const std::string &group,
                     uint16_t port, const std::string &payload)
{
    ScopedNetns in(ns);
    if (!in.entered)
        return false;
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
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}
