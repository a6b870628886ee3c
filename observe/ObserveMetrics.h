#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ObserveClient.h"

// Groups (per interface and source) with a packet in the last 10 s: the
// metrics file's velmora_groups{state="receiving"}.
uint64_t ReceivingGroups(const CObserveClient &client, int64_t nowNs);

// The observing helper's own families in the Prometheus text format, for the
// metrics file of the headless program to append to its own:
//   velmora_querier_last_query_timestamp_seconds{interface,family,querier,version}
//   velmora_capture_dropped_packets_total{interface}
// and with `perGroup`, per group, source and interface (with the line's label):
//   velmora_group_packets_total, velmora_group_bytes_total,
//   velmora_group_last_packet_timestamp_seconds
// `groups` is the group list the helper was given, for the labels.
std::string ObserveMetricsText(const CObserveClient &client, const std::vector<std::string> &groups, bool perGroup);

// A label value as the text format writes it: backslash, double quote and
// line break escaped.
std::string MetricLabelValue(const std::string &value);
