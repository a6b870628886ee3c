#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>

// Packets as a packet socket of type SOCK_DGRAM hands them over (from the
// network header on), built byte by byte for tests of the parsers.
namespace frames {

inline void Put16(std::vector<uint8_t> &p, size_t at, uint16_t v)
{
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

inline void PutAddress(std::vector<uint8_t> &p, size_t at, int family, const std::string &text)
{
    uint8_t bytes[16] = {};
    ::inet_pton(family, text.c_str(), bytes);
    std::copy(bytes, bytes + (family == AF_INET ? 4 : 16), p.begin() + static_cast<long>(at));
}

// An IPv4 datagram: `protocol` 17 for UDP; `fragmentOffset` in 8-byte units;
// `options` bytes of IP options; the payload is `payload` bytes long.
inline std::vector<uint8_t> Ipv4(const std::string &source, const std::string &group, uint16_t port, size_t payload,
                                 uint8_t protocol = 17, uint16_t fragmentOffset = 0, size_t options = 0)
{
    const size_t header = 20 + options;
    std::vector<uint8_t> p(header + 8 + payload, 0);
    p[0] = static_cast<uint8_t>(0x40 | header / 4);
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    Put16(p, 6, fragmentOffset);
    p[8] = 1;
    p[9] = protocol;
    PutAddress(p, 12, AF_INET, source);
    PutAddress(p, 16, AF_INET, group);
    Put16(p, header, 40000);
    Put16(p, header + 2, port);
    Put16(p, header + 4, static_cast<uint16_t>(8 + payload));
    return p;
}

inline std::vector<uint8_t> Ipv6(const std::string &source, const std::string &group, uint16_t port, size_t payload,
                                 uint8_t nextHeader = 17)
{
    std::vector<uint8_t> p(40 + 8 + payload, 0);
    p[0] = 0x60;
    Put16(p, 4, static_cast<uint16_t>(8 + payload));
    p[6] = nextHeader;
    p[7] = 1;
    PutAddress(p, 8, AF_INET6, source);
    PutAddress(p, 24, AF_INET6, group);
    Put16(p, 40, 40000);
    Put16(p, 42, port);
    Put16(p, 44, static_cast<uint16_t>(8 + payload));
    return p;
}

} // namespace frames
