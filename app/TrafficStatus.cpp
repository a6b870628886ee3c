/*
 * Turns the observing helper's state and last reports into the text the windows show: a suffix for
 * the status bar and a block of querier lines. Both public functions look at the state first and
 * read the maps only while it is Running. The querier maps are keyed by interface and address
 * family, so one interface can have an entry for each family. The current time is passed in, and
 * nothing is kept between calls.
 */
#include "TrafficStatus.h"

#include <ctime>
#include <set>
#include <sys/socket.h>

#include "TrafficSilence.h"

namespace {

const char *Family(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

std::string LocalTime(int64_t ns)
{
    const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    // The format gives 19 characters for a four-digit year, so the text and its terminator fit.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// "No IGMP querier seen on eth0 for 4 min 20 s: switches ..." -> "no querier seen for 4 min 20 s"
std::string MissingText(const std::string &logLine)
{
    const auto forAt = logLine.find(" for ");
    if (forAt == std::string::npos)
        return "no querier seen";
    const auto end = logLine.find(':', forAt);
    // The cut starts at the space before "for" and stops before the colon, which drops the advice
    // after it; a line without a colon is kept to its end.
    return "no querier seen" + logLine.substr(forAt, end == std::string::npos ? std::string::npos : end - forAt);
}

} // namespace

std::string TrafficStatusSuffix(CObserveClient::State state,
                                const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic,
                                const std::map<std::pair<std::string, int>, std::string> &missing, int64_t nowNs)
{
    if (state == CObserveClient::State::Ended)
        return " · traffic stopped";
    if (state == CObserveClient::State::NotAnswering)
        return " · traffic watch not answering";
    if (state != CObserveClient::State::Running)
        return {};
    // A group seen on two interfaces still is one group with traffic; with
    // one interface (the common case) no set is needed.
    const bool oneInterface = traffic.empty() || traffic.begin()->first.interface == traffic.rbegin()->first.interface;
    size_t count = 0;
    std::set<std::pair<GroupAddress, GroupAddress>> receiving;
    for (const auto &[key, report] : traffic) {
        // A packet exactly as old as the limit still counts, and so does one stamped later than
        // `nowNs`, since its age is negative.
        if (report.lastPacketNs == 0 || nowNs - report.lastPacketNs > CTrafficSilence::DefaultLimitNs)
            continue;
        if (oneInterface)
            ++count;
        else
            receiving.emplace(key.group, key.source);
    }
    // Seen on the wire by the helper; whether a socket got it is the diagnosis's to say.
    std::string text = " · traffic on the wire for " + std::to_string(oneInterface ? count : receiving.size());
    std::set<std::string> interfaces;
    std::string names;
    // An interface that lacks both an IPv4 and an IPv6 querier has two entries here; the set lets
    // its name through once.
    for (const auto &[key, line] : missing)
        if (interfaces.insert(key.first).second)
            names += (names.empty() ? "" : ", ") + key.first;
    if (!names.empty())
        text += " · no querier on " + names;
    return text;
}

std::string QuerierLines(CObserveClient::State state,
                         const std::map<std::pair<std::string, int>, observe::QuerierReport> &queriers,
                         const std::map<std::pair<std::string, int>, std::string> &missing)
{
    if (state != CObserveClient::State::Running)
        return {};
    // The union of both maps' keys, so that an interface and family known to only one of them
    // still gets its line, in sorted order.
    std::set<std::pair<std::string, int>> keys;
    for (const auto &[key, report] : queriers)
        keys.insert(key);
    for (const auto &[key, line] : missing)
        keys.insert(key);
    std::string text;
    for (const auto &key : keys) {
        std::string line = key.first + ", " + Family(key.second) + ": ";
        const auto gone = missing.find(key);
        const auto seen = queriers.find(key);
        // A missing querier wins over an earlier report of the same key.
        if (gone != missing.end()) {
            line += MissingText(gone->second);
        } else {
            // `seen` is valid here: the key came from one of the two maps and is not in `missing`.
            const observe::QuerierReport &q = seen->second;
            line += "querier " + q.querier + ", " + q.version + ", last query " + LocalTime(q.lastQueryNs);
            // With an interval of 0 the "every" part is left out.
            if (q.intervalSeconds != 0)
                line += ", every " + std::to_string(q.intervalSeconds) + " s";
        }
        text += (text.empty() ? "" : "\n") + line;
    }
    return text.empty() ? "No querier seen yet" : text;
}
