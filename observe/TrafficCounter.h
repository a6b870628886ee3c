#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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
};

// Reads the IPv4 or IPv6 and UDP headers of `length` captured bytes, and
// where the UDP payload starts. False for anything else: another protocol, a
// cut header, a later fragment (it carries no UDP header and its datagram is
// counted by its first one).
bool ParseUdpHeaders(const uint8_t *packet, size_t length, UdpHeaders &headers, size_t *payloadAt = nullptr);

// What has been seen for one watched group. What every datagram changes
// comes first and fits one cache line when the record starts one: a
// thousand groups' records outgrow the core's own cache, and a datagram's
// group is a different one each time.
struct TrafficStats {
    static constexpr size_t MaxSources = 8;
    static constexpr int RateSeconds = 5;

    uint64_t packets = 0;
    uint64_t bytes = 0;
    int64_t lastPacketNs = 0; // wall-clock time of the last packet; 0: none yet

private:
    // The second the last datagram came in (1 + its number; 0: none yet),
    // and its counts so far.
    uint64_t currentBytes = 0;
    uint32_t currentSecond = 0;
    uint32_t currentPackets = 0;

public:
    uint16_t lastPort = 0;

private:
    // The source of the last datagram that was one of `sources` (none yet:
    // no family): most datagrams come from the source before, which is then
    // known without a look at `sources`, held apart.
    AddressKey lastSource;

public:
    int64_t firstPacketNs = 0; // wall-clock time of the first packet
    // The first sources seen, at most MaxSources; `moreSources` counts the
    // datagrams of sources beyond them.
    std::vector<AddressKey> sources;
    uint32_t moreSources = 0;

    // Packets and bytes per second over the last RateSeconds whole seconds
    // before `nowNs` (the current second, partly over, is left out), or
    // over the time since the first packet while that is shorter.
    double PacketRate(int64_t nowNs) const;
    double ByteRate(int64_t nowNs) const;

    void Add(const UdpHeaders &headers, int64_t timeNs);

private:
    struct Slot {
        uint32_t second = 0; // as currentSecond
        uint32_t packets = 0;
        uint64_t bytes = 0;
    };
    // Seconds before the current one, each at its place modulo RateSeconds.
    std::array<Slot, RateSeconds> past{};
    void AddSource(const AddressKey &source);
    template <class Field>
    double Rate(int64_t nowNs, Field field) const;
};

// Counts datagrams per watched group: one datagram adds to the group's
// any-source entry and to the source-specific entry of its source. A group's
// counts are made at its first datagram, so that a long list that is quiet
// costs little more than the list.
class CTrafficCounter {
public:
    // Each on lines of its own, its counts' hot part on the first.
    struct alignas(64) Counted {
        TrafficStats stats;
        uint32_t entry = 0;           // into Groups()
        uint64_t reportedPackets = 0; // as ForEachChanged last handed it on
    };

    CTrafficCounter() = default;
    explicit CTrafficCounter(std::shared_ptr<const CWatchedGroups> groups);
    explicit CTrafficCounter(CWatchedGroups groups);

    // Counts one captured packet (from its network header); whether it
    // belonged to a watched group.
    bool Count(const uint8_t *packet, size_t length, int64_t timeNs);
    // The one step every counted datagram takes, once per entry it counts
    // for: `payload` holds the `captured` bytes of the UDP payload that the
    // capture kept (see PacketFilter::PayloadBytes), `timeNs` its arrival.
    void OnDatagram(uint32_t entry, const UdpHeaders &headers, const uint8_t *payload, size_t captured, int64_t timeNs);

    // Takes over the counts of `old` for the entries both watch.
    void KeepCounts(const CTrafficCounter &old);
    // Reads the health of the entries' streams, as their lines say.
    void WatchStreams(std::shared_ptr<const LineStreamOptions> options) { streams.Watch(std::move(options)); }
    const CStreamTable &Streams() const { return streams; }
    CStreamTable &Streams() { return streams; }

    const CWatchedGroups &Groups() const;
    // The counts of one entry of Groups(); null before its first datagram.
    const TrafficStats *Find(size_t entry) const;
    // The entries that have had datagrams, in the order of their first.
    const std::vector<Counted> &Active() const { return active; }
    // Calls `changed(counted)` for each entry with datagrams since the last
    // call, or whose rate is still falling to zero; nothing else is visited
    // but the entries that ever had datagrams. Returns whether a rate is
    // still falling, so that a later call at a later time visits an entry
    // even without new datagrams.
    template <class Changed>
    bool ForEachChanged(int64_t nowNs, Changed changed)
    {
        constexpr int64_t Recent = (TrafficStats::RateSeconds + 2) * int64_t{1000000000};
        bool falling = false;
        for (Counted &counted : active) {
            const bool recent = nowNs - counted.stats.lastPacketNs <= Recent;
            if (counted.stats.packets == counted.reportedPackets && !recent)
                continue;
            falling = falling || recent;
            counted.reportedPackets = counted.stats.packets;
            changed(static_cast<const Counted &>(counted));
        }
        return falling;
    }
    // Packets that passed the filter but are no watched group's (a filter
    // wider than the list, or a source that no line of the group names).
    uint64_t Unmatched() const { return unmatched; }
    // The most bytes of a UDP payload that a counted datagram came with:
    // what the capture's snap length let through.
    size_t MostPayloadCaptured() const { return mostCaptured; }

private:
    std::shared_ptr<const CWatchedGroups> groups;
    // Per entry: 1 + its index into `active`, 0 before its first datagram;
    // empty until the first datagram of any.
    std::vector<uint32_t> slots;
    std::vector<Counted> active;
    CStreamTable streams;
    uint64_t unmatched = 0;
    size_t mostCaptured = 0;
};
