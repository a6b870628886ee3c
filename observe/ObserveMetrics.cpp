/*
 * Turns what a CObserveClient has gathered into figures for a metrics file: a count of the groups
 * with recent traffic, and three metric families as text. Both functions only read the client and
 * keep nothing between calls, so each result reflects the client's state at that moment.
 */
#include "ObserveMetrics.h"

#include <map>

#include <sys/socket.h>

#include "TrafficSilence.h"

uint64_t ReceivingGroups(const CObserveClient &client, int64_t nowNs)
{
    uint64_t receiving = 0;
    // A lastPacketNs of 0 stands for no packet yet and must be ruled out first, or a small nowNs
    // would count it. A packet exactly as old as the limit still counts.
    for (const auto &[key, report] : client.Traffic())
        if (report.lastPacketNs != 0 && nowNs - report.lastPacketNs <= CTrafficSilence::DefaultLimitNs)
            ++receiving;
    return receiving;
}

std::string ObserveMetricsText(const CObserveClient &client)
{
    const auto familyName = [](int family) { return family == AF_INET6 ? "ipv6" : "ipv4"; };
    CMetricsWriter out;
    out.Family("velmora_querier_last_query_timestamp_seconds", "gauge",
               "When the last general query of the interface's querier was seen, in seconds since the epoch.");
    for (const auto &[key, querier] : client.Queriers())
        out.Sample("velmora_querier_last_query_timestamp_seconds",
                   {{"interface", querier.interface},
                    {"family", familyName(querier.family)},
                    {"querier", querier.querier},
                    {"version", querier.version}},
                   MetricSeconds(querier.lastQueryNs));
    // An interface that never saw a query is missing too, once the limit has
    // passed since watching began; one with a querier now is 0.
    std::map<std::pair<std::string, int>, bool> missing;
    for (const auto &[key, querier] : client.Queriers())
        missing[key] = false;
    // Runs after the queriers have put in their 0, so an interface and family found in both maps
    // ends up as 1. One found only here gets a sample too, though no querier was seen.
    for (const auto &[key, text] : client.MissingQueriers())
        missing[key] = true;
    out.Family("velmora_querier_missing", "gauge",
               "1 when no general query was seen on the interface for longer than the membership interval (a "
               "snooping switch may stop forwarding), else 0.");
    for (const auto &[key, isMissing] : missing)
        out.Sample("velmora_querier_missing", {{"interface", key.first}, {"family", familyName(key.second)}},
                   isMissing ? 1 : 0);
    out.Family("velmora_capture_dropped_packets_total", "counter",
               "Datagrams the packet ring on the interface dropped because it was full; the traffic counts there "
               "lack them.");
    for (const auto &[interface, count] : client.Dropped())
        out.Sample("velmora_capture_dropped_packets_total", {{"interface", interface}}, count);
    return out.Take();
}
