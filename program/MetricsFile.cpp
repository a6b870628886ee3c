/*
 * Turns a run's memberships, counters and observed traffic into one text of metrics and puts it in
 * place of the metrics file. CMetricsFile::Write stamps the figures, counts the memberships, asks
 * the observer for traffic and hands all of it to MetricsText. That writes the figures of the
 * whole run first and, when asked for, appends the series of PerGroupMetrics, which settles which
 * groups fit the series limit before it writes the first sample. ReplaceMetricsFile then swaps the
 * text in, and a failure travels back to the caller as a string.
 */
#include "MetricsFile.h"

#include <cinttypes>
#include <cstdio>

#include <optional>
#include <set>

#include <net/if.h>

#include "FileReplace.h"
#include "MembershipSession.h"
#include "MetricsWriter.h"

// Each state adds to exactly one count, so the three sum to the plan's states: of five states with
// three joined, two of them held, the result is joined 2, missing 1, refused 2. Before the first
// report all three are 0.
MembershipCounts CountMemberships(const CMembershipSession &session)
{
    MembershipCounts counts;
    if (session.LastReport() == nullptr)
        return counts;
    // From the group states, as the rows' states are made, without making the rows.
    for (const GroupState &state : session.Plan().states) {
        // The outcome is tested first: `held` only tells joined from missing, and a refused group
        // stays refused whatever it says.
        if (state.outcome != GroupState::Outcome::Joined)
            ++counts.refused;
        else if (state.held)
            ++counts.joined;
        else
            ++counts.missing;
    }
    return counts;
}

namespace {

double Seconds(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

std::string SecondsText(std::chrono::system_clock::time_point when)
{
    char text[32];
    // Fixed notation to the millisecond: 1700000000.25 becomes 1700000000.250.
    std::snprintf(text, sizeof text, "%.3f", Seconds(when));
    return text;
}

// The name of each device, asked once per file: a list holds few of them.
const std::string &InterfaceName(std::map<unsigned, std::string> &names, unsigned device)
{
    // An empty name, for device 0 or one the system no longer knows, is kept as well, so it is not
    // asked for again. The returned reference stays good while more devices are added, as a
    // std::map does not move its elements.
    auto found = names.find(device);
    if (found == names.end()) {
        char name[IF_NAMESIZE] = {};
        found = names.emplace(device, device != 0 && ::if_indextoname(device, name) != nullptr ? name : "").first;
    }
    return found->second;
}

std::string Fraction(double value)
{
    // Microsecond steps: 0.00125 becomes 0.001250, and anything below half a microsecond becomes
    // 0.000000.
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// The families of a group's stream health, where its kind has the figure.
struct StreamFamily {
    const char *name;
    const char *type;
    const char *help;
    // Empty when the traffic lacks the figure. StreamSeries counts and PerGroupMetrics writes by
    // this same test, so the planned cost and the samples written agree.
    std::optional<std::string> (*value)(const GroupTraffic &);
};
using StreamValue = std::optional<std::string>;
// The flags `rtp`, `ts` and `streams` decide which rows apply. A count of 0 is still written as 0,
// while a negative jitter or first-packet time stands for no figure and gives no sample.
const StreamFamily StreamFamilies[] = {
    {"velmora_group_lost_packets_total", "counter",
     "RTP packets of the group that never came (expected by sequence number less received).",
     [](const GroupTraffic &t) { return t.rtp ? StreamValue(std::to_string(t.lost)) : StreamValue(); }},
    {"velmora_group_reordered_packets_total", "counter", "RTP packets of the group that came late, out of order.",
     [](const GroupTraffic &t) { return t.rtp ? StreamValue(std::to_string(t.reordered)) : StreamValue(); }},
    {"velmora_group_duplicate_packets_total", "counter", "RTP packets of the group that came more than once.",
     [](const GroupTraffic &t) { return t.rtp ? StreamValue(std::to_string(t.duplicates)) : StreamValue(); }},
    {"velmora_group_jitter_seconds", "gauge", "The RTP interarrival jitter of the group's streams (the largest), in seconds.",
     [](const GroupTraffic &t) { return t.rtp && t.jitterSeconds >= 0 ? StreamValue(Fraction(t.jitterSeconds)) : StreamValue(); }},
    {"velmora_group_ts_continuity_errors_total", "counter", "MPEG-TS continuity counter errors in the group's streams.",
     [](const GroupTraffic &t) { return t.ts ? StreamValue(std::to_string(t.continuityErrors)) : StreamValue(); }},
    {"velmora_group_first_packet_seconds", "gauge", "Seconds from the group's last join to its first datagram after it.",
     [](const GroupTraffic &t) {
         return t.streams && t.firstPacketSeconds >= 0 ? StreamValue(Fraction(t.firstPacketSeconds)) : StreamValue();
     }},
    {"velmora_group_sources", "gauge", "Sources sending to the group.",
     [](const GroupTraffic &t) { return t.streams ? StreamValue(std::to_string(t.sources)) : StreamValue(); }},
    {"velmora_group_second_sources_total", "counter",
     "Sources that began to send to a port of the group that another source already sent to.",
     [](const GroupTraffic &t) { return t.streams ? StreamValue(std::to_string(t.secondSources)) : StreamValue(); }},
};

// The stream series one group's traffic on one interface adds.
size_t StreamSeries(const GroupTraffic &t)
{
    // Traffic with `rtp` and `streams` set, both times known and no `ts` gives 7: four RTP figures
    // and three of the streams.
    size_t count = 0;
    for (const StreamFamily &family : StreamFamilies)
        count += family.value(t) ? 1 : 0;
    return count;
}

// One listed group and source, as the labels name it.
struct ListedGroup {
    std::string group, source;
    // A view, so the text behind the plan's labels has to stay unchanged until the samples are
    // written.
    std::string_view label;
    bool held = false;
    // What the helper saw of it; none yet: one series at 0 on its device.
    const std::vector<GroupTraffic> *traffic = nullptr;
    // Chosen at writing time when `traffic` is null. Pointing `traffic` at this member instead
    // would dangle, because the entry is moved into `listed` and again when that grows.
    std::vector<GroupTraffic> none;
};

} // namespace

// Returns the number of series left out, not of groups. Without `observed` only the membership
// family is written, and each group then costs one series.
size_t PerGroupMetrics(CMetricsWriter &out, const JoinPlan &plan, const ObservedMetrics *observed,
                       const MetricsOptions &options)
{
    // Each group and source once, the first line that lists it naming it;
    // series are counted as they are planned, so the cut falls between groups.
    std::vector<ListedGroup> listed;
    std::set<std::pair<GroupAddress, GroupAddress>> seen;
    std::map<unsigned, std::string> names;
    size_t series = 0, dropped = 0;
    for (const GroupState &state : plan.states) {
        const PlannedLine &line = plan.LineOf(state);
        if (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)
            continue;
        // A line without a source gets the default address as its second half, so a group's
        // any-source line and its source-specific lines stay separate entries. The observer's
        // traffic is looked up by the same pair, so both sides have to build it alike.
        const std::pair<GroupAddress, GroupAddress> key{plan.GroupOf(state),
                                                        line.hasSource ? line.source : GroupAddress{}};
        // Typed: a range's groups are compared as addresses, and only the
        // groups written out are turned into text.
        if (!seen.insert(key).second)
            continue;
        ListedGroup entry{{}, {}, plan.LabelOf(line), state.outcome == GroupState::Outcome::Joined && state.held, nullptr,
                          {}};
        // One membership sample, three traffic samples per interface and whatever stream figures
        // apply. A group seen on two interfaces without stream figures costs 1 + 3 * 2 = 7; one
        // not seen yet costs 1 + 3 = 4, for its zero series.
        size_t cost = 1;
        if (observed) {
            const auto found = observed->traffic.find(key);
            entry.traffic = found == observed->traffic.end() || found->second.empty() ? nullptr : &found->second;
            cost += 3 * (entry.traffic ? entry.traffic->size() : 1);
            if (entry.traffic)
                for (const GroupTraffic &t : *entry.traffic)
                    cost += StreamSeries(t);
        }
        // Once one group does not fit, all later ones are dropped too, even a cheaper one, so the
        // file holds an unbroken beginning of the list. With a limit of 10 and costs of 4, 7 and
        // 4, the first is kept, the second would reach 11, and 7 + 4 = 11 series are dropped.
        if (dropped != 0 || series + cost > options.seriesLimit) {
            dropped += cost;
            continue;
        }
        series += cost;
        // Reached only by groups within the limit, so the length of the list does not decide how
        // many addresses are formatted.
        entry.group = key.first.ToString();
        entry.source = line.hasSource ? key.second.ToString() : "";
        if (observed && !entry.traffic)
            entry.none = {GroupTraffic{InterfaceName(names, state.device)}};
        listed.push_back(std::move(entry));
    }

    out.Family("velmora_group_member", "gauge",
               "Whether the kernel holds the listed group (1), or not: missing from its table, or refused (0).");
    for (const ListedGroup &g : listed)
        out.Sample("velmora_group_member", {{"group", g.group}, {"source", g.source}, {"label", g.label}},
                   g.held ? 1 : 0);
    if (observed) {
        struct Family {
            const char *name;
            const char *type;
            const char *help;
            std::string (*value)(const GroupTraffic &);
        };
        const Family families[] = {
            {"velmora_group_packets_total", "counter",
             "Datagrams seen for the listed group on the interface; 0 before the first.",
             [](const GroupTraffic &t) { return std::to_string(t.packets); }},
            {"velmora_group_bytes_total", "counter", "Payload bytes of those datagrams.",
             [](const GroupTraffic &t) { return std::to_string(t.bytes); }},
            {"velmora_group_last_packet_timestamp_seconds", "gauge",
             "When the group's last datagram was seen, in seconds since the epoch; 0 before the first.",
             [](const GroupTraffic &t) { return MetricSeconds(t.lastPacketNs); }},
        };
        // Families outside, groups inside: the text format wants all samples of a family together
        // under its header.
        for (const Family &family : families) {
            out.Family(family.name, family.type, family.help);
            for (const ListedGroup &g : listed) {
                for (const GroupTraffic &t : g.traffic ? *g.traffic : g.none)
                    out.Sample(family.name,
                               {{"group", g.group}, {"source", g.source}, {"interface", t.interface}, {"label", g.label}},
                               family.value(t));
            }
        }
        // Groups without traffic are passed over here, just as their cost included no stream
        // series.
        for (const StreamFamily &family : StreamFamilies) {
            out.Family(family.name, family.type, family.help);
            for (const ListedGroup &g : listed)
                if (g.traffic)
                    for (const GroupTraffic &t : *g.traffic)
                        if (const StreamValue value = family.value(t))
                            out.Sample(family.name,
                                       {{"group", g.group}, {"source", g.source}, {"interface", t.interface},
                                        {"label", g.label}},
                                       *value);
        }
    }
    if (dropped != 0)
        out.Comment("velmora: per-group series stop at the limit of " + std::to_string(options.seriesLimit)
                    + " (--metrics-series-limit); " + std::to_string(dropped) + " left out");
    return dropped;
}

std::string MetricsText(const MembershipCounts &counts, const RunFigures &figures, const JoinPlan *plan,
                        const ObservedMetrics *observed, const MetricsOptions &options)
{
    CMetricsWriter out;
    out.Family("velmora_build_info", "gauge", "The program's version, as a label; always 1.");
    out.Sample("velmora_build_info", {{"version", VELMORA_VERSION}}, 1);
    out.Family("velmora_up", "gauge",
               "1 while the program runs and holds the memberships, 0 in the file a run leaves when it stops. A "
               "killed run leaves 1: a file no longer rewritten (velmora_metrics_written_timestamp_seconds) means "
               "the run is gone.");
    out.Sample("velmora_up", {}, figures.up ? 1 : 0);
    out.Family("velmora_metrics_written_timestamp_seconds", "gauge",
               "When this file was written, in seconds since the epoch; the headless program rewrites it every "
               "10 s while it runs.");
    out.Sample("velmora_metrics_written_timestamp_seconds", {}, SecondsText(figures.written));
    out.Family("velmora_groups", "gauge",
               "Groups of the list by membership state: joined and held by the kernel, joined but missing from "
               "the kernel's table, or refused; the states sum to the list.");
    out.Sample("velmora_groups", {{"state", "joined"}}, counts.joined);
    out.Sample("velmora_groups", {{"state", "missing"}}, counts.missing);
    out.Sample("velmora_groups", {{"state", "refused"}}, counts.refused);
    // Left out, not written as 0, when nothing is watched, so a 0 means that the wire is watched
    // and no group is receiving.
    if (observed) {
        out.Family("velmora_groups_receiving", "gauge",
                   "Groups (per interface and source) with a datagram on the wire in the last 10 s (seen arriving, "
                   "not counted at a socket); only while the observing helper watches the wire.");
        out.Sample("velmora_groups_receiving", {}, observed->receiving);
    }
    out.Family("velmora_rejoins_total", "counter", "Joins made again after a network change.");
    out.Sample("velmora_rejoins_total", {}, figures.rejoins);
    out.Family("velmora_reload_failures_total", "counter",
               "Reloads (SIGHUP) refused because the settings file could not be read or failed the strict check.");
    out.Sample("velmora_reload_failures_total", {}, figures.reloadFailures);
    out.Family("velmora_last_reload_success", "gauge",
               "0 when the last reload was refused and the run holds the list it had before, else 1.");
    out.Sample("velmora_last_reload_success", {}, figures.lastReloadRefused ? 0 : 1);
    out.Family("velmora_last_check_timestamp_seconds", "gauge",
               "When the memberships were last joined or checked, in seconds since the epoch.");
    out.Sample("velmora_last_check_timestamp_seconds", {}, SecondsText(figures.lastCheck));
    if (observed)
        out.Append(observed->families);
    // The file a run leaves when it stops has no per-group series, and neither has one written
    // before the first report, for which Write passes no plan.
    if (options.perGroup && figures.up && plan != nullptr) {
        // How many series were dropped is known only after the groups are written, yet that figure
        // comes ahead of them in the text, so they go to a writer of their own and are appended.
        CMetricsWriter groups;
        const size_t dropped = PerGroupMetrics(groups, *plan, observed, options);
        out.Family("velmora_metrics_series_dropped", "gauge",
                   "Per-group series left out of this file by the series limit (--metrics-series-limit).");
        out.Sample("velmora_metrics_series_dropped", {}, dropped);
        out.Append(groups.Text());
    }
    // Applied to the finished text, which by now includes the observed families and the per-group
    // series. An instance `a` gives the unit `velmora@a`.
    if (!options.instance.empty())
        return WithConstantLabel(out.Text(), "unit", "velmora@" + options.instance);
    return out.Take();
}

// Gives an empty string on success, else the path, a colon and the reason, the form that Write
// compares and hands on.
std::string ReplaceMetricsFile(const std::string &path, const std::string &text, const PositionedWriteCall &write)
{
    ReplaceOptions options;
    options.write = write;
    // Read by others (the node exporter) whatever the umask of the run.
    options.mode = 0644;
    // Written every few seconds and worth nothing after a crash.
    options.durable = false;
    // A reader must never see half a file.
    options.rewriteInPlace = false;
    const ReplaceResult result = ReplaceFile(path, text, options);
    return result.written ? std::string() : path + ": " + result.error;
}

std::string CMetricsFile::Write(const CMembershipSession &session, std::chrono::system_clock::time_point now, bool up)
{
    // `now` is the caller's time of the check; the time of writing is read afresh, so the two may
    // differ.
    figures.lastCheck = now;
    figures.written = std::chrono::system_clock::now();
    figures.up = up;
    // A stopping run holds nothing any more, so all three states are written as 0 without a look
    // at the session. The rejoin and reload counters keep their values.
    const MembershipCounts counts = up ? CountMemberships(session) : MembershipCounts{};
    ObservedMetrics watched;
    // The observer is asked only while the run is up and only if one is set. When it returns
    // false, `watched` is not used and MetricsText gets a null pointer, which leaves the observed
    // figures out.
    const bool watching = up && observed && observed(watched);
    const JoinPlan *plan = session.LastReport() != nullptr ? &session.Plan() : nullptr;
    std::string error
        = ReplaceMetricsFile(path, MetricsText(counts, figures, plan, watching ? &watched : nullptr, options), write);
    // One line per reason, not one per check.
    if (error == lastError)
        return {};
    // A success stores the empty string, so the same failure is told again after it: after a
    // success, the results A, A, success, A return A, empty, empty, A.
    lastError = error;
    return error;
}
