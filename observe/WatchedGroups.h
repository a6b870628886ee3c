#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "GroupAddress.h"
#include "GroupLine.h"

// An address as the packet carries it: the family and 4 or 16 bytes.
struct AddressKey {
    uint8_t family = 0;
    std::array<uint8_t, 16> bytes{};

    static AddressKey From(const GroupAddress &address);
    GroupAddress ToAddress() const;
    std::string ToString() const;
    // Two word compares: a datagram's source is compared with every stream's.
    // Defined here, as every datagram's two addresses are read with them.
    static AddressKey FromV4(const uint8_t *bytes)
    {
        AddressKey key;
        key.family = AF_INET;
        std::memcpy(key.bytes.data(), bytes, 4);
        return key;
    }
    static AddressKey FromV6(const uint8_t *bytes)
    {
        AddressKey key;
        key.family = AF_INET6;
        std::memcpy(key.bytes.data(), bytes, 16);
        return key;
    }
    bool operator==(const AddressKey &other) const
    {
        uint64_t a[2], b[2];
        std::memcpy(a, bytes.data(), sizeof a);
        std::memcpy(b, other.bytes.data(), sizeof b);
        return family == other.family && ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
    }
};

// Whether the address lies in 224.0.0.0/4 or ff00::/8.
bool IsMulticastGroup(const AddressKey &address);

// One group that traffic is counted for: a group of a line (each group of a
// range its own), with the line's source for a source-specific line.
struct WatchedGroup {
    AddressKey group;
    bool hasSource = false;
    AddressKey source;
    size_t line = 0; // 1-based line of the list
};

// The groups of a list that traffic is counted for, and the lookup from a
// packet's destination to them. Refused and skipped lines are left out, and
// so is every address that is no multicast group: whatever the helper is
// handed, it never counts unicast or broadcast datagrams.
//
// A line is kept as one run (its first group and a count), so that a range
// of 65,536 groups costs about as much as one group; entry i is the group
// at offset i - base of the run that holds it. The lookup is a binary search
// over disjoint spans sorted by address, each naming the runs that cover it.
class CWatchedGroups {
public:
    // The most groups a list may hold; lines past it are refused.
    static constexpr size_t MaxGroups = 1u << 20;

    CWatchedGroups() = default;
    explicit CWatchedGroups(const std::vector<GroupLine> &lines);

    // Adds one line (before Finish); empty when it is watched or is no group
    // line at all, else why it is refused.
    std::string Add(const GroupLine &line);
    // Builds the lookup; Add may not be called after it.
    void Finish();

    // Entries, duplicates of an earlier line in the same form included
    // (they are never counted); Watched() leaves those out.
    size_t Size() const { return size; }
    size_t Watched() const { return watched; }
    WatchedGroup At(size_t entry) const;
    bool Holds(uint8_t family) const { return !FamilyOf(family).spans.empty(); }

    // Calls `counted(entry)` for every entry a datagram to `group` from
    // `source` counts for: the group's any-source entry and the entry of its
    // source. Neither hashes nor allocates.
    template <class Counted>
    void ForEachMatch(const AddressKey &group, const AddressKey &source, Counted counted) const
    {
        const Family &family = FamilyOf(group.family);
        size_t span = NoSpan;
        uint64_t low = 0;
        if (group.family == AF_INET) {
            // The common case searches an array of 4-byte starts.
            const uint32_t address = uint32_t(group.bytes[0]) << 24 | uint32_t(group.bytes[1]) << 16
                                   | uint32_t(group.bytes[2]) << 8 | group.bytes[3];
            span = LastAtMost(address);
            if (span == NoSpan)
                return;
            // A span of one any-source line, the common one, gives its entry
            // from the one array, without a look at the runs.
            const Single &single = singles4[span];
            if (address - starts4[span] >= single.count)
                return;
            if (single.base != NoBase) {
                counted(single.base + (address - starts4[span]));
                return;
            }
            low = address;
        } else {
            span = FindSpan(family, group);
            if (span == NoSpan)
                return;
            low = Address::From(group).low;
        }
        for (uint32_t i = family.spans[span].runsBegin, end = RunsEnd(family, span); i < end; ++i) {
            const Run &run = runs[family.spanRuns[i]];
            if (run.source != 0 && sources[run.source - 1] != source.bytes)
                continue;
            counted(run.base + static_cast<uint32_t>(low - run.first.low));
        }
    }
    // Whether any entry is for `group`.
    bool Holds(const AddressKey &group) const { return FindSpan(FamilyOf(group.family), group) != NoSpan; }
    // The entry of exactly this group and form, if one is watched.
    std::optional<uint32_t> Find(const WatchedGroup &group) const;

    // The distinct IPv4 groups as inclusive ranges of host-order addresses,
    // ascending; the distinct IPv6 groups, ascending.
    std::vector<std::pair<uint32_t, uint32_t>> Ranges4() const;
    std::vector<AddressKey> Groups6() const;

private:
    // An address as two 64-bit halves, for ordering and offsets within a
    // range (IPv6 ranges are single groups, so `low` alone carries offsets).
    struct Address {
        uint64_t high = 0;
        uint64_t low = 0;
        static Address From(const AddressKey &key);
        auto operator<=>(const Address &) const = default;
    };
    // 32 bytes, so that a list of plain lines costs about 60 bytes a group
    // with its span.
    struct Run {
        Address first;
        uint32_t count = 0;
        uint32_t base = 0; // entry of the first group
        uint32_t line = 0;
        uint32_t source = 0; // 1 + its index into `sources`; 0: any source
    };
    struct Span {
        Address first;
        uint32_t count = 0;     // groups, from `first` on
        uint32_t runsBegin = 0; // into spanRuns, up to the next span's
    };
    struct Family {
        std::vector<uint32_t> runs; // of this family, before Finish
        std::vector<Span> spans;
        std::vector<uint32_t> spanRuns;
    };
    static constexpr size_t NoSpan = ~size_t{0};

    const Family &FamilyOf(uint8_t family) const { return family == AF_INET6 ? six : four; }
    static uint32_t RunsEnd(const Family &family, size_t span)
    {
        return span + 1 < family.spans.size() ? family.spans[span + 1].runsBegin
                                              : static_cast<uint32_t>(family.spanRuns.size());
    }
    size_t FindSpan(const Family &family, const AddressKey &group) const;
    // The last IPv4 span that starts at or before `address`, or NoSpan. A
    // bucket of the address's high bits narrows the search to the spans
    // that start within it, so that a list spread over its range is found
    // in a step or two instead of a search of every start, whose last steps
    // miss the cache that the capture's ring keeps filling. The halving
    // steps compile to conditional moves: a datagram's group is random to
    // the branch predictor, and a mispredicted step costs more than the
    // compare.
    size_t LastAtMost(uint32_t address) const
    {
        if (starts4.empty() || address < starts4[0])
            return NoSpan;
        const size_t bucket = std::min<size_t>((address - starts4[0]) >> bucketShift4, buckets4.size() - 1);
        const uint32_t *base = starts4.data() + buckets4[bucket];
        size_t length = (bucket + 1 < buckets4.size() ? buckets4[bucket + 1] + size_t{1} : starts4.size())
                      - buckets4[bucket];
        while (length > 1) {
            const size_t half = length / 2;
            base = base[half] <= address ? base + half : base;
            length -= half;
        }
        return static_cast<size_t>(base - starts4.data());
    }
    void BuildBuckets4();
    void BuildSpans(Family &family);
    uint8_t FamilyOfRun(const Run &run) const;

    std::vector<Run> runs;
    std::vector<std::array<uint8_t, 16>> sources;
    Family four, six;
    // The IPv4 spans' first groups, host order, for the lookup of a datagram.
    std::vector<uint32_t> starts4;
    // Per IPv4 span: its groups, and the entry of its first group when one
    // any-source run is all the span holds.
    struct Single {
        uint32_t count = 0;
        uint32_t base = 0;
    };
    static constexpr uint32_t NoBase = ~uint32_t{0};
    std::vector<Single> singles4;
    // Per bucket of 2^bucketShift4 addresses from the first start on: the
    // last span that starts at or before the bucket's first address.
    std::vector<uint32_t> buckets4;
    unsigned bucketShift4 = 0;
    size_t size = 0;
    size_t watched = 0;
};
