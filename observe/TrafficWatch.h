#pragma once

#include <memory>
#include <string>
#include <vector>

#include "GroupLine.h"
#include "PacketCapture.h"
#include "TrafficCounter.h"

// Counts the traffic of the watched groups on each interface that holds
// memberships: one packet socket and one counter per interface, all of them
// sharing the one list.
class CTrafficWatch {
public:
    struct Interface {
        std::string name;
        unsigned index = 0;
        int error = 0; // why the packet socket could not be opened, or 0
        CTrafficCounter counter;
        std::unique_ptr<CPacketCapture> capture;
        uint64_t dropped = 0; // as the capture last said
    };

    // Sets the groups and the interfaces to watch. Counts of a group that
    // stays in the list are kept; a new interface gets its socket, one that
    // is no longer named loses it. The filters are rebuilt for the new list.
    // `maxInstructions` bounds each filter (see BuildPacketFilter).
    void Update(const std::vector<GroupLine> &lines, const std::vector<std::string> &interfaces,
                size_t maxInstructions = 2048);
    void Update(std::shared_ptr<const CWatchedGroups> groups, const std::vector<std::string> &interfaces,
                size_t maxInstructions = 2048);
    // What the lines say of their streams, for the next Update.
    void SetStreamOptions(std::shared_ptr<const LineStreamOptions> options) { streamOptions = std::move(options); }
    // The groups were joined (or joined again) at `nowNs`: the time to their
    // first packet starts over.
    void Joined(int64_t nowNs);


    // Drains every ready socket; how many packets there were.
    size_t Drain();
    // Reads the drop counts of the captures; the interfaces whose count rose.
    std::vector<const Interface *> ReadDrops();

    const std::vector<Interface> &Interfaces() const { return interfaces; }
    std::vector<Interface> &Interfaces() { return interfaces; }
    // The filter every socket holds now.
    const PacketFilter &Filter() const { return filter; }

private:
    std::vector<Interface> interfaces;
    PacketFilter filter;
    std::shared_ptr<const LineStreamOptions> streamOptions;
};
