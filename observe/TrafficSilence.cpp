/*
 * Compares each group's last packet time with a limit and words the log lines for the moments it
 * falls silent or is heard again. Update remembers the silent groups in a map, so a silence is
 * reported once, not at each call; NextCheckNs passes over those groups, since only a new packet
 * can change their state.
 */
#include "TrafficSilence.h"

#include "QuerierWatch.h"

namespace {

std::string Name(const CObserveClient::TrafficKey &key)
{
    return (key.source.family == AF_UNSPEC ? "" : key.source.ToString() + "@") + key.group.ToString() + " on "
        + key.interface;
}

} // namespace

std::vector<SilenceLine> CTrafficSilence::Update(
    const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic, int64_t nowNs)
{
    std::vector<SilenceLine> lines;
    for (const auto &[key, report] : traffic) {
        if (report.lastPacketNs == 0)
            continue;
        const auto found = silent.find(key);
        if (found != silent.end()) {
            // A report that still carries the remembered time brings no new packet, so the group
            // stays silent without another line.
            if (report.lastPacketNs > found->second) {
                lines.push_back({"Packets for " + Name(key) + " again", LogSeverity::Info});
                silent.erase(found);
            }
            continue;
        }
        if (nowNs - report.lastPacketNs > limitNs) {
            lines.push_back({"No packets for " + Name(key) + " for " + DurationText(limitNs / 1'000'000'000)
                                 + " after " + std::to_string(report.packets) + " packets",
                             LogSeverity::Warning});
            silent[key] = report.lastPacketNs;
        }
    }
    return lines;
}

int64_t CTrafficSilence::NextCheckNs(const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic) const
{
    int64_t next = 0;
    for (const auto &[key, report] : traffic) {
        if (report.lastPacketNs == 0 || silent.count(key))
            continue;
        // Update warns only when more than the limit has passed, so the first nanosecond that can
        // warn is one past it.
        const int64_t due = report.lastPacketNs + limitNs + 1;
        if (next == 0 || due < next)
            next = due;
    }
    return next;
}
