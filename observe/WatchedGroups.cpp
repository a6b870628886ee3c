/*
 * Indexes the listed groups so that an address and source lead to an entry number and an entry
 * number leads back to its group. Add turns an accepted line into a run and numbers its groups on
 * from the current size. Finish then cuts each family's runs into sorted spans that do not overlap
 * and derives the IPv4 tables from them. Find goes from address to span to run to entry, while At
 * goes straight from entry to run. The lookups depend on the order Finish leaves, so it runs once,
 * after the last Add.
 */
#include "WatchedGroups.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <numeric>
#include <cstring>

#include <arpa/inet.h>

AddressKey AddressKey::From(const GroupAddress &address)
{
    if (address.family == AF_INET6)
        return FromV6(address.v6.s6_addr);
    // The address is held in network byte order, so its bytes in memory are already in the order
    // they are written.
    return FromV4(reinterpret_cast<const uint8_t *>(&address.v4.s_addr));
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
    if (family != AF_INET6) {
        // Written by hand: the helper names every changed group each second,
        // and the library's own writes through a formatted print.
        char text[16];
        char *at = text;
        for (size_t i = 0; i < 4; ++i) {
            if (i > 0)
                *at++ = '.';
            at = std::to_chars(at, text + sizeof text, bytes[i]).ptr;
        }
        return std::string(text, at);
    }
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
    // The top four bits 1110 cover first bytes 224 to 239.
    return key.family == AF_INET && (key.bytes[0] & 0xf0) == 0xe0;
}


CWatchedGroups::CWatchedGroups(const std::vector<GroupLine> &lines)
{
    // A line that Add refuses is left out and its reason is dropped here; a caller that wants the
    // reason has to call Add itself.
    for (const GroupLine &line : lines)
        Add(line);
    Finish();
}

std::string CWatchedGroups::Add(const GroupLine &line)
{
    // An empty result means no objection, not that something was added: lines of other kinds are
    // passed over with it too.
    if (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)
        return {};
    // Before the range's last group is worked out from the count.
    if (line.count == 0)
        return "it holds no group";
    const AddressKey first = AddressKey::From(line.group);
    // Multicast addresses form one unbroken block, so testing both ends of the range covers what
    // lies between.
    const AddressKey last = AddressKey::From(line.GroupAt(line.count - 1));
    if (!IsMulticastGroup(first) || !IsMulticastGroup(last))
        return line.count > 1 ? "it holds addresses that are not multicast groups" : "it is no multicast group";
    if (size + line.count > MaxGroups)
        return "the list holds more than " + std::to_string(MaxGroups) + " groups";
    Run run;
    run.first = Address::From(first);
    run.count = line.family == AF_INET ? line.count : 1;
    // Entry numbers follow the order of the lines: runs of 4 and 4 groups get the bases 0 and 4.
    // At relies on the bases rising from run to run.
    run.base = static_cast<uint32_t>(size);
    run.line = static_cast<uint32_t>(line.lineNumber);
    if (line.hasSource) {
        const std::array<uint8_t, 16> source = AddressKey::From(line.source).bytes;
        // Lines of one source share its entry; the list of sources stays short.
        auto found = std::find(sources.rbegin(), sources.rend(), source);
        if (found == sources.rend()) {
            sources.push_back(source);
            run.source = static_cast<uint32_t>(sources.size());
        } else {
            // Sources are numbered from 1, as 0 means that the run names none. With three sources
            // and a match on the middle one, the distance to `rend` is 2, which stands for
            // `sources[1]`.
            run.source = static_cast<uint32_t>(sources.rend() - found);
        }
    }
    (first.family == AF_INET6 ? six : four).runs.push_back(static_cast<uint32_t>(runs.size()));
    runs.push_back(run);
    size += run.count;
    return {};
}

void CWatchedGroups::BuildSpans(Family &family)
{
    // Adds across the two halves: a `low` that wrapped is smaller than before, and that carries
    // one into `high`.
    const auto next = [](Address a, uint64_t by) {
        const uint64_t low = a.low + by;
        return Address{a.high + (low < a.low ? 1 : 0), low};
    };
    const auto end = [&](uint32_t r) { return next(runs[r].first, runs[r].count); };
    // This is a reference, so the sort below reorders the family's own list of runs by address.
    std::vector<uint32_t> &order = family.runs;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return runs[a].first < runs[b].first; });
    // With the runs sorted by start, comparing neighbours is enough to find any overlap. Runs that
    // merely touch count as apart, because end() is one past the last address.
    const bool apart = std::adjacent_find(order.begin(), order.end(),
                                          [&](uint32_t a, uint32_t b) { return runs[b].first < end(a); })
                    == order.end();
    if (apart) {
        // The common list: no two lines share a group, so each line is a span.
        family.spans.reserve(order.size());
        family.spanRuns = order;
        for (uint32_t i = 0; i < order.size(); ++i)
            family.spans.push_back({runs[order[i]].first, runs[order[i]].count, i});
        watched += std::accumulate(order.begin(), order.end(), size_t{0},
                                   [&](size_t sum, uint32_t r) { return sum + runs[r].count; });
        return;
    }
    // Every address where the set of runs that cover it may change.
    std::vector<Address> bounds;
    bounds.reserve(2 * order.size());
    for (const uint32_t r : order) {
        bounds.push_back(runs[r].first);
        bounds.push_back(end(r));
    }
    // Runs A over .10 to .13 and B over .12 to .15 give the bounds .10, .12, .14 and .16, hence
    // three spans: .10 to .11 with A, .12 to .13 with both, .14 to .15 with B.
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    std::vector<uint32_t> active;
    size_t at = 0;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const Address from = bounds[k];
        // Runs that end at this bound leave before those that start here join, so what remains
        // covers the whole stretch up to the next bound.
        std::erase_if(active, [&](uint32_t r) { return end(r) <= from; });
        for (; at < order.size() && runs[order[at]].first == from; ++at)
            active.insert(std::upper_bound(active.begin(), active.end(), order[at]), order[at]);
        // A gap between ranges gets no span.
        if (active.empty())
            continue;
        // Within a range of IPv4 groups (or one IPv6 group): `low` holds the length.
        const auto count = static_cast<uint32_t>(bounds[k + 1].low - from.low);
        const auto begin = static_cast<uint32_t>(family.spanRuns.size());
        // Of runs in the same form, the earliest line counts.
        for (const uint32_t r : active) {
            const bool listed = std::any_of(family.spanRuns.begin() + begin, family.spanRuns.end(),
                                            [&](uint32_t o) { return runs[o].source == runs[r].source; });
            if (!listed)
                family.spanRuns.push_back(r);
        }
        // Counts pairs of group and source: a group listed under two sources counts twice, one
        // repeated in the same form once.
        watched += size_t{count} * (family.spanRuns.size() - begin);
        family.spans.push_back({from, count, begin});
    }
    family.spans.shrink_to_fit();
    family.spanRuns.shrink_to_fit();
}

void CWatchedGroups::Finish()
{
    BuildSpans(four);
    BuildSpans(six);
    starts4.reserve(four.spans.size());
    singles4.reserve(four.spans.size());
    for (size_t i = 0; i < four.spans.size(); ++i) {
        const Span &span = four.spans[i];
        starts4.push_back(static_cast<uint32_t>(span.first.low));
        // A span with one run and no source needs no source comparison, so its first entry number
        // can be stored ready for use. The span may begin inside its run: if B has base 4 and
        // starts at .12, the span from .14 gets 4 + 2 = 6.
        const bool one = RunsEnd(four, i) - span.runsBegin == 1;
        const Run &run = runs[four.spanRuns[span.runsBegin]];
        singles4.push_back({span.count, one && run.source == 0
                                            ? run.base + static_cast<uint32_t>(span.first.low - run.first.low)
                                            : NoBase});
    }
    BuildBuckets4();
    // The IPv6 runs stay listed: they tell a run's family.
    std::sort(six.runs.begin(), six.runs.end());
    four.runs = {};
}

void CWatchedGroups::BuildBuckets4()
{
    if (starts4.empty())
        return;
    // About one bucket a span (4 bytes each), and each as wide as it has to
    // be for the buckets to reach the last start.
    const size_t count = std::bit_ceil(starts4.size());
    const uint64_t reach = uint64_t{starts4.back()} - starts4.front();
    // Three starts at offsets 0, 3 and 100 allow 4 buckets; 100 >> 4 is 6, still too many, while
    // 100 >> 5 is 3 and fits, so each bucket spans 32 addresses.
    while ((reach >> bucketShift4) >= count)
        ++bucketShift4;
    const size_t used = static_cast<size_t>(reach >> bucketShift4) + 1;
    buckets4.resize(used);
    size_t span = 0;
    for (size_t bucket = 0; bucket < used; ++bucket) {
        const uint64_t first = starts4.front() + (uint64_t{bucket} << bucketShift4);
        // Each bucket gets the last span that starts at or before the bucket's first address, so a
        // search from there only has to go forward. For offsets 0, 3 and 100 the buckets hold 0,
        // 1, 1, 1.
        while (span + 1 < starts4.size() && starts4[span + 1] <= first)
            ++span;
        buckets4[bucket] = static_cast<uint32_t>(span);
    }
}

uint8_t CWatchedGroups::FamilyOfRun(const Run &run) const
{
    // The index comes from the element's position in memory, so `run` must be a reference into
    // `runs`, never a copy.
    const auto index = static_cast<uint32_t>(&run - runs.data());
    return std::binary_search(six.runs.begin(), six.runs.end(), index) ? AF_INET6 : AF_INET;
}

size_t CWatchedGroups::FindSpan(const Family &family, const AddressKey &group) const
{
    const Address address = Address::From(group);
    // The last span that starts at or before the address.
    const auto after = std::upper_bound(family.spans.begin(), family.spans.end(), address,
                                        [](const Address &a, const Span &span) { return a < span.first; });
    if (after == family.spans.begin())
        return NoSpan;
    const Span &span = *(after - 1);
    // The span found may end before the address: with a start of .10 and a count of 2, .12 gives 2
    // and is outside. Once `high` agrees the subtraction cannot wrap, as the span starts at or
    // before the address.
    if (address.high != span.first.high || address.low - span.first.low >= span.count)
        return NoSpan;
    return static_cast<size_t>(after - 1 - family.spans.begin());
}

WatchedGroup CWatchedGroups::At(size_t entry) const
{
    // Finds the last run whose base is not above the entry: with bases 0 and 4, entry 6 is the
    // third group of the second run. The entry must be below the list's size; nothing here checks
    // it.
    const auto after = std::upper_bound(runs.begin(), runs.end(), entry,
                                        [](size_t e, const Run &run) { return e < run.base; });
    const Run &run = *(after - 1);
    const uint8_t family = FamilyOfRun(run);
    WatchedGroup group;
    group.group.family = family;
    const uint64_t low = run.first.low + (entry - run.base);
    if (family == AF_INET6) {
        for (size_t i = 0; i < 8; ++i) {
            group.group.bytes[i] = static_cast<uint8_t>(run.first.high >> (56 - 8 * i));
            group.group.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
        }
    } else {
        for (size_t i = 0; i < 4; ++i)
            group.group.bytes[i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
    group.hasSource = run.source != 0;
    if (group.hasSource) {
        group.source.family = family;
        group.source.bytes = sources[run.source - 1];
    }
    group.line = run.line;
    return group;
}

std::optional<uint32_t> CWatchedGroups::Find(const WatchedGroup &wanted) const
{
    const Family &family = FamilyOf(wanted.group.family);
    const size_t span = FindSpan(family, wanted.group);
    if (span == NoSpan)
        return std::nullopt;
    const Address address = Address::From(wanted.group);
    for (uint32_t i = family.spans[span].runsBegin, end = RunsEnd(family, span); i < end; ++i) {
        const Run &run = runs[family.spanRuns[i]];
        // The form has to match exactly: a group asked for without a source is not found through a
        // line that names one. For repeated lines of one form the earliest line's entry is
        // returned.
        if ((run.source != 0) == wanted.hasSource && (run.source == 0 || sources[run.source - 1] == wanted.source.bytes))
            return run.base + static_cast<uint32_t>(address.low - run.first.low);
    }
    return std::nullopt;
}

std::vector<std::pair<uint32_t, uint32_t>> CWatchedGroups::Ranges4() const
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const Span &span : four.spans) {
        const auto first = static_cast<uint32_t>(span.first.low), last = first + (span.count - 1);
        // Spans that touch are joined, so ranges cut up only because lines overlap come out whole:
        // .10 to .11, .12 to .13 and .14 to .15 become .10 to .15. Both ends are inclusive.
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
    // An IPv6 run holds one group, so each span is one address; its first run is enough to name
    // it, however many sources are listed for it.
    for (size_t i = 0; i < six.spans.size(); ++i)
        groups.push_back(At(runs[six.spanRuns[six.spans[i].runsBegin]].base).group);
    return groups;
}
