#pragma once

#include <cstdint>
#include <string>

#include "MetricsWriter.h"
#include "ObserveClient.h"

// Groups (per interface and source) with a packet in the last 10 s: the
// metrics file's velmora_groups_receiving.
uint64_t ReceivingGroups(const CObserveClient &client, int64_t nowNs);

// The observing helper's own families in the Prometheus text format, for the
// metrics file of the headless program to append to its own:
//   velmora_querier_last_query_timestamp_seconds{interface,family,querier,version}
//   velmora_querier_missing{interface,family}
//   velmora_capture_dropped_packets_total{interface}
// The per-group traffic goes in with the membership's per-group families.
std::string ObserveMetricsText(const CObserveClient &client);
