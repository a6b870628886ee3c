#pragma once

#include <sys/socket.h>

#include "GroupAddress.h"

// One change the kernel's routing messages tell of.
struct NetworkChange {
    // Overrun: messages were lost, so anything may have changed.
    enum class Kind { Link, Address, Route, Overrun };
    Kind kind = Kind::Overrun;
    bool removed = false;        // RTM_DEL*
    int family = AF_UNSPEC;      // of an address or a route
    unsigned interfaceIndex = 0; // the link, the address's interface, the route's output interface
    GroupAddress address;        // the address, or the route's destination (family AF_UNSPEC when none)
    unsigned prefixLength = 0;   // of the address or the route (0 for a default route)
    bool linkUp = false;         // for Link: IFF_UP and IFF_RUNNING
};
