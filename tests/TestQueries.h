/*
 * Transmits a ready-made IGMP or MLD message through a raw socket opened inside the peer's network
 * namespace. The caller supplies the bytes; the function adds the outgoing device, a hop limit of
 * 1 and the destination, and reports the outcome as one bool.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestNetwork6.h"

// Sends one query from the peer: IGMP to 224.0.0.1 or MLD to ff02::1.
inline bool SendQuery(const TestNetwork6 &net, bool v6, const std::vector<uint8_t> &message)
{
    // A socket belongs to the namespace current at its creation, so the switch has to come before
    // ::socket.
    ScopedNetns in(net.peer);
    if (!in.entered)
        return false;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_IGMP});
    if (fd < 0)
        return false;
    bool sent = false;
    if (v6) {
        const unsigned index = net.peerIndex;
        const int hops = 1;
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, TestNetwork6::PeerAddress6, &from.sin6_addr);
        ::inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
        // ff02::1 exists on each link, so the scope id has to say which link is meant.
        to.sin6_scope_id = index;
        // The chain stops at the first failing call, so nothing leaves with another device, hop
        // limit or source address.
        sent = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0
            && ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0
            && ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0
            && ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0;
    } else {
        ip_mreqn interface{};
        interface.imr_ifindex = static_cast<int>(net.peerIndex);
        const unsigned char ttl = 1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, "224.0.0.1", &to.sin_addr);
        sent = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) == 0
            && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0
            && ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0;
    }
    ::close(fd);
    return sent;
}
