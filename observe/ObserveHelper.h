#pragma once

#include <cstdint>

#include "QuerierWatch.h"

// The loop of the observing helper: reads the group list and interfaces from
// `in`, counts their traffic and watches their queriers, and writes reports
// to `out` every `reportMs` milliseconds (see ObserveProtocol.h). Returns the
// exit status: 0 when `in` ended, 2 without the capability to observe, 1 when
// `out` went away.
int RunObserveHelper(int in, int out, int reportMs, const QuerierDefaults &querierDefaults);

// Keeps only CAP_NET_RAW of the capabilities the process holds, so that a
// helper started with more (by root, or a service) holds no more than it needs.
void KeepOnlyNetRaw();
