#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "GroupLine.h"
#include "QueryParser.h"
#include "RouteLookup.h"
#include "StreamReport.h"

class Settings;

// An interface of this host with its addresses.
struct LocalInterface {
    std::string name;
    unsigned index = 0;
    std::vector<GroupAddress> addresses;
};

// What watching the wire for a few seconds showed.
struct Observation {
    int error = 0; // why nothing could be watched (EPERM without CAP_NET_RAW), or 0
    uint64_t packets = 0;
    std::vector<uint16_t> ports;       // destination ports seen
    std::vector<std::string> sources;  // sources seen, at most a few
    std::optional<QueryInfo> query;    // the first general query seen
    // The group's streams over the look; empty when no datagram came.
    std::optional<observe::StreamReport> stream;
};

// Watches `line`'s traffic and the general queries on `interface` for
// `seconds` in this process (which needs CAP_NET_RAW for it).
Observation LookAtWire(const GroupLine &line, const std::string &interface, int seconds);

// What the diagnosis asks the system; each a seam for tests.
struct DiagnosisEnvironment {
    // The text of a file under /proc (the calling thread's namespace).
    std::function<std::string(const std::string &path)> readFile;
    std::function<RouteAnswer(const GroupAddress &)> route;
    std::function<std::vector<LocalInterface>()> interfaces;
    // Watches `line`'s traffic and the queries on `interface` for `seconds`.
    std::function<Observation(const GroupLine &line, const std::string &interface, int seconds)> observe;
    // The most descriptors this process may open.
    std::function<long()> openFileLimit;
    int observeSeconds = 3;

    static DiagnosisEnvironment System();
};

// "Why no traffic?": checks one group of the settings in the order a packet
// meets the obstacles and writes one line per check with its verdict, "ok",
// "warn", "FAIL" or "skip". `group` is a line of the group list or a group
// address; empty: the first group of the list. Returns 0 when the group's
// traffic is on the wire and no check failed, 1 otherwise.
int RunDiagnosis(const Settings &settings, const std::string &group, const DiagnosisEnvironment &environment,
                 std::ostream &out);
