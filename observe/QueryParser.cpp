/*
 * Reads IGMP and MLD membership queries from raw bytes into a QueryInfo that has the same meaning
 * for both families. Each parser checks type and lengths before it touches the result, then tells
 * the version mainly from the message length. Times come out in milliseconds and intervals in
 * seconds, with the compressed codes expanded by one shared decoder.
 */
#include "QueryParser.h"

#include <algorithm>

#include <netinet/in.h>

namespace {

constexpr uint8_t IgmpQuery = 0x11;
constexpr uint8_t MldQuery = 130;

uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Below `threshold` the code is the value; above, a 3-bit exponent follows a
// mantissa of `mantissaBits`, with an implied leading one.
uint32_t DecodeFloatingPoint(uint32_t code, unsigned mantissaBits, uint32_t threshold)
{
    if (code < threshold)
        return code;
    const uint32_t mantissa = code & ((1u << mantissaBits) - 1);
    const uint32_t exponent = (code >> mantissaBits) & 0x07;
    // For the 8-bit code 138 the mantissa is 10 and the exponent 0, giving (10 + 16) << 3 = 208;
    // the largest, 255, gives 31744.
    return (mantissa | 1u << mantissaBits) << (exponent + 3);
}

} // namespace

std::string QueryVersionName(int family, int version)
{
    return (family == AF_INET6 ? "MLDv" : "IGMPv") + std::to_string(version);
}

uint32_t DecodeCode8(uint8_t code) { return DecodeFloatingPoint(code, 4, 128); }

uint32_t DecodeCode16(uint16_t code) { return DecodeFloatingPoint(code, 12, 32768); }

bool ParseIgmpQuery(const uint8_t *packet, size_t length, QueryInfo &query)
{
    if (length < 20 || packet[0] >> 4 != 4 || packet[9] != IPPROTO_IGMP)
        return false;
    const size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
    // Bytes beyond the packet's own total length are padding; counted in, they could make an
    // 8-byte IGMPv2 query pass for IGMPv3.
    const size_t total = std::min<size_t>(length, Read16(packet + 2));
    if (header < 20 || total < header + 8)
        return false;
    const uint8_t *igmp = packet + header;
    const size_t igmpLength = total - header;
    if (igmp[0] != IgmpQuery)
        return false;
    // Reset only after the checks, so a rejected packet leaves the caller's query as it was.
    query = QueryInfo{};
    query.family = AF_INET;
    query.querier = AddressKey::FromV4(packet + 12);
    query.general = igmp[4] == 0 && igmp[5] == 0 && igmp[6] == 0 && igmp[7] == 0;
    if (igmpLength >= 12) {
        query.version = 3;
        // The code counts tenths of a second: 100 becomes 10000 ms.
        query.maxResponseMs = DecodeCode8(igmp[1]) * 100;
        query.robustness = igmp[8] & 0x07;
        query.intervalSeconds = DecodeCode8(igmp[9]);
    } else if (igmp[1] == 0) {
        query.version = 1;
        // IGMPv1 leaves this field zero, so a fixed 10 s stands in.
        query.maxResponseMs = 10000;
    } else {
        query.version = 2;
        query.maxResponseMs = igmp[1] * 100u;
    }
    return true;
}

bool ParseMldQuery(const uint8_t *message, size_t length, const AddressKey &source, QueryInfo &query)
{
    if (length < 24 || message[0] != MldQuery)
        return false;
    query = QueryInfo{};
    query.family = AF_INET6;
    query.querier = source;
    query.general = std::all_of(message + 8, message + 24, [](uint8_t b) { return b == 0; });
    if (length >= 28) {
        query.version = 2;
        // Already in milliseconds, unlike IGMP; MLDv1 below sends the plain number without an
        // exponent.
        query.maxResponseMs = DecodeCode16(Read16(message + 4));
        query.robustness = message[24] & 0x07;
        query.intervalSeconds = DecodeCode8(message[25]);
    } else {
        query.version = 1;
        query.maxResponseMs = Read16(message + 4);
    }
    return true;
}
