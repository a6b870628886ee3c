#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "StreamTable.h"
#include "WatchedGroups.h"

// The headers of one UDP datagram as the packet socket hands them over,
// starting at the network header.
struct UdpHeaders {
    AddressKey source;
    AddressKey group;
    uint16_t port = 0;         // destination port
    uint32_t payloadBytes = 0; // the datagram's data, as the UDP header gives it
    // The data's first bytes as captured (the filter keeps a stream's headers only).
    const uint8_t *payload = nullptr;
    uint32_t capturedPayload = 0;
};

// Reads the IPv4 or IPv6 and UDP headers of `length` captured bytes. False
// for anything else: another protocol, a cut header, a later fragment (it
// carries no UDP header and its datagram is counted by its first one).
bool ParseUdpHeaders(const uint8_t *packet, size_t length, UdpHeaders &headers);

// What has been seen for one watched group.
struct TrafficStats {
    static constexpr size_t MaxSources = 8;
    static constexpr int RateSeconds = 5;

    uint64_t packets = 0;
    uint64_t bytes = 0;
    int64_t lastPacketNs = 0; // wall-clock time of the last packet; 0: none yet
    uint16_t lastPort = 0;
    // The first sources seen, at most MaxSources; `moreSources` counts the
    // datagrams of sources beyond them.
    std::vector<AddressKey> sources;
    uint32_t moreSources = 0;

    // Packets and bytes per second over the last RateSeconds whole seconds
    // before `nowNs`, the current second included.
    double PacketRate(int64_t nowNs) const;
    double ByteRate(int64_t nowNs) const;

    void Add(const UdpHeaders &headers, int64_t timeNs);

private:
    struct Slot {
        int64_t second = -1;
        uint64_t packets = 0;
        uint64_t bytes = 0;
    };
    std::array<Slot, RateSeconds> slots{};
    template <class Field>
    double Rate(int64_t nowNs, Field field) const;
};

// Counts datagrams per watched group: one datagram adds to the group's
// any-source entry and to the source-specific entry of its source.
class CTrafficCounter {
public:
    CTrafficCounter() = default;
    explicit CTrafficCounter(CWatchedGroups groups);

    // Counts one captured packet; whether it belonged to a watched group.
    bool Count(const uint8_t *packet, size_t length, int64_t timeNs);
    bool Count(const UdpHeaders &headers, int64_t timeNs);

    // Takes over the counts of `old` for the entries both watch.
    void KeepCounts(const CTrafficCounter &old);
    // Reads the health of the entries' streams, as their lines say.
    void WatchStreams(const std::vector<GroupLine> &lines) { streams.Watch(groups, lines); }
    const CStreamTable &Streams() const { return streams; }
    CStreamTable &Streams() { return streams; }

    const CWatchedGroups &Groups() const { return groups; }
    // Entry i belongs to Groups().Groups()[i].
    const std::vector<TrafficStats> &Stats() const { return stats; }
    // Packets that passed the filter but are no watched group's (a filter
    // wider than the list, or a source that no line of the group names).
    uint64_t Unmatched() const { return unmatched; }

private:
    CWatchedGroups groups;
    std::vector<TrafficStats> stats;
    CStreamTable streams;
    uint64_t unmatched = 0;
};
