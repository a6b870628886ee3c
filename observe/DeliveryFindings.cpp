/*
 * Turns what the observing client and files under /proc show into log lines and a saved record of
 * queriers. AfterJoin warns about source-specific lines that cannot work, CheckDrops reports rises
 * in socket drops, and OnReports rewrites the querier record. The three share nothing but the
 * client passed in; each keeps its own memory of what it last said, wrote or checked, so calling
 * them often does not repeat output. File reads go through the `read` function given at
 * construction.
 */
#include "DeliveryFindings.h"

#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <net/if.h>

#include "JoinGroups.h"
#include "KernelGroups.h"
#include "QuerierRecord.h"
#include "SourceFilterReadiness.h"

namespace {

// Text that does not start with a number, an empty string included, counts as 0, which for the
// force_* settings means that no version is forced.
long NumberIn(const std::string &text)
{
    try {
        return std::stol(text);
    } catch (...) {
        return 0;
    }
}

} // namespace

CDeliveryFindings::CDeliveryFindings(ReadFile reader) : read(std::move(reader)) {}

CDeliveryFindings::ReadFile CDeliveryFindings::SystemRead()
{
    return [](const std::string &path) {
        // rfind with position 0 tests for the prefix only. The prefix is 10 characters long, so
        // "/proc/net/igmp" becomes the table name "igmp".
        if (path.rfind("/proc/net/", 0) == 0)
            return KernelTableText(path.substr(10));
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
}

std::vector<CDeliveryFindings::Line> CDeliveryFindings::AfterJoin(const JoinPlan &plan,
                                                                  const std::vector<std::string> &interfaces,
                                                                  const CObserveClient &client)
{
    std::vector<Line> lines;
    // Index 0 stands for IPv4 and 1 for IPv6, matching the value of `family == AF_INET6`.
    bool families[2] = {false, false};
    for (const PlannedLine &line : plan.lines)
        if ((line.kind == GroupLineKind::Plain || line.kind == GroupLineKind::Group) && line.hasSource)
            families[line.family == AF_INET6] = true;
    if (!families[0] && !families[1])
        return lines;
    const auto versions = ParseIgmpVersions(read("/proc/net/igmp"));
    for (const std::string &name : interfaces)
        for (const int family : {AF_INET, AF_INET6}) {
            if (!families[family == AF_INET6])
                continue;
            SourceSpecificFacts facts;
            facts.family = family;
            facts.device = name;
            if (const auto found = versions.find(::if_nametoindex(name.c_str())); family == AF_INET && found != versions.end())
                facts.kernelVersion = found->second;
            const std::string base = family == AF_INET6 ? "/proc/sys/net/ipv6/conf/" : "/proc/sys/net/ipv4/conf/";
            const std::string knob = family == AF_INET6 ? "/force_mld_version" : "/force_igmp_version";
            facts.forceDevice = NumberIn(read(base + name + knob));
            facts.forceAll = NumberIn(read(base + "all" + knob));
            if (const auto querier = client.Queriers().find({name, family});
                querier != client.Queriers().end() && !querier->second.version.empty()) {
                // The version is text whose last character is taken as a digit: one ending in "v2"
                // gives 2.
                facts.querierVersion = querier->second.version.back() - '0';
                facts.querier = querier->second.querier;
            }
            const std::string problem = SourceSpecificProblem(facts);
            // The reason is part of the key, so a changed reason is said anew, while the same one
            // stays silent for the life of this object.
            if (!problem.empty() && said.emplace(name, family, problem).second)
                lines.emplace_back("Source-specific lines on " + name + " cannot work: " + problem, LogSeverity::Warning);
        }
    return lines;
}

void CDeliveryFindings::OnReports(const CObserveClient &client)
{
    if (recordPath.empty() || client.Queriers().empty())
        return;
    std::vector<observe::QuerierReport> queriers;
    for (const auto &[key, report] : client.Queriers())
        queriers.push_back(report);
    const std::string text = querier_record::Format(recordSettings, queriers);
    // `recorded` changes only after a successful write, so a failed one is tried again at the next
    // report.
    if (text != recorded && querier_record::Write(recordPath, text))
        recorded = text;
}

std::vector<CDeliveryFindings::Line> CDeliveryFindings::CheckDrops(const CObserveClient &client, Clock::time_point now)
{
    std::vector<Line> lines;
    if (client.GetState() != CObserveClient::State::Running || now < dropsAt)
        return lines;
    // Moved on before the ports are gathered, so a check that finds nothing to watch also waits
    // the full interval.
    dropsAt = now + DropCheck;
    std::vector<CSocketDrops::Watched> watched;
    for (const auto &[key, report] : client.Traffic()) {
        // Without a port there is no socket to match the report to.
        if (report.port == 0)
            continue;
        CSocketDrops::Watched entry;
        entry.port = report.port;
        entry.group = key.group;
        watched.push_back(entry);
    }
    if (watched.empty())
        return lines;
    for (const CSocketDrops::Rise &rise : drops.Update(read("/proc/net/udp"), read("/proc/net/udp6"), watched))
        lines.emplace_back(SocketDropText(rise), LogSeverity::Warning);
    return lines;
}
