#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <sys/socket.h>

// One datagram taken from a socket with what its ancillary data says: the
// address it was sent to and the interface it came in on (IP_PKTINFO,
// IPV6_PKTINFO), and the socket's count of datagrams dropped for want of
// room (SO_RXQ_OVFL). Each is there only when the socket asked for it, and
// the count only once the socket has dropped any.
struct ReceivedDatagram {
    size_t size = 0; // bytes of the payload in the caller's buffer
    sockaddr_storage from{};
    int interfaceIndex = 0;
    bool hasDestination = false;
    std::array<unsigned char, 16> destination{}; // 4 bytes for IPv4, 16 for IPv6
    std::optional<uint32_t> dropped;

    // Reads the next waiting datagram into `buffer` without blocking, through
    // interrupted reads; none when nothing waits or the read fails.
    static std::optional<ReceivedDatagram> Receive(int fd, void *buffer, size_t size);
};
