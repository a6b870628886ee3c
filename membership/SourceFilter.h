#pragma once

#include <cstdint>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "GroupAddress.h"
#include "SocketApi.h"

// A socket's own source filter for one group.
struct SourceFilter {
    uint32_t mode = MCAST_INCLUDE; // MCAST_INCLUDE (only these sources) or MCAST_EXCLUDE (all but these)
    std::vector<GroupAddress> sources;
};

// The filter of the membership of `fd` in `group` on the device with index
// `interfaceIndex` (the device it was joined on, also when the kernel chose
// it), read with MCAST_MSFILTER at the level of the group's family. Returns 0
// or the system's error number: EADDRNOTAVAIL when the socket holds no such
// membership.
int ReadSourceFilter(int fd, uint32_t interfaceIndex, const GroupAddress &group, SourceFilter &filter,
                     CSocketApi &api = CSocketApi::System());

// The same for IPv4 with IP_MSFILTER, which names the device by its address
// as IP_ADD_SOURCE_MEMBERSHIP does (0.0.0.0: the device the route chooses).
int ReadSourceFilterV4(int fd, in_addr interface, in_addr group, SourceFilter &filter,
                       CSocketApi &api = CSocketApi::System());
