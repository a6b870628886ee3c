#include "TrafficCounter.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <netinet/in.h>

namespace {

uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr int64_t NsPerSecond = 1000000000;

} // namespace

bool ParseUdpHeaders(const uint8_t *packet, size_t length, UdpHeaders &headers)
{
    if (length < 1)
        return false;
    const unsigned version = packet[0] >> 4;
    size_t udp = 0;
    if (version == 4) {
        if (length < 20)
            return false;
        const size_t headerLength = static_cast<size_t>(packet[0] & 0x0f) * 4;
        if (headerLength < 20 || packet[9] != IPPROTO_UDP || (Read16(packet + 6) & 0x1fff) != 0)
            return false;
        udp = headerLength;
        headers.source = AddressKey::FromV4(packet + 12);
        headers.group = AddressKey::FromV4(packet + 16);
    } else if (version == 6) {
        if (length < 40 || packet[6] != IPPROTO_UDP)
            return false;
        udp = 40;
        headers.source = AddressKey::FromV6(packet + 8);
        headers.group = AddressKey::FromV6(packet + 24);
    } else {
        return false;
    }
    if (length < udp + 8)
        return false;
    headers.port = Read16(packet + udp + 2);
    const uint16_t udpLength = Read16(packet + udp + 4);
    headers.payloadBytes = udpLength >= 8 ? udpLength - 8u : 0u;
    headers.payload = packet + udp + 8;
    headers.capturedPayload = static_cast<uint32_t>(length - udp - 8);
    return true;
}

void TrafficStats::Add(const UdpHeaders &headers, int64_t timeNs)
{
    ++packets;
    bytes += headers.payloadBytes;
    lastPacketNs = std::max(lastPacketNs, timeNs);
    lastPort = headers.port;
    const int64_t second = timeNs / NsPerSecond;
    Slot &slot = slots[static_cast<size_t>(second % RateSeconds)];
    if (slot.second != second)
        slot = Slot{second, 0, 0};
    ++slot.packets;
    slot.bytes += headers.payloadBytes;
    if (std::find(sources.begin(), sources.end(), headers.source) != sources.end())
        return;
    if (sources.size() < MaxSources)
        sources.push_back(headers.source);
    else
        ++moreSources;
}

template <class Field>
double TrafficStats::Rate(int64_t nowNs, Field field) const
{
    const int64_t now = nowNs / NsPerSecond;
    uint64_t sum = 0;
    for (const Slot &slot : slots)
        if (slot.second > now - RateSeconds && slot.second <= now)
            sum += field(slot);
    return static_cast<double>(sum) / RateSeconds;
}

double TrafficStats::PacketRate(int64_t nowNs) const
{
    return Rate(nowNs, [](const Slot &slot) { return slot.packets; });
}

double TrafficStats::ByteRate(int64_t nowNs) const
{
    return Rate(nowNs, [](const Slot &slot) { return slot.bytes; });
}

CTrafficCounter::CTrafficCounter(CWatchedGroups watched) : groups(std::move(watched)), stats(groups.Groups().size()) {}

bool CTrafficCounter::Count(const uint8_t *packet, size_t length, int64_t timeNs)
{
    UdpHeaders headers;
    if (!ParseUdpHeaders(packet, length, headers)) {
        ++unmatched;
        return false;
    }
    return Count(headers, timeNs);
}

bool CTrafficCounter::Count(const UdpHeaders &headers, int64_t timeNs)
{
    bool counted = false;
    if (const std::vector<uint32_t> *entries = groups.Find(headers.group)) {
        for (const uint32_t index : *entries) {
            const WatchedGroup &watched = groups.Groups()[index];
            if (watched.hasSource && !(watched.source == headers.source))
                continue;
            stats[index].Add(headers, timeNs);
            streams.Add(index, headers, timeNs);
            counted = true;
        }
    }
    if (!counted)
        ++unmatched;
    return counted;
}

void CTrafficCounter::KeepCounts(const CTrafficCounter &old)
{
    using Key = std::tuple<uint8_t, std::array<uint8_t, 16>, bool, std::array<uint8_t, 16>>;
    const auto keyOf = [](const WatchedGroup &g) { return Key{g.group.family, g.group.bytes, g.hasSource, g.source.bytes}; };
    std::map<Key, size_t> oldIndex;
    for (size_t i = 0; i < old.groups.Groups().size(); ++i)
        oldIndex[keyOf(old.groups.Groups()[i])] = i;
    for (size_t i = 0; i < stats.size(); ++i) {
        if (const auto found = oldIndex.find(keyOf(groups.Groups()[i])); found != oldIndex.end()) {
            stats[i] = old.stats[found->second];
            streams.Keep(i, old.streams, found->second);
        }
    }
}
