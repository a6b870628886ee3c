#include "ObserveMetrics.h"

#include <cstdio>
#include <map>
#include <optional>

#include <sys/socket.h>

#include "GroupLine.h"
#include "TrafficSilence.h"

namespace {

std::string Seconds(int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000 / 1000000));
    return text;
}

std::string Fraction(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

bool CarriesRtp(const observe::StreamReport &r) { return r.kind == "rtp" || r.kind == "rtp+ts"; }
bool CarriesTs(const observe::StreamReport &r) { return r.kind == "ts" || r.kind == "rtp+ts"; }

std::string Labels(const std::vector<std::pair<const char *, std::string>> &labels)
{
    std::string text = "{";
    for (const auto &[name, value] : labels)
        text += (text.size() > 1 ? "," : "") + std::string(name) + "=\"" + MetricLabelValue(value) + "\"";
    return text + "}";
}

void Heading(std::string &out, const char *name, const char *type, const char *help)
{
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The label of each group and source, from the first line that lists it.
std::map<std::pair<std::string, std::string>, std::string> LabelsOf(const std::vector<std::string> &groups)
{
    std::map<std::pair<std::string, std::string>, std::string> labels;
    for (const GroupLine &line : ParseGroupList(groups)) {
        if (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)
            continue;
        const std::string source = line.hasSource ? line.source.ToString() : "";
        for (uint32_t i = 0; i < line.count; ++i)
            labels.emplace(std::pair{line.GroupAt(i).ToString(), source}, line.label);
    }
    return labels;
}

} // namespace

std::string MetricLabelValue(const std::string &value)
{
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

uint64_t ReceivingGroups(const CObserveClient &client, int64_t nowNs)
{
    uint64_t receiving = 0;
    for (const auto &[key, report] : client.Traffic())
        if (report.lastPacketNs != 0 && nowNs - report.lastPacketNs <= CTrafficSilence::DefaultLimitNs)
            ++receiving;
    return receiving;
}

std::string ObserveMetricsText(const CObserveClient &client, const std::vector<std::string> &groups, bool perGroup)
{
    std::string out;
    Heading(out, "velmora_querier_last_query_timestamp_seconds", "gauge",
            "When the last general query of the interface's querier was seen, in seconds since the epoch.");
    for (const auto &[key, querier] : client.Queriers())
        out += "velmora_querier_last_query_timestamp_seconds"
             + Labels({{"interface", querier.interface},
                       {"family", querier.family == AF_INET6 ? "ipv6" : "ipv4"},
                       {"querier", querier.querier},
                       {"version", querier.version}})
             + " " + Seconds(querier.lastQueryNs) + "\n";
    // The capture's own loss, apart from the network's.
    Heading(out, "velmora_capture_dropped_packets_total", "counter",
            "Packets the observing helper's capture dropped on the interface (its ring was full); no network loss.");
    for (const auto &[interface, dropped] : client.CaptureDrops())
        out += "velmora_capture_dropped_packets_total" + Labels({{"interface", interface}}) + " "
             + std::to_string(dropped) + "\n";
    if (!perGroup)
        return out;

    const auto labels = LabelsOf(groups);
    struct Metric {
        const char *name;
        const char *type;
        const char *help;
        std::string (*value)(const observe::TrafficReport &);
    };
    const Metric metrics[] = {
        {"velmora_group_packets_total", "counter", "Datagrams seen for the group on the interface.",
         [](const observe::TrafficReport &r) { return std::to_string(r.packets); }},
        {"velmora_group_bytes_total", "counter", "Payload bytes of those datagrams.",
         [](const observe::TrafficReport &r) { return std::to_string(r.bytes); }},
        {"velmora_group_last_packet_timestamp_seconds", "gauge",
         "When the group's last datagram was seen, in seconds since the epoch.",
         [](const observe::TrafficReport &r) { return Seconds(r.lastPacketNs); }},
    };
    // One series of a per-group family, with the group's labels.
    const auto series = [&](const char *name, const CObserveClient::TrafficKey &key, const std::string &value) {
        const auto label = labels.find({key.group, key.source});
        out += name
             + Labels({{"group", key.group},
                       {"source", key.source},
                       {"interface", key.interface},
                       {"label", label == labels.end() ? "" : label->second}})
             + " " + value + "\n";
    };
    for (const Metric &metric : metrics) {
        Heading(out, metric.name, metric.type, metric.help);
        for (const auto &[key, report] : client.Traffic())
            series(metric.name, key, metric.value(report));
    }

    // The streams' health, where the kind of stream has the figure.
    struct StreamMetric {
        const char *name;
        const char *type;
        const char *help;
        std::optional<std::string> (*value)(const observe::StreamReport &);
    };
    using Value = std::optional<std::string>;
    const StreamMetric streamMetrics[] = {
        {"velmora_group_lost_packets_total", "counter",
         "RTP packets of the group that never came (expected by sequence number less received).",
         [](const observe::StreamReport &r) { return CarriesRtp(r) ? Value(std::to_string(r.lost)) : Value(); }},
        {"velmora_group_reordered_packets_total", "counter", "RTP packets of the group that came late, out of order.",
         [](const observe::StreamReport &r) { return CarriesRtp(r) ? Value(std::to_string(r.late)) : Value(); }},
        {"velmora_group_duplicate_packets_total", "counter", "RTP packets of the group that came more than once.",
         [](const observe::StreamReport &r) { return CarriesRtp(r) ? Value(std::to_string(r.duplicates)) : Value(); }},
        {"velmora_group_jitter_seconds", "gauge",
         "The RTP interarrival jitter of the group's streams (the largest), in seconds.",
         [](const observe::StreamReport &r) {
             return CarriesRtp(r) && r.jitterSeconds >= 0 ? Value(Fraction(r.jitterSeconds)) : Value();
         }},
        {"velmora_group_ts_continuity_errors_total", "counter",
         "MPEG-TS continuity counter errors in the group's streams.",
         [](const observe::StreamReport &r) { return CarriesTs(r) ? Value(std::to_string(r.continuityErrors)) : Value(); }},
        {"velmora_group_first_packet_seconds", "gauge",
         "Seconds from the group's last join to its first datagram after it.",
         [](const observe::StreamReport &r) {
             return r.firstPacketSeconds >= 0 ? Value(Fraction(r.firstPacketSeconds)) : Value();
         }},
        {"velmora_group_sources", "gauge", "Sources sending to the group.",
         [](const observe::StreamReport &r) { return Value(std::to_string(r.sources)); }},
        {"velmora_group_second_sources_total", "counter",
         "Sources that began to send to a port of the group that another source already sent to.",
         [](const observe::StreamReport &r) { return Value(std::to_string(r.secondSources)); }},
    };
    for (const StreamMetric &metric : streamMetrics) {
        Heading(out, metric.name, metric.type, metric.help);
        for (const auto &[key, report] : client.Streams())
            if (const Value value = metric.value(report))
                series(metric.name, key, *value);
    }
    return out;
}
