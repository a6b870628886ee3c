#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GroupAddress.h"

// A socket of /proc/net/udp or udp6 that receives a group's datagrams on
// a port: bound to the wildcard address or to the group itself.
struct BoundSocket {
    std::string local; // "0.0.0.0:5000", "[::]:5000"
    uint64_t inode = 0;
    uint64_t drops = 0; // since the socket was opened
};

// One line of /proc/net/udp or udp6.
struct UdpTableEntry {
    int family = 0;
    uint8_t address[16] = {}; // the local address, 4 or 16 bytes
    uint16_t port = 0;
    uint64_t inode = 0;
    uint64_t drops = 0;

    bool Wildcard() const;
    // Bound to `group` itself.
    bool On(const GroupAddress &group) const;
    std::string LocalText() const;
};

// Every socket of `table` (the text of /proc/net/udp or udp6).
std::vector<UdpTableEntry> ParseUdpTable(const std::string &table);

// The sockets of `table` bound to `port` that get `group`'s datagrams.
std::vector<BoundSocket> UdpSocketsOnPort(const std::string &table, uint16_t port, const GroupAddress &group);
