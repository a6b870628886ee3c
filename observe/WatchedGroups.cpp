#include "WatchedGroups.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

AddressKey AddressKey::From(const GroupAddress &address)
{
    if (address.family == AF_INET6)
        return FromV6(address.v6.s6_addr);
    return FromV4(reinterpret_cast<const uint8_t *>(&address.v4.s_addr));
}

AddressKey AddressKey::FromV4(const uint8_t *bytes)
{
    AddressKey key;
    key.family = AF_INET;
    std::memcpy(key.bytes.data(), bytes, 4);
    return key;
}

AddressKey AddressKey::FromV6(const uint8_t *bytes)
{
    AddressKey key;
    key.family = AF_INET6;
    std::memcpy(key.bytes.data(), bytes, 16);
    return key;
}

GroupAddress AddressKey::ToAddress() const
{
    if (family == AF_INET6) {
        in6_addr address{};
        std::memcpy(address.s6_addr, bytes.data(), 16);
        return GroupAddress::FromV6(address);
    }
    in_addr address{};
    std::memcpy(&address.s_addr, bytes.data(), 4);
    return GroupAddress::FromV4(address);
}

std::string AddressKey::ToString() const
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return text;
}

CWatchedGroups::Address CWatchedGroups::Address::From(const AddressKey &key)
{
    Address address;
    if (key.family == AF_INET6) {
        for (size_t i = 0; i < 8; ++i) {
            address.high = address.high << 8 | key.bytes[i];
            address.low = address.low << 8 | key.bytes[8 + i];
        }
    } else {
        for (size_t i = 0; i < 4; ++i)
            address.low = address.low << 8 | key.bytes[i];
    }
    return address;
}

bool IsMulticastGroup(const AddressKey &key)
{
    if (key.family == AF_INET6)
        return key.bytes[0] == 0xff;
    return key.family == AF_INET && (key.bytes[0] & 0xf0) == 0xe0;
}

bool IsMulticastGroup(const GroupAddress &address)
{
    return (address.family == AF_INET || address.family == AF_INET6) && IsMulticastGroup(AddressKey::From(address));
}

CWatchedGroups::CWatchedGroups(const std::vector<GroupLine> &lines)
{
    for (const GroupLine &line : lines)
        Add(line);
    Finish();
}

std::string CWatchedGroups::Add(const GroupLine &line)
{
    if (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)
        return {};
    const AddressKey first = AddressKey::From(line.group);
    const AddressKey last = AddressKey::From(line.GroupAt(line.count - 1));
    if (!IsMulticastGroup(first) || !IsMulticastGroup(last))
        return line.count > 1 ? "it holds addresses that are not multicast groups" : "it is no multicast group";
    if (line.count == 0 || size + line.count > MaxGroups)
        return "the list holds more than " + std::to_string(MaxGroups) + " groups";
    Run run;
    run.first = Address::From(first);
    run.family = first.family;
    run.count = line.family == AF_INET ? line.count : 1;
    run.base = static_cast<uint32_t>(size);
    run.line = static_cast<uint32_t>(line.lineNumber);
    run.hasSource = line.hasSource;
    if (line.hasSource)
        run.source = AddressKey::From(line.source).bytes;
    runs.push_back(run);
    size += run.count;
    return {};
}

void CWatchedGroups::BuildSpans(uint8_t family, std::vector<Span> &spans)
{
    const auto next = [](Address a, uint64_t by) {
        const uint64_t low = a.low + by;
        return Address{a.high + (low < a.low ? 1 : 0), low};
    };
    const auto previous = [](Address a) { return Address{a.high - (a.low == 0 ? 1 : 0), a.low - 1}; };
    // Every address where the set of runs that cover it may change.
    std::vector<uint32_t> order;
    std::vector<Address> bounds;
    for (uint32_t i = 0; i < runs.size(); ++i)
        if (runs[i].family == family) {
            order.push_back(i);
            bounds.push_back(runs[i].first);
            bounds.push_back(next(runs[i].first, runs[i].count));
        }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return runs[a].first < runs[b].first; });
    std::vector<uint32_t> active;
    size_t at = 0;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const Address from = bounds[k];
        std::erase_if(active, [&](uint32_t r) { return next(runs[r].first, runs[r].count) <= from; });
        for (; at < order.size() && runs[order[at]].first == from; ++at)
            active.insert(std::upper_bound(active.begin(), active.end(), order[at]), order[at]);
        if (active.empty())
            continue;
        Span span{from, previous(bounds[k + 1]), static_cast<uint32_t>(spanRuns.size()), 0};
        // Of runs in the same form, the earliest line counts.
        for (const uint32_t r : active) {
            const bool listed = std::any_of(spanRuns.begin() + span.runsBegin, spanRuns.end(), [&](uint32_t o) {
                return runs[o].hasSource == runs[r].hasSource && runs[o].source == runs[r].source;
            });
            if (!listed)
                spanRuns.push_back(r);
        }
        span.runsEnd = static_cast<uint32_t>(spanRuns.size());
        watched += static_cast<size_t>(span.last.low - span.first.low + 1) * (span.runsEnd - span.runsBegin);
        spans.push_back(span);
    }
    spans.shrink_to_fit();
}

void CWatchedGroups::Finish()
{
    runs.shrink_to_fit();
    BuildSpans(AF_INET, spans4);
    BuildSpans(AF_INET6, spans6);
    spanRuns.shrink_to_fit();
}

const CWatchedGroups::Span *CWatchedGroups::FindSpan(const AddressKey &group) const
{
    const std::vector<Span> &spans = group.family == AF_INET6 ? spans6 : spans4;
    const Address address = Address::From(group);
    // The last span that starts at or before the address.
    const auto after = std::upper_bound(spans.begin(), spans.end(), address,
                                        [](const Address &a, const Span &span) { return a < span.first; });
    if (after == spans.begin())
        return nullptr;
    const Span &span = *(after - 1);
    return address <= span.last ? &span : nullptr;
}

WatchedGroup CWatchedGroups::At(size_t entry) const
{
    const auto after = std::upper_bound(runs.begin(), runs.end(), entry,
                                        [](size_t e, const Run &run) { return e < run.base; });
    const Run &run = *(after - 1);
    WatchedGroup group;
    group.group.family = run.family;
    const uint64_t low = run.first.low + (entry - run.base);
    if (run.family == AF_INET6) {
        for (size_t i = 0; i < 8; ++i) {
            group.group.bytes[i] = static_cast<uint8_t>(run.first.high >> (56 - 8 * i));
            group.group.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
        }
    } else {
        for (size_t i = 0; i < 4; ++i)
            group.group.bytes[i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
    group.hasSource = run.hasSource;
    if (run.hasSource) {
        group.source.family = run.family;
        group.source.bytes = run.source;
    }
    group.line = run.line;
    return group;
}

std::optional<uint32_t> CWatchedGroups::Find(const WatchedGroup &wanted) const
{
    std::optional<uint32_t> found;
    const Span *span = FindSpan(wanted.group);
    if (!span)
        return found;
    const Address address = Address::From(wanted.group);
    for (uint32_t i = span->runsBegin; i < span->runsEnd && !found; ++i) {
        const Run &run = runs[spanRuns[i]];
        if (run.hasSource == wanted.hasSource && (!run.hasSource || run.source == wanted.source.bytes))
            found = run.base + static_cast<uint32_t>(address.low - run.first.low);
    }
    return found;
}

std::vector<std::pair<uint32_t, uint32_t>> CWatchedGroups::Ranges4() const
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const Span &span : spans4) {
        const auto first = static_cast<uint32_t>(span.first.low), last = static_cast<uint32_t>(span.last.low);
        if (!ranges.empty() && ranges.back().second + 1 == first)
            ranges.back().second = last;
        else
            ranges.emplace_back(first, last);
    }
    return ranges;
}

std::vector<AddressKey> CWatchedGroups::Groups6() const
{
    std::vector<AddressKey> groups;
    for (const Span &span : spans6)
        groups.push_back(At(runs[spanRuns[span.runsBegin]].base).group);
    return groups;
}
