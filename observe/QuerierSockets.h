#pragma once

#include <cstdint>
#include <vector>

#include "FileDescriptor.h"
#include "QuerierWatch.h"

// The raw sockets that read membership queries: one for IGMP, one for
// ICMPv6 that the kernel filters down to listener queries. They only read.
class CQuerierSockets {
public:
    CQuerierSockets();
    CQuerierSockets(const CQuerierSockets &) = delete;
    CQuerierSockets &operator=(const CQuerierSockets &) = delete;

    // -1 when that socket could not be opened; then Error4/Error6 say why.
    int Descriptor4() const { return fd4.get(); }
    int Descriptor6() const { return fd6.get(); }
    int Error4() const { return error4; }
    int Error6() const { return error6; }

    // Reads every waiting query into `watch`; the events that gave.
    std::vector<QuerierEvent> Drain(CQuerierWatch &watch, int64_t nowNs);

private:
    FileDescriptor fd4;
    FileDescriptor fd6;
    int error4 = 0;
    int error6 = 0;
};

// The wall clock in nanoseconds, as the watches count time.
int64_t WallClockNs();
