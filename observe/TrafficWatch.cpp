/*
 * Keeps a counter and a packet capture for each named interface and carries them over when the
 * groups change. Update builds one filter for the new list, assembles the next interface list out
 * of the old one and puts it in place at the end. Drain then feeds packets from the captures to
 * their counters, and ReadDrops compares drop counts with the previous reading. An interface whose
 * capture failed to open stays listed with its error, and both pass over it.
 */
#include "TrafficWatch.h"

#include <algorithm>
#include <cerrno>

#include <net/if.h>


void CTrafficWatch::Update(const std::vector<GroupLine> &lines, const std::vector<std::string> &names,
                           size_t maxInstructions)
{
    streamOptions = std::make_shared<const LineStreamOptions>(StreamOptionsOf(lines));
    Update(std::make_shared<const CWatchedGroups>(lines), names, maxInstructions);
}

void CTrafficWatch::Update(std::shared_ptr<const CWatchedGroups> groups, const std::vector<std::string> &names,
                           size_t maxInstructions)
{
    filter = BuildPacketFilter(*groups, maxInstructions);
    std::vector<Interface> next;
    for (const std::string &name : names) {
        // A name given twice gets one entry; a second one would count the same packets again.
        if (std::any_of(next.begin(), next.end(), [&](const Interface &i) { return i.name == name; }))
            continue;
        const auto old = std::find_if(interfaces.begin(), interfaces.end(),
                                      [&](const Interface &i) { return i.name == name; });
        Interface entry;
        entry.name = name;
        entry.index = ::if_nametoindex(name.c_str());
        // The name alone is not enough: an interface removed and created again under its old name
        // has another index, and the old socket is bound to the former one.
        if (old != interfaces.end() && old->index == entry.index) {
            entry.counter = CTrafficCounter(groups);
            entry.counter.WatchStreams(streamOptions);
            entry.counter.KeepCounts(old->counter);
            entry.capture = std::move(old->capture);
            entry.dropped = old->dropped;
            if (entry.capture)
                entry.error = entry.capture->SetFilter(filter);
        } else {
            entry.counter = CTrafficCounter(groups);
            entry.counter.WatchStreams(streamOptions);
        }
        // Reached by a new interface, by one whose earlier open failed, and by one whose socket
        // refused the new filter, so each Update tries again.
        if (!entry.capture || entry.error != 0) {
            if (entry.index == 0) {
                entry.error = ENODEV;
            } else {
                int error = 0;
                auto capture = std::make_unique<CPacketCapture>(entry.index, filter, error);
                entry.error = error;
                if (error == 0)
                    entry.capture = std::move(capture);
                else
                    entry.capture.reset();
            }
        }
        next.push_back(std::move(entry));
    }
    interfaces = std::move(next);
}

void CTrafficWatch::Joined(int64_t nowNs)
{
    for (Interface &entry : interfaces)
        entry.counter.Streams().Joined(nowNs);
}

size_t CTrafficWatch::Drain()
{
    size_t packets = 0;
    for (Interface &entry : interfaces) {
        if (!entry.capture)
            continue;
        packets += entry.capture->Drain(entry.counter);
    }
    return packets;
}

std::vector<const CTrafficWatch::Interface *> CTrafficWatch::ReadDrops()
{
    // The pointers lead into `interfaces` and hold only until the next Update replaces that list.
    std::vector<const Interface *> rose;
    for (Interface &entry : interfaces) {
        if (!entry.capture)
            continue;
        const uint64_t dropped = entry.capture->Dropped();
        if (dropped > entry.dropped)
            rose.push_back(&entry);
        entry.dropped = dropped;
    }
    return rose;
}
