#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GroupLine.h"
#include "QueryParser.h"
#include "StreamReport.h"

// What watching the wire for a few seconds showed.
struct Observation {
    int error = 0; // why nothing could be watched (EPERM without CAP_NET_RAW), or 0
    uint64_t packets = 0;
    std::vector<uint16_t> ports;       // destination ports seen
    std::vector<std::string> sources;  // sources seen, at most a few
    uint64_t moreSources = 0;          // datagrams of sources beyond those
    // For a source-specific line: the group's datagrams from the sources the
    // line does not name, and from sources beyond those listed.
    uint64_t otherPackets = 0;
    std::vector<std::string> otherSources;
    uint64_t otherMoreSources = 0;
    std::optional<QueryInfo> query;    // the last general query seen
    // The group's streams over the look; empty when no datagram came.
    std::optional<observe::StreamReport> stream;
};

// Watches `line`'s traffic and the general queries on `interface` for
// `seconds` in this process (which needs CAP_NET_RAW for it).
Observation LookAtWire(const GroupLine &line, const std::string &interface, int seconds);
