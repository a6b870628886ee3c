#pragma once

#include <string>

#include "GroupAddress.h"

// The kernel's answer to "which way would a packet to this address go".
struct RouteAnswer {
    int error = 0;          // 0, or the system's error number (ENETUNREACH: no route)
    unsigned interface = 0; // the outgoing interface's index
    std::string device;     // its name
    GroupAddress source;    // the preferred source address, when the route names one
};

// Asks the routing table of the calling thread's namespace over rtnetlink,
// as `ip route get` does.
RouteAnswer LookupRoute(const GroupAddress &destination);
