#include "UdpSocketTable.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>

std::vector<BoundSocket> UdpSocketsOnPort(const std::string &table, uint16_t port, const GroupAddress &group)
{
    std::vector<BoundSocket> result;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        uint64_t inode = 0, drops = 0;
        std::string refs, pointer;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode
                     >> refs >> pointer >> drops))
            continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || local.size() - colon - 1 > 4
            || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
            continue;
        const std::string hex = local.substr(0, colon);
        if (hex.size() != 8 && hex.size() != 32)
            continue;
        // The kernel prints the address as native-endian 32-bit words.
        uint8_t bytes[16] = {};
        const size_t words = hex.size() / 8;
        for (size_t w = 0; w < words; ++w) {
            const uint32_t value = static_cast<uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
            std::memcpy(bytes + w * 4, &value, 4);
        }
        const bool any = std::all_of(bytes, bytes + words * 4, [](uint8_t b) { return b == 0; });
        const bool onGroup = group.family == AF_INET ? words == 1 && std::memcmp(bytes, &group.v4, 4) == 0
                                                     : words == 4 && std::memcmp(bytes, &group.v6, 16) == 0;
        if (!any && !onGroup)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(words == 4 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
        result.push_back({std::string(words == 4 ? "[" : "") + text + (words == 4 ? "]" : "") + ":"
                              + std::to_string(port),
                          inode, drops});
    }
    return result;
}
