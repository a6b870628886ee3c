#include "MetricsFile.h"

#include <cinttypes>
#include <cstdio>

#include "FileReplace.h"
#include "MembershipSession.h"

MembershipCounts CountMemberships(const CMembershipSession &session)
{
    MembershipCounts counts;
    if (session.LastReport() == nullptr)
        return counts;
    // From the group states, as the rows' states are made, without making the rows.
    for (const GroupState &state : session.Plan().states) {
        if (state.outcome != GroupState::Outcome::Joined)
            ++counts.refused;
        else if (state.held)
            ++counts.joined;
        else
            ++counts.missing;
    }
    return counts;
}

std::string MetricsText(const MembershipCounts &counts, uint64_t rejoins,
                        std::chrono::system_clock::time_point lastCheck, bool up, const ObservedMetrics *observed)
{
    const double seconds = std::chrono::duration<double>(lastCheck.time_since_epoch()).count();
    char buffer[2048];
    std::snprintf(buffer, sizeof buffer,
                  "# HELP velmora_groups Groups of the list by state: joined and held by the kernel, joined but "
                  "missing from the kernel's table, or refused; while the wire is watched also receiving, with a packet "
                  "on the wire in the last 10 s (seen arriving, not counted at a socket).\n"
                  "# TYPE velmora_groups gauge\n"
                  "velmora_groups{state=\"joined\"} %" PRIu64 "\n"
                  "velmora_groups{state=\"missing\"} %" PRIu64 "\n"
                  "velmora_groups{state=\"refused\"} %" PRIu64 "\n"
                  "%s"
                  "# HELP velmora_rejoins_total Joins made again after a network change.\n"
                  "# TYPE velmora_rejoins_total counter\n"
                  "velmora_rejoins_total %" PRIu64 "\n"
                  "# HELP velmora_last_check_timestamp_seconds When the memberships were last joined or checked, "
                  "in seconds since the epoch.\n"
                  "# TYPE velmora_last_check_timestamp_seconds gauge\n"
                  "velmora_last_check_timestamp_seconds %.3f\n"
                  "# HELP velmora_up Whether the program runs and holds the memberships.\n"
                  "# TYPE velmora_up gauge\n"
                  "velmora_up %d\n",
                  counts.joined, counts.missing, counts.refused,
                  observed ? ("velmora_groups{state=\"receiving\"} " + std::to_string(observed->receiving) + "\n").c_str()
                           : "",
                  rejoins, seconds, up ? 1 : 0);
    return observed ? buffer + observed->families : buffer;
}

std::string ReplaceMetricsFile(const std::string &path, const std::string &text)
{
    ReplaceOptions options;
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
    lastCheck = now;
    const MembershipCounts counts = up ? CountMemberships(session) : MembershipCounts{};
    ObservedMetrics watched;
    const bool watching = up && observed && observed(watched);
    std::string error = ReplaceMetricsFile(path, MetricsText(counts, rejoins, now, up, watching ? &watched : nullptr));
    // One line per reason, not one per check.
    if (error == lastError)
        return {};
    lastError = error;
    return error;
}

void CMetricsFile::Attach(CMembershipSession &session, std::function<void(const std::string &error)> report)
{
    session.changed = [this, &session, previous = std::move(session.changed), report = std::move(report)] {
        if (previous)
            previous();
        if (const std::string error = Write(session, std::chrono::system_clock::now()); !error.empty() && report)
            report(error);
    };
}
