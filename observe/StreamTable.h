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

// What one source sends to one port of a watched group.
struct SourceStream {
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
    uint64_t untracked = 0; // datagrams of streams beyond MaxStreams
    // A source that began to send to a port another source already sends
    // to: two encoders mixed on one group.
    uint32_t secondSources = 0;
    int64_t joinedNs = 0;      // 0: the join's time is not known
    int64_t firstPacketNs = 0; // the first datagram after it; 0: none yet

    // Distinct sources among the streams.
    size_t Sources() const;
};

// The groups whose every line says `kind=none`: their datagrams need no
// more than their headers.
std::vector<AddressKey> HeadersOnlyGroups(const CWatchedGroups &groups, const std::vector<GroupLine> &lines);

// The streams of every entry of a counter's watched groups, made on their
// first datagram, so that a long list of silent groups costs a pointer each.
class CStreamTable {
public:
    // Takes the options of each entry's line (its `kind=` and `rate=`).
    void Watch(const CWatchedGroups &groups, const std::vector<GroupLine> &lines);
    // One datagram of entry `entry`.
    void Add(size_t entry, const UdpHeaders &headers, int64_t timeNs);
    // The groups were joined at `nowNs`.
    void Joined(int64_t nowNs);
    // Takes over the streams of `old`'s entry `oldEntry` for entry `entry`,
    // unless the line's options changed.
    void Keep(size_t entry, const CStreamTable &old, size_t oldEntry);

    // Null while the entry has had no datagram.
    const GroupStreams *Streams(size_t entry) const
    {
        return entry < groups.size() ? groups[entry].get() : nullptr;
    }
    size_t Size() const { return groups.size(); }

private:
    std::vector<StreamOptions> options;
    std::vector<std::unique_ptr<GroupStreams>> groups;
    int64_t joinedNs = 0;
};
