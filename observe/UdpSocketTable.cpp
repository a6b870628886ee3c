/*
 * Parses the kernel's text table of UDP sockets and picks those that would get a group's datagrams
 * on a port. ParseUdpTable turns each well-formed line into an entry with the address in network
 * byte order, which lets Wildcard, On and LocalText work on the raw bytes.
 */
#include "UdpSocketTable.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>

bool UdpTableEntry::Wildcard() const
{
    const size_t size = family == AF_INET6 ? 16 : 4;
    return std::all_of(address, address + size, [](uint8_t b) { return b == 0; });
}

bool UdpTableEntry::On(const GroupAddress &group) const
{
    // The family is compared first, since it decides which member of the group is valid and how
    // many bytes count.
    return group.family == family
        && (family == AF_INET ? std::memcmp(address, &group.v4, 4) == 0 : std::memcmp(address, &group.v6, 16) == 0);
}

std::string UdpTableEntry::LocalText() const
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, address, text, sizeof text);
    return family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port) : text + (":" + std::to_string(port));
}

std::vector<UdpTableEntry> ParseUdpTable(const std::string &table)
{
    std::vector<UdpTableEntry> result;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, refs, pointer;
        UdpTableEntry entry;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                     >> entry.inode >> refs >> pointer >> entry.drops))
            continue;
        const size_t colon = local.find(':');
        // The address must be 8 hex digits (IPv4) or 32 (IPv6) and the port at most 4, which keeps
        // the port within 16 bits and the copy below within `address`.
        if (colon == std::string::npos || local.size() - colon - 1 > 4 || (colon != 8 && colon != 32))
            continue;
        // The port is printed as a plain number and needs no byte swap: "1388" is 5000.
        entry.port = static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        entry.family = colon == 32 ? AF_INET6 : AF_INET;
        // The kernel prints the address as native-endian 32-bit words.
        for (size_t w = 0; w < colon / 8; ++w) {
            // Storing the parsed word in native order restores the original bytes: on a
            // little-endian machine "0100007F" becomes 7F 00 00 01, which is 127.0.0.1.
            const uint32_t value = static_cast<uint32_t>(std::strtoul(local.substr(w * 8, 8).c_str(), nullptr, 16));
            std::memcpy(entry.address + w * 4, &value, 4);
        }
        result.push_back(entry);
    }
    return result;
}

std::vector<BoundSocket> UdpSocketsOnPort(const std::string &table, uint16_t port, const GroupAddress &group)
{
    std::vector<BoundSocket> result;
    for (const UdpTableEntry &entry : ParseUdpTable(table))
        if (entry.port == port && entry.family == group.family && (entry.Wildcard() || entry.On(group)))
            result.push_back({entry.LocalText(), entry.inode, entry.drops});
    return result;
}
