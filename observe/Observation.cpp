/*
 * Watches one interface for a number of seconds inside the calling process and condenses what came
 * into one Observation. A packet capture counts the group's datagrams while the querier sockets
 * listen for queries; one loop waits on both and drains both until the time is up. The counters
 * are read only after a last drain, and are then split into the line's own figures and those of
 * other sources. A capture that cannot be opened ends the look before any waiting.
 */
#include "Observation.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>

#include "QuerierSockets.h"
#include "QuerierWatch.h"
#include "StreamTable.h"
#include "TrafficWatch.h"

Observation LookAtWire(const GroupLine &line, const std::string &interface, int seconds)
{
    Observation result;
    CTrafficWatch traffic;
    // A source-specific line is watched with its group's any-source entry,
    // which also counts the sources the line does not name.
    std::vector<GroupLine> lines{line};
    if (line.hasSource) {
        GroupLine anySource = line;
        anySource.hasSource = false;
        anySource.source = {};
        anySource.count = 1;
        anySource.lineNumber = 1;
        anySource.text = line.group.ToString();
        anySource.label.clear();
        lines.push_back(std::move(anySource));
    }
    traffic.Update(lines, {interface});
    // Only one interface was asked for, so entry 0 is that one. On failure just `error` is set and
    // the figures keep their defaults.
    if (traffic.Interfaces().empty() || traffic.Interfaces()[0].error != 0) {
        result.error = traffic.Interfaces().empty() ? ENODEV : traffic.Interfaces()[0].error;
        return result;
    }
    CQuerierSockets queriers;
    CQuerierWatch watch;
    const int64_t start = WallClockNs();
    watch.Watch(line.family, {interface}, start);
    // `seconds` is widened before the product: 5 s is 5000000000 ns, more than a 32-bit int holds.
    const int64_t end = start + int64_t{seconds} * 1000000000;
    // The poll timeout is cut to whole milliseconds plus one: with 400000 ns left it is 1, where 0
    // would make the last round spin.
    for (int64_t now = start; now < end; now = WallClockNs()) {
        std::vector<pollfd> fds{{traffic.Interfaces()[0].capture->Descriptor(), POLLIN, 0}};
        for (const int fd : {queriers.Descriptor4(), queriers.Descriptor6()})
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), static_cast<int>((end - now) / 1000000) + 1);
        traffic.Drain();
        queriers.Drain(watch, WallClockNs());
    }
    // Blocks still open in the ring are handed over after a short timeout.
    ::poll(nullptr, 0, 50);
    traffic.Drain();
    const CTrafficCounter &counter = traffic.Interfaces()[0].counter;
    const auto addSources = [](const TrafficStats &stats, std::vector<std::string> &to, uint64_t &more) {
        for (const AddressKey &source : stats.sources)
            if (std::find(to.begin(), to.end(), source.ToString()) == to.end())
                to.push_back(source.ToString());
        more += stats.moreSources;
    };
    for (const CTrafficCounter::Counted &counted : counter.Active()) {
        const TrafficStats &stats = counted.stats;
        if (counter.Groups().At(counted.entry).hasSource != line.hasSource) {
            // The group's any-source entry: every datagram, the line's source's too.
            uint64_t fromListed = 0;
            for (const CTrafficCounter::Counted &own : counter.Active())
                if (&own != &counted)
                    fromListed += own.stats.packets;
            // With 100 datagrams on this entry and 70 on the line's own, 30 came from others. The
            // minimum keeps the unsigned difference from wrapping if the own entry counted more.
            result.otherPackets += stats.packets - std::min(stats.packets, fromListed);
            addSources(stats, result.otherSources, result.otherMoreSources);
            std::erase(result.otherSources, line.source.ToString());
            continue;
        }
        result.packets += stats.packets;
        // An entry offers only its last port, so this list can be shorter than the set of ports
        // really used.
        if (stats.packets && std::find(result.ports.begin(), result.ports.end(), stats.lastPort) == result.ports.end())
            result.ports.push_back(stats.lastPort);
        addSources(stats, result.sources, result.moreSources);
    }
    for (const auto &entry : watch.Interfaces())
        if (entry.seen)
            result.query = entry.last;
    counter.Streams().ForEach([&](uint32_t entry, const GroupStreams &group) {
        // A return here only moves on to the next entry; testing `result.stream` is what keeps the
        // first match.
        const WatchedGroup watched = counter.Groups().At(entry);
        // The line's own entry, not the any-source one watched beside a source-specific line.
        if (result.stream || watched.hasSource != line.hasSource)
            return;
        result.stream = observe::SummariseStreams(group);
        result.stream->interface = interface;
        result.stream->group = watched.group.ToString();
        result.stream->source = watched.hasSource ? watched.source.ToString() : "";
    });
    return result;
}
