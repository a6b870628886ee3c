#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "WatchedGroups.h"

// What a membership query says about its querier.
struct QueryInfo {
    int family = 0;         // AF_INET: IGMP; AF_INET6: MLD
    int version = 0;        // 1, 2 or 3 for IGMP; 1 or 2 for MLD
    bool general = false;   // a general query (no group named)
    AddressKey querier;     // who sent it
    uint32_t maxResponseMs = 0;
    // From IGMPv3 and MLDv2 queries only; 0: not given, the defaults apply.
    uint32_t robustness = 0;
    uint32_t intervalSeconds = 0;
};

// "IGMPv3", "MLDv2", ...
std::string QueryVersionName(int family, int version);

// The value of an IGMPv3 Max Resp Code or QQIC, or of the MLDv2 QQIC: below
// 128 the value itself, else a mantissa and an exponent.
uint32_t DecodeCode8(uint8_t code);
// The value of an MLDv2 Maximum Response Code, in milliseconds.
uint32_t DecodeCode16(uint16_t code);

// An IPv4 packet from the IP header on, as a raw IGMP socket reads it. True
// for a membership query: IGMPv1 (8 bytes, no response time), IGMPv2 (8
// bytes) or IGMPv3 (12 bytes or more).
bool ParseIgmpQuery(const uint8_t *packet, size_t length, QueryInfo &query);

// An ICMPv6 message as a raw ICMPv6 socket reads it (no IPv6 header), sent
// by `source`. True for a listener query: MLDv1 (24 bytes) or MLDv2 (28 or more).
bool ParseMldQuery(const uint8_t *message, size_t length, const AddressKey &source, QueryInfo &query);
