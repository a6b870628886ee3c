#include "StreamTable.h"

#include <algorithm>

#include "TrafficCounter.h"

size_t GroupStreams::Sources() const
{
    size_t count = 0;
    for (size_t i = 0; i < streams.size(); ++i)
        if (std::none_of(streams.begin(), streams.begin() + static_cast<std::ptrdiff_t>(i),
                         [&](const SourceStream &s) { return s.source == streams[i].source; }))
            ++count;
    return count;
}

std::vector<AddressKey> HeadersOnlyGroups(const CWatchedGroups &groups, const std::vector<GroupLine> &lines)
{
    // Each line read once: a range's groups share it.
    std::vector<bool> noneLine(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        noneLine[i] = ParseStreamOptions(lines[i].label).kind == StreamKind::None;
    std::vector<AddressKey> only;
    for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        for (const AddressKey &group : groups.DistinctGroups(family)) {
            bool none = true;
            for (const uint32_t entry : *groups.Find(group)) {
                const size_t line = groups.Groups()[entry].line;
                none = none && line >= 1 && line <= lines.size() && noneLine[line - 1];
            }
            if (none)
                only.push_back(group);
        }
    }
    return only;
}

void CStreamTable::Watch(const CWatchedGroups &watched, const std::vector<GroupLine> &lines)
{
    options.assign(watched.Groups().size(), StreamOptions{});
    groups.clear();
    groups.resize(watched.Groups().size());
    for (size_t i = 0; i < options.size(); ++i) {
        const size_t line = watched.Groups()[i].line;
        if (line >= 1 && line <= lines.size())
            options[i] = ParseStreamOptions(lines[line - 1].label);
    }
}

void CStreamTable::Add(size_t entry, const UdpHeaders &headers, int64_t timeNs)
{
    if (entry >= groups.size())
        return;
    std::unique_ptr<GroupStreams> &group = groups[entry];
    if (!group) {
        group = std::make_unique<GroupStreams>();
        group->joinedNs = joinedNs;
    }
    if (group->firstPacketNs == 0 && group->joinedNs != 0 && timeNs >= group->joinedNs)
        group->firstPacketNs = timeNs;
    auto stream = std::find_if(group->streams.begin(), group->streams.end(), [&](const SourceStream &s) {
        return s.port == headers.port && s.source == headers.source;
    });
    if (stream == group->streams.end()) {
        if (group->streams.size() == GroupStreams::MaxStreams) {
            ++group->untracked;
            return;
        }
        if (std::any_of(group->streams.begin(), group->streams.end(),
                        [&](const SourceStream &s) { return s.port == headers.port; }))
            ++group->secondSources;
        group->streams.push_back({headers.source, headers.port, CStreamHealth(options[entry])});
        stream = group->streams.end() - 1;
    }
    stream->health.Add(headers.payload, headers.payload ? headers.capturedPayload : 0, headers.payloadBytes, timeNs);
}

void CStreamTable::Joined(int64_t nowNs)
{
    joinedNs = nowNs;
    for (const std::unique_ptr<GroupStreams> &group : groups) {
        if (group) {
            group->joinedNs = nowNs;
            group->firstPacketNs = 0;
        }
    }
}

void CStreamTable::Keep(size_t entry, const CStreamTable &old, size_t oldEntry)
{
    if (entry >= groups.size() || oldEntry >= old.groups.size() || !old.groups[oldEntry]
        || !(old.options[oldEntry] == options[entry]))
        return;
    groups[entry] = std::make_unique<GroupStreams>(*old.groups[oldEntry]);
}
