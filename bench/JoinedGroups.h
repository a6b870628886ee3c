#pragma once

#include <arpa/inet.h>

#include "KernelGroups.h"
#include "TestNetwork.h"

// The groups of 239.<second>.0.0/16 the test network's joiner holds, read
// through the routing dump, whose cost grows only with the table.
inline int JoinedGroupsOf239(unsigned second)
{
    int n = 0;
    for (const KernelGroup &group : ReadKernelGroups(AF_INET))
        n += group.device == TestNetwork::JoinerDevice && (ntohl(group.group.v4.s_addr) >> 16) == ((239u << 8) | second);
    return n;
}
