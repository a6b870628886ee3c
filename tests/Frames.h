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

namespace frames {

// The IGMP part of a membership query: 8 bytes for IGMPv1/v2 (`maxResponse`
// 0 makes it IGMPv1), 12 for IGMPv3 with its robustness and interval codes.
inline std::vector<uint8_t> IgmpQuery(int version, uint8_t maxResponse, const std::string &group = "0.0.0.0",
                                      uint8_t robustness = 2, uint8_t intervalCode = 125)
{
    std::vector<uint8_t> q(version == 3 ? 12 : 8, 0);
    q[0] = 0x11;
    q[1] = maxResponse;
    PutAddress(q, 4, AF_INET, group);
    if (version == 3) {
        q[8] = robustness;
        q[9] = intervalCode;
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < q.size(); i += 2)
        sum += static_cast<uint32_t>(q[i] << 8 | q[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    Put16(q, 2, static_cast<uint16_t>(~sum));
    return q;
}

// `igmp` behind an IPv4 header from `source`, as a raw IGMP socket reads it.
inline std::vector<uint8_t> WithIpv4Header(const std::string &source, const std::vector<uint8_t> &igmp)
{
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(20 + igmp.size()));
    p[8] = 1;
    p[9] = 2;
    PutAddress(p, 12, AF_INET, source);
    PutAddress(p, 16, AF_INET, "224.0.0.1");
    p.insert(p.end(), igmp.begin(), igmp.end());
    return p;
}

// A listener query: 24 bytes for MLDv1, 28 for MLDv2 (the kernel fills in the checksum).
inline std::vector<uint8_t> MldQuery(int version, uint16_t maxResponseCode, const std::string &group = "::",
                                     uint8_t robustness = 2, uint8_t intervalCode = 125)
{
    std::vector<uint8_t> q(version == 2 ? 28 : 24, 0);
    q[0] = 130;
    Put16(q, 4, maxResponseCode);
    PutAddress(q, 8, AF_INET6, group);
    if (version == 2) {
        q[24] = robustness;
        q[25] = intervalCode;
    }
    return q;
}

} // namespace frames
