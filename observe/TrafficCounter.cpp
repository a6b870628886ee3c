/*
 * Parses captured UDP packets, matches them to watched groups and keeps counts, recent rates and
 * sources for each entry. Count parses and matches, then calls OnDatagram for each matching entry,
 * which adds to that entry's TrafficStats and passes the payload on to the stream table. Rates
 * rest on a count for the current second plus a small ring of earlier ones. When a list is
 * replaced, WatchStreams should precede KeepCounts, because streams are kept only if their options
 * equal those of the new line.
 */
#include "TrafficCounter.h"

#include <algorithm>

#include <netinet/in.h>

namespace {

// Network byte order: the bytes 0x13 0x8c give 5004.
uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr int64_t NsPerSecond = 1000000000;

} // namespace

// On false, `headers` may already hold addresses, so use it only after true.
bool ParseUdpHeaders(const uint8_t *packet, size_t length, UdpHeaders &headers, size_t *payloadAt)
{
    if (length < 1)
        return false;
    const unsigned version = packet[0] >> 4;
    size_t udp = 0;
    if (version == 4) {
        if (length < 20)
            return false;
        const size_t headerLength = static_cast<size_t>(packet[0] & 0x0f) * 4;
        // The mask leaves the fragment offset without the flag bits, so a first fragment, at
        // offset 0, still passes.
        if (headerLength < 20 || packet[9] != IPPROTO_UDP || (Read16(packet + 6) & 0x1fff) != 0)
            return false;
        udp = headerLength;
        headers.source = AddressKey::FromV4(packet + 12);
        headers.group = AddressKey::FromV4(packet + 16);
    } else if (version == 6) {
        // UDP must follow the fixed header directly; a packet with extension headers is turned
        // down.
        if (length < 40 || packet[6] != IPPROTO_UDP)
            return false;
        udp = 40;
        headers.source = AddressKey::FromV6(packet + 8);
        headers.group = AddressKey::FromV6(packet + 24);
    } else {
        return false;
    }
    // Also covers IPv4 options, which the check for 20 bytes did not.
    if (length < udp + 8)
        return false;
    headers.port = Read16(packet + udp + 2);
    const uint16_t udpLength = Read16(packet + udp + 4);
    // Taken from the header, so a datagram cut short by the capture counts in full: 1324 gives
    // 1316. A length below 8 gives 0 instead of wrapping.
    headers.payloadBytes = udpLength >= 8 ? udpLength - 8u : 0u;
    if (payloadAt)
        *payloadAt = udp + 8;
    return true;
}

void TrafficStats::Add(const UdpHeaders &headers, int64_t timeNs)
{
    if (packets == 0)
        firstPacketNs = timeNs;
    ++packets;
    bytes += headers.payloadBytes;
    lastPacketNs = std::max(lastPacketNs, timeNs);
    lastPort = headers.port;
    // One more than the second's number, which leaves 0 free to mean none yet.
    const auto second = static_cast<uint32_t>(timeNs / NsPerSecond + 1);
    if (second == currentSecond) {
        ++currentPackets;
        currentBytes += headers.payloadBytes;
    } else if (second > currentSecond) {
        if (currentSecond != 0)
            past[currentSecond % RateSeconds] = Slot{currentSecond, currentPackets, currentBytes};
        currentSecond = second;
        currentPackets = 1;
        currentBytes = headers.payloadBytes;
    } else {
        // Late from an earlier second: counted there while it is kept.
        Slot &slot = past[second % RateSeconds];
        // Seconds 7, 12 and 17 share place 2. A late datagram of second 12 takes the place over
        // from 7, but if 17 is there it is left out of the rate and stays only in the totals.
        if (slot.second < second)
            slot = Slot{second, 0, 0};
        if (slot.second == second) {
            ++slot.packets;
            slot.bytes += headers.payloadBytes;
        }
    }
    if (!(headers.source == lastSource))
        AddSource(headers.source);
}

void TrafficStats::AddSource(const AddressKey &source)
{
    if (std::find(sources.begin(), sources.end(), source) != sources.end()) {
        lastSource = source;
        return;
    }
    if (sources.size() < MaxSources) {
        sources.push_back(source);
        lastSource = source;
    } else {
        // `lastSource` stays as it was, so each datagram of a source beyond the list comes through
        // here and is counted.
        ++moreSources;
    }
}

template <class Field>
double TrafficStats::Rate(int64_t nowNs, Field field) const
{
    if (packets == 0)
        return 0;
    const int64_t now = nowNs / NsPerSecond;
    const int64_t firstSecond = firstPacketNs / NsPerSecond;
    const Slot current{currentSecond, currentPackets, currentBytes};
    if (firstSecond >= now) {
        // Not one whole second since the first datagram: the ones after it
        // over the time since it, so that a lone first datagram is no burst.
        const int64_t span = nowNs - firstPacketNs;
        if (int64_t{current.second} != now + 1 || span <= 0 || field(current) == 0)
            return 0;
        // Takes one average datagram off: 5 packets, the first 0.5 s ago, give (5 - 1) / 0.5 = 8
        // per second.
        const double first = static_cast<double>(field(current)) / static_cast<double>(current.packets);
        return (static_cast<double>(field(current)) - first) * NsPerSecond / static_cast<double>(span);
    }
    // The whole seconds before the current one; the partly filled current
    // second would read low.
    uint64_t sum = 0;
    // Checks each slot's own second, since the ring can still hold seconds older than the window
    // after a quiet spell.
    const auto whole = [&](const Slot &slot) {
        const int64_t second = int64_t{slot.second} - 1;
        return slot.second != 0 && second >= now - RateSeconds && second < now;
    };
    if (whole(current))
        sum += field(current);
    for (const Slot &slot : past)
        if (whole(slot))
            sum += field(slot);
    const int64_t endNs = now * NsPerSecond;
    // With the first packet at 98.5 s and now 100.3 s, the span is 98.5 to 100, so 1.5 s. It
    // cannot be zero, as the first packet lies in a second before `now`.
    const int64_t startNs = std::max(endNs - RateSeconds * NsPerSecond, firstPacketNs);
    return static_cast<double>(sum) * NsPerSecond / static_cast<double>(endNs - startNs);
}

double TrafficStats::PacketRate(int64_t nowNs) const
{
    return Rate(nowNs, [](const Slot &slot) { return slot.packets; });
}

double TrafficStats::ByteRate(int64_t nowNs) const
{
    return Rate(nowNs, [](const Slot &slot) { return slot.bytes; });
}

CTrafficCounter::CTrafficCounter(std::shared_ptr<const CWatchedGroups> watched) : groups(std::move(watched)) {}

CTrafficCounter::CTrafficCounter(CWatchedGroups watched)
    : groups(std::make_shared<const CWatchedGroups>(std::move(watched)))
{
}

// An empty list stands in when there is none, so the reference is valid either way.
const CWatchedGroups &CTrafficCounter::Groups() const
{
    static const CWatchedGroups none;
    return groups ? *groups : none;
}

bool CTrafficCounter::Count(const uint8_t *packet, size_t length, int64_t timeNs)
{
    UdpHeaders headers;
    size_t payloadAt = 0;
    if (!groups || !ParseUdpHeaders(packet, length, headers, &payloadAt)) {
        ++unmatched;
        return false;
    }
    const uint8_t *payload = packet + payloadAt;
    const size_t captured = length - payloadAt;
    bool counted = false;
    // One datagram can match both an any-source and a source-specific entry; it adds to each, yet
    // is one packet for `unmatched` and the result.
    groups->ForEachMatch(headers.group, headers.source, [&](uint32_t entry) {
        OnDatagram(entry, headers, payload, captured, timeNs);
        counted = true;
    });
    if (!counted)
        ++unmatched;
    else
        mostCaptured = std::max(mostCaptured, captured);
    return counted;
}

// Needs a group list and an entry within it; neither is checked here.
void CTrafficCounter::OnDatagram(uint32_t entry, const UdpHeaders &headers, const uint8_t *payload, size_t captured,
                                 int64_t timeNs)
{
    if (slots.empty())
        slots.resize(groups->Size(), 0);
    uint32_t &slot = slots[entry];
    if (slot == 0) {
        active.push_back(Counted{{}, entry, 0});
        slot = static_cast<uint32_t>(active.size());
    }
    // The streams' line comes while the counts are added.
    streams.Prefetch(entry);
    active[slot - 1].stats.Add(headers, timeNs);
    streams.Add(entry, *groups, headers, payload, captured, timeNs);
}

// The pointer leads into `active` and may dangle once another entry gets its first datagram.
const TrafficStats *CTrafficCounter::Find(size_t entry) const
{
    if (entry >= slots.size() || slots[entry] == 0)
        return nullptr;
    return &active[slots[entry] - 1].stats;
}

// Entry numbers differ between lists, so each old entry is looked up by its group. Entries that
// already have counts here keep their own.
void CTrafficCounter::KeepCounts(const CTrafficCounter &old)
{
    if (!groups)
        return;
    for (const Counted &counted : old.active) {
        const std::optional<uint32_t> entry = groups->Find(old.Groups().At(counted.entry));
        if (!entry)
            continue;
        if (slots.empty())
            slots.resize(groups->Size(), 0);
        if (slots[*entry] != 0)
            continue;
        // Carrying `reportedPackets` along keeps ForEachChanged from taking old datagrams for new
        // ones.
        active.push_back(Counted{counted.stats, *entry, counted.reportedPackets});
        slots[*entry] = static_cast<uint32_t>(active.size());
        streams.Keep(*entry, *groups, old.streams, counted.entry);
    }
}
