#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "ObserveClient.h"

// What the main window's status bar adds to the memberships it counts, from
// the observing helper's state: " · traffic on 998 · no querier on eth0".
// " · traffic stopped" once the helper has ended by itself, " · traffic
// watch not answering" while it is late with its reports; empty while it
// is not running otherwise (off, failed or without permission).
// A group counts as having traffic when a packet came in the last 10 s.
std::string TrafficStatusSuffix(CObserveClient::State state,
                                const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic,
                                const std::map<std::pair<std::string, int>, std::string> &missing, int64_t nowNs);

// The querier lines of the memberships window, one per interface and
// family: its querier, version and last query, or that none was seen.
// Empty while the helper is not running.
std::string QuerierLines(CObserveClient::State state,
                         const std::map<std::pair<std::string, int>, observe::QuerierReport> &queriers,
                         const std::map<std::pair<std::string, int>, std::string> &missing);
