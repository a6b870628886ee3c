#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "GroupAddress.h"

// Datagrams that the sockets reading the listed groups had no room for: the
// kernel counts them per socket in /proc/net/udp and udp6. The helper sees
// them arrive; these never reach the application. Pure: the caller reads
// the tables.
class CSocketDrops {
public:
    // A listed group and the port its datagrams go to.
    struct Watched {
        GroupAddress group;
        uint16_t port = 0;
    };
    // Drops that have begun to rise on one port.
    struct Rise {
        int family = 0;
        uint16_t port = 0;
        uint64_t dropped = 0; // since the last check
        std::string group;    // one group listed for the port
    };

    // Reads the tables (`udp` and `udp6` texts) for the sockets on the
    // watched ports. A port whose drops rose is reported once per rise: not
    // again while they go on rising, again after a check in which they did
    // not. A socket seen for the first time counts from now.
    std::vector<Rise> Update(const std::string &udp, const std::string &udp6, const std::vector<Watched> &watched);

    // The drops counted per family and port since watching began.
    const std::map<std::pair<int, uint16_t>, uint64_t> &Totals() const { return totals; }

private:
    std::map<uint64_t, uint64_t> lastByInode;
    std::map<std::pair<int, uint16_t>, uint64_t> totals;
    std::map<std::pair<int, uint16_t>, bool> rising;
};

// The log line for a rise.
std::string SocketDropText(const CSocketDrops::Rise &rise);
// The metrics family of the totals, in Prometheus' text format; empty
// while no port is watched.
std::string SocketDropMetrics(const CSocketDrops &drops);
