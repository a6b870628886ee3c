/*
 * Sorts the datagrams of each watched entry into streams by source and destination port, and feeds
 * each stream's health reader. `slots` leads from an entry to its place in `active`, which grows
 * only when an entry gets its first datagram or takes over streams through Keep. Watch has to come
 * first, since Add does nothing without line options.
 */
#include "StreamTable.h"

#include <algorithm>

#include "TrafficCounter.h"

// Counts a source at its first place only: A on two ports and B on one give 2.
size_t GroupStreams::Sources() const
{
    size_t count = 0;
    for (size_t i = 0; i < streams.size(); ++i)
        if (std::none_of(streams.begin(), streams.begin() + static_cast<std::ptrdiff_t>(i),
                         [&](const SourceStream &s) { return s.source == streams[i].source; }))
            ++count;
    return count;
}

LineStreamOptions StreamOptionsOf(const std::vector<GroupLine> &lines)
{
    LineStreamOptions options;
    options.reserve(lines.size());
    for (const GroupLine &line : lines)
        options.push_back(ParseStreamOptions(line.label));
    return options;
}

StreamOptions CStreamTable::OptionsOf(size_t line) const
{
    return lineOptions && line >= 1 && line <= lineOptions->size() ? (*lineOptions)[line - 1] : StreamOptions{};
}

// `entry` must be below `entries`. The reference lasts until `active` next grows.
GroupStreams &CStreamTable::Slot(uint32_t entry, size_t entries)
{
    if (slots.size() < entries)
        slots.resize(entries, 0);
    uint32_t &slot = slots[entry];
    if (slot == 0) {
        active.push_back(Active{GroupStreams{}, entry});
        slot = static_cast<uint32_t>(active.size());
    }
    return active[slot - 1].streams;
}

void CStreamTable::Add(uint32_t entry, const CWatchedGroups &groups, const UdpHeaders &headers,
                       const uint8_t *payload, size_t captured, int64_t timeNs)
{
    // A counter told nothing of its lines' streams reads none.
    if (!lineOptions || entry >= groups.Size())
        return;
    // Asked before Slot, which makes the entry and would hide that it is new.
    const bool first = entry >= slots.size() || slots[entry] == 0;
    GroupStreams &group = Slot(entry, groups.Size());
    if (first) {
        // The line is looked up once, at the entry's first datagram.
        group.options = OptionsOf(groups.At(entry).line);
        group.joinedNs = joinedNs;
    }
    // A datagram stamped before the join does not count as the first one after it.
    if (group.firstPacketNs == 0 && group.joinedNs != 0 && timeNs >= group.joinedNs)
        group.firstPacketNs = timeNs;
    auto stream = std::find_if(group.streams.begin(), group.streams.end(), [&](const SourceStream &s) {
        return s.port == headers.port && s.source == headers.source;
    });
    if (stream == group.streams.end()) {
        if (group.streams.size() == GroupStreams::MaxStreams) {
            ++group.untracked;
            return;
        }
        // Must run before the new stream is added, which would match its own port. A third source
        // on the port counts again.
        if (std::any_of(group.streams.begin(), group.streams.end(),
                        [&](const SourceStream &s) { return s.port == headers.port; }))
            ++group.secondSources;
        group.streams.push_back({headers.source, headers.port, CStreamHealth(group.options)});
        stream = group.streams.end() - 1;
    }
    stream->health.Add(payload, payload ? captured : 0, headers.payloadBytes, timeNs);
}

// Restarts the wait for a first packet but leaves the streams' health as it is; entries made later
// take the stored time.
void CStreamTable::Joined(int64_t nowNs)
{
    joinedNs = nowNs;
    for (Active &a : active) {
        a.streams.joinedNs = nowNs;
        a.streams.firstPacketNs = 0;
    }
}

const GroupStreams *CStreamTable::Streams(uint32_t entry) const
{
    return entry < slots.size() && slots[entry] != 0 ? &active[slots[entry] - 1].streams : nullptr;
}

// The copy brings the old join and first packet times along. Streams this table already has for
// the entry are left alone.
void CStreamTable::Keep(uint32_t entry, const CWatchedGroups &groups, const CStreamTable &old, uint32_t oldEntry)
{
    const GroupStreams *kept = old.Streams(oldEntry);
    if (!kept || entry >= groups.Size() || Streams(entry) || !(kept->options == OptionsOf(groups.At(entry).line)))
        return;
    Slot(entry, groups.Size()) = *kept;
}
