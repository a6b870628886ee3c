#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "GroupLine.h"
#include "StreamHealth.h"
#include "StreamKind.h"
#include "WatchedGroups.h"

struct UdpHeaders;

// What one source sends to one port of a watched group; on lines of its
// own, so that a datagram's look at it starts on a fresh one.
struct alignas(64) SourceStream {
    AddressKey source;
    uint16_t port = 0;
    CStreamHealth health;
};

// The streams of one watched group, and when its first packet came after
// its join.
struct GroupStreams {
    // Kept per group: a group of many senders is no reason to grow.
    static constexpr size_t MaxStreams = 8;

    std::vector<SourceStream> streams;
    int64_t joinedNs = 0;      // 0: the join's time is not known
    int64_t firstPacketNs = 0; // the first datagram after it; 0: none yet
    StreamOptions options;     // of the group's line
    // A source that began to send to a port another source already sends
    // to: two encoders mixed on one group.
    uint32_t secondSources = 0;
    uint64_t untracked = 0; // datagrams of streams beyond MaxStreams

    // Distinct sources among the streams.
    size_t Sources() const;
};

// The stream options of each line of a list, by line number less one.
using LineStreamOptions = std::vector<StreamOptions>;
LineStreamOptions StreamOptionsOf(const std::vector<GroupLine> &lines);

// The streams of the entries of a counter's watched groups, made at an
// entry's first datagram, so that a long quiet list costs next to nothing.
class CStreamTable {
public:
    // The entries' lines say what their streams are (`kind=`, `rate=`);
    // until this is called, no stream is read.
    void Watch(std::shared_ptr<const LineStreamOptions> options) { lineOptions = std::move(options); }
    // One datagram of entry `entry` of `groups`: its `captured` first bytes
    // of payload are at `payload`.
    void Add(uint32_t entry, const CWatchedGroups &groups, const UdpHeaders &headers, const uint8_t *payload,
             size_t captured, int64_t timeNs);
    // The groups were joined at `nowNs`.
    void Joined(int64_t nowNs);
    // Takes over the streams of `old`'s entry `oldEntry` for entry `entry`
    // of `groups`, unless the line's options changed.
    void Keep(uint32_t entry, const CWatchedGroups &groups, const CStreamTable &old, uint32_t oldEntry);

    // Null while the entry has had no datagram. Valid until the next Add.
    const GroupStreams *Streams(uint32_t entry) const;
    // Asks the entry's streams into the cache, for its datagram counted next.
    void Prefetch(uint32_t entry) const
    {
        if (entry < slots.size() && slots[entry] != 0)
            __builtin_prefetch(&active[slots[entry] - 1].streams);
    }
    // Calls `visit(entry, streams)` for each entry with streams, in the order of their first datagram.
    template <class Visit>
    void ForEach(Visit visit) const
    {
        for (const Active &a : active)
            visit(a.entry, a.streams);
    }

private:
    StreamOptions OptionsOf(size_t line) const;
    GroupStreams &Slot(uint32_t entry, size_t entries);

    // In the array itself, a line each: a datagram's way to its streams is
    // one miss fewer than through a pointer.
    struct alignas(64) Active {
        GroupStreams streams;
        uint32_t entry = 0;
    };
    std::shared_ptr<const LineStreamOptions> lineOptions;
    // Per entry: 1 + its index into `active`, 0 before its first datagram.
    std::vector<uint32_t> slots;
    std::vector<Active> active;
    int64_t joinedNs = 0;
};
