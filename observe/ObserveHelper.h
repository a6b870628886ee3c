#pragma once

#include <cstddef>
#include <cstdint>

#include "QuerierWatch.h"

// The longest input line the helper takes; a longer one is cut off and
// ignored (a group line is far shorter, labels and all).
constexpr size_t ObserveHelperMaxLineBytes = 65536;

struct ObserveHelperTimes {
    // Reports come this often while counts change or rates still fall.
    int reportMs = 1000;
    // With nothing to report, a bare tick comes this often.
    int heartbeatMs = 15000;
};

// The loop of the observing helper: reads the group list and interfaces from
// `in`, counts their traffic and watches their queriers, and writes reports
// to `out` (see ObserveProtocol.h): of the groups whose counts changed, at
// most every reportMs, and nothing but a tick every heartbeatMs when nothing
// did. Returns the exit status: 0 when `in` ended, 2 without the capability
// to observe, 1 when `out` went away.
int RunObserveHelper(int in, int out, const ObserveHelperTimes &times, const QuerierDefaults &querierDefaults);

// Keeps only CAP_NET_RAW of the capabilities the process holds, so that a
// helper started with more (by root, or a service) holds no more than it needs.
void KeepOnlyNetRaw();
