/*
 * Takes one group through a fixed series of checks, from the interface of its join to the limits
 * on sockets, and reports a verdict for each. The order matters because the checks hand results on
 * through members: the interface and route decide `device`, the membership decides `member` and
 * `protocolVersion`, and the first look at the wire fills `seen` and the phrases that later lines
 * quote. The ports found in that look then drive a second one, which compares packets on the wire
 * with datagrams a socket received. The exit status is 0 only when traffic was seen and delivered
 * and no check failed.
 */
#include "DiagnosisRun.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <sys/socket.h>

#include "BindAddress.h"
#include "KernelGroups.h"
#include "ListGroupCount.h"
#include "QuerierWatch.h"
#include "Settings.h"
#include "SourceFilterReadiness.h"
#include "StreamKind.h"
#include "UdpClient.h"

namespace {

// The line of the list `wanted` names: the line itself, or the line whose group it is.
std::optional<GroupLine> ChosenLine(const std::vector<GroupLine> &lines, const std::string &wanted)
{
    // The first match in list order wins, and lines of other kinds are passed over.
    for (const GroupLine &line : lines) {
        if (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)
            continue;
        // An empty `wanted` takes the first usable line. A bare group address also matches a line
        // that carries a source, and that source then narrows the later checks.
        if (wanted.empty() || line.text == wanted || line.group.ToString() == wanted)
            return line;
    }
    if (wanted.empty())
        return std::nullopt;
    // A group inside a range line, or one that is not listed at all: checked on its own.
    const GroupLine single = ParseGroupLine(wanted);
    // Whatever does not parse to a single group ends here, and Run reports it as no group.
    if (single.kind != GroupLineKind::Plain && single.kind != GroupLineKind::Group)
        return std::nullopt;
    return single;
}

std::string Join(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// A list of sources with what lies beyond it: the look keeps the first few.
std::string SourcesText(const std::vector<std::string> &sources, uint64_t moreDatagrams)
{
    // The count is of datagrams, not of further sources: three sources and a count of 40 give "a,
    // b, c and more: 40 datagrams from sources beyond these 3".
    std::string text = Join(sources);
    if (moreDatagrams)
        text += " and more: " + std::to_string(moreDatagrams) + " datagrams from sources beyond these "
              + std::to_string(sources.size());
    return text;
}

long NumberIn(const std::string &text, long fallback)
{
    // stol stops at the first character that is no digit, so the newline that ends a /proc value
    // does no harm. Empty text, text without a number and a number out of range all throw and give
    // the fallback.
    try {
        return std::stol(text);
    } catch (...) {
        return fallback;
    }
}

std::string QuerierText(const QueryInfo &query, const std::string &device)
{
    const std::string name = QueryVersionName(query.family, query.version) + " querier " + query.querier.ToString()
                           + " on " + device;
    // Only IGMPv3 and MLDv2 queries carry the querier's interval. For these a zero is shown as the
    // default of 125 s; for older versions the interval is a measured spacing, and zero means
    // there was none to measure.
    const bool announces = query.version == 3 || (query.family == AF_INET6 && query.version == 2);
    if (announces)
        return name + ", query interval " + std::to_string(query.intervalSeconds ? query.intervalSeconds : 125) + " s";
    if (query.intervalSeconds)
        return name + ", asking every " + std::to_string(query.intervalSeconds) + " s (the spacing of its queries)";
    return name + "; its version announces no interval and one query is too few to measure it";
}

// Why packets on the wire reached no socket, as far as the kernel's counters name it.
std::string DeliveryCause(const UdpCounters &rise, uint64_t ownDrops, const std::string &device, int family, bool member)
{
    // The first cause that holds is the one reported, so the order of the tests is a ranking.
    // Membership comes first because without it the counters explain nothing about this group.
    if (!member)
        return "the kernel holds no membership of the group on " + device + ", so it takes none of them in";
    if (rise.reversePath)
        return "the reverse-path filter dropped " + std::to_string(rise.reversePath)
             + " (IPReversePathFilter): the route back to the source leaves by another interface; set net.ipv4.conf."
             + device + ".rp_filter=2";
    // The socket's own drops and the kernel's counter can count the same datagrams, so the larger
    // is taken and not the sum: 12 and 5 give 12. This test must stay ahead of the one for
    // InErrors, since Linux counts a full receive buffer in both counters.
    if (rise.rcvbufErrors || ownDrops)
        return "receive buffers overflowed " + std::to_string(std::max(rise.rcvbufErrors, ownDrops))
             + " times (" + (family == AF_INET6 ? "Udp6RcvbufErrors" : "UdpRcvbufErrors")
             + "): the reader is too slow or its buffer too small (SO_RCVBUF, net.core.rmem_max)";
    if (rise.inErrors)
        return std::to_string(rise.inErrors) + " datagrams were refused at the socket ("
             + (family == AF_INET6 ? "Udp6InErrors" : "UdpInErrors") + ": bad checksums or no memory)";
    // Unread counters look like counters that did not rise. Without this test they would lead to
    // the firewall answer below, which rests on the counters having been read and showing nothing.
    if (!rise.read)
        return "the kernel's counters could not be read";
    return "dropped before any socket, most likely a firewall rule (nftables/iptables) on this host";
}

} // namespace

CDiagnosisRun::CDiagnosisRun(const Settings &settings, const DiagnosisEnvironment &environment, CDiagnosisReport &report)
    : settings(settings), env(environment), report(report)
{
}

// Returns the exit status that the report also records. Each early return goes through Finish,
// because the JSON form is written only there.
int CDiagnosisRun::Run(const std::string &wanted)
{
    // The whole list is kept, not just the chosen line, because CheckLimits counts its groups at
    // the end.
    lines = ParseGroupList(settings.multicast.groups);
    const std::optional<GroupLine> chosen = ChosenLine(lines, wanted);
    if (!chosen) {
        report.Line(Verdict::Fail, "Group",
                    wanted.empty() ? "the list holds no group to check" : "\"" + wanted + "\" is no group: " + GroupLineForms);
        return report.Finish(1);
    }
    line = *chosen;
    v6 = line.family == AF_INET6;
    group = line.group.ToString();
    report.Heading(line);

    // 1. The interface the join uses, by the join's own rule, and 2. a route for the group.
    interfaces = env.interfaces();
    bind = settings.multicast.bindAddress;
    choosing = BindAddress::Parse(bind).choosing;
    InterfaceByBindAddress();
    CheckRoute();
    // No device means that no interface holds the bind address, or that there is neither a bind
    // address to choose one nor a route. The later checks use `device` in paths and comparisons,
    // so the run stops here with skipped lines in their place.
    if (device.empty()) {
        for (const char *check : {"Membership", "Querier", "Traffic", "Delivery", "Local sockets"})
            report.Line(Verdict::Skip, check, "no interface to look at");
        return report.Finish(1);
    }

    // 3. The kernel's membership.
    CheckMembership();
    // 4. A querier, and 5. the traffic, from one look at the wire.
    LookAtTheWire();
    // The two checks that follow read what the look has just stored, and the source filter also
    // needs `protocolVersion` from the membership check.
    CheckQuerier();
    if (line.hasSource)
        CheckSourceFilter();
    CheckTraffic();
    // 6. The reverse path to each source.
    CheckReversePath();
    // 7. Delivery, and 8. the local sockets.
    CheckDeliveryAndSockets();
    // 9. The limits.
    CheckLimits();

    // `delivered` is tested beside Failed() because a Delivery line can be a warning and still
    // mean that nothing was received, as when the port cannot be opened.
    return report.Finish(seen.error == 0 && seen.packets > 0 && delivered && !report.Failed() ? 0 : 1);
}

void CDiagnosisRun::InterfaceByBindAddress()
{
    // Without an address that picks an interface, the choice is left to CheckRoute, which calls
    // InterfaceByRoute.
    if (!choosing)
        return;
    // The bind address is an IPv4 one even when the group is IPv6. It serves to find the interface
    // by name, and that name then holds for both families.
    const auto holder = std::find_if(interfaces.begin(), interfaces.end(), [&](const LocalInterface &i) {
        return std::find(i.addresses.begin(), i.addresses.end(), GroupAddress::FromV4(*choosing)) != i.addresses.end();
    });
    // `device` stays empty here, so Run still checks the route and then stops.
    if (holder == interfaces.end()) {
        report.Line(Verdict::Fail, "Interface", "no interface holds the bind address " + bind);
    } else {
        device = holder->name;
        report.Line(Verdict::Ok, "Interface",
                    device + " holds the bind address " + bind + (v6 ? ", so the IPv6 groups are joined there too" : ""));
    }
}

void CDiagnosisRun::CheckRoute()
{
    // The route is looked up even when the bind address has already settled the interface, because
    // a route that disagrees is worth a warning.
    const RouteAnswer route = env.route(line.group);
    // With a choosing bind address the join does not depend on the route, so a missing one only
    // warns. Without one nothing can name the interface: the check fails and `device` stays empty.
    if (route.error != 0) {
        report.Line(choosing ? Verdict::Warn : Verdict::Fail, "Route",
                    "no route for " + group + " (" + std::strerror(route.error) + ")"
                        + (choosing ? ": the membership is on " + (device.empty() ? "the bind address's interface" : device)
                                          + " by its bind address"
                                    : ": the kernel does not know which interface to join it on; add one, "
                                      "e.g. ip route add " + std::string(v6 ? "ff00::/8" : "224.0.0.0/4") + " dev IFACE"));
        return;
    }
    // This has to come before the report below, which compares `device` with the route. Once set
    // from the route the two agree, and the line is Ok.
    if (!choosing)
        InterfaceByRoute(route);
    // An empty `device` at this point means that no interface holds the bind address. That has
    // been reported as a failure already, so the route line does not warn about it again.
    report.Line(device.empty() || route.device == device ? Verdict::Ok : Verdict::Warn, "Route",
                group + " goes out of " + route.device
                    + (device.empty() || route.device == device
                           ? ""
                           : ", but the membership is on " + device + " by the bind address; replies and "
                             "other programs' joins without an interface go out of " + route.device));
}

// Without a bind address that picks one, the join takes the route's interface.
void CDiagnosisRun::InterfaceByRoute(const RouteAnswer &route)
{
    // The name is taken from the route itself, so it is set even when the interface is not among
    // those listed; the text then says that it has no address.
    device = route.device;
    const auto entry = std::find_if(interfaces.begin(), interfaces.end(),
                                    [&](const LocalInterface &i) { return i.index == route.interface; });
    // The first address of the group's family is shown; those of the other family would say
    // nothing about this join.
    std::string address;
    if (entry != interfaces.end())
        for (const GroupAddress &a : entry->addresses)
            if (a.family == line.family && address.empty())
                address = a.ToString();
    report.Line(Verdict::Ok, "Interface",
                device + (address.empty() ? " (no " + std::string(v6 ? "IPv6" : "IPv4") + " address)"
                                          : " with " + address)
                    + ", chosen by the route (bind address " + (bind.empty() ? "none" : bind) + ")");
}

void CDiagnosisRun::CheckMembership()
{
    // The two families have separate tables with separate parsers. Only the IPv4 table is read for
    // protocol versions, so for an IPv6 group `protocolVersion` is not set here.
    const std::string tableText = env.readFile(v6 ? "/proc/net/igmp6" : "/proc/net/igmp");
    const std::vector<KernelGroup> table = v6 ? ParseIgmp6Groups(tableText) : ParseIgmpTable(tableText);
    const auto versions = v6 ? std::unordered_map<unsigned, std::string>{} : ParseIgmpVersions(tableText);
    // Every interface that holds the group is collected, so that a membership on the wrong one can
    // be told apart from none at all and named in the message.
    std::vector<std::string> holders;
    for (const KernelGroup &entry : table)
        if (entry.group.ToString() == group) {
            // The same group can be held on several interfaces, each with its own version. Only
            // the version on the interface under check is kept.
            holders.push_back(entry.device);
            if (const auto found = versions.find(entry.deviceIndex); entry.device == device && found != versions.end())
                protocolVersion = found->second;
        }
    // Besides choosing the verdict here, `member` is read by DeliveryCause when packets fail to
    // arrive.
    member = std::find(holders.begin(), holders.end(), device) != holders.end();
    if (member)
        report.Line(Verdict::Ok, "Membership", "the kernel holds " + group + " on " + device);
    else if (!holders.empty())
        report.Line(Verdict::Fail, "Membership", "the kernel holds " + group + " on " + Join(holders) + ", not on " + device);
    else
        report.Line(Verdict::Fail, "Membership",
                    "the kernel holds no membership of " + group + " on any interface: is velmora running and joined?");
}

// The first look at the wire, and what the running service has seen of the queriers.
void CDiagnosisRun::LookAtTheWire()
{
    // This one observation serves the querier, source filter, traffic, stream and reverse path
    // checks, and its ports decide whether delivery can be tested.
    seen = env.observe(line, device, env.observeSeconds);
    // The record is optional. When several entries fit the interface and family, the last one in
    // the record is used.
    if (env.querierRecord)
        for (const observe::QuerierReport &entry : env.querierRecord())
            if (entry.interface == device && entry.family == line.family)
                recorded = entry;
    // Nanoseconds become whole seconds, rounded down: 2,900,000,000 gives 2. A query stamped later
    // than the present gives 0 and not a negative age, which matters because the age is later cast
    // to an unsigned figure.
    recordAgeSeconds =
        recorded && env.nowNs ? std::max<int64_t>(0, (env.nowNs() - recorded->lastQueryNs) / 1000000000) : 0;
    recordNote =
        recorded ? "; the service's last query from " + recorded->querier + " came " + DurationText(recordAgeSeconds) + " ago"
                 : "";
    window = std::to_string(env.observeSeconds) + " s";
    // The text is made whether or not the look failed. It has meaning only with a non-zero error,
    // so its users test `seen.error` first.
    permission = seen.error == EPERM || seen.error == EACCES
                   ? "needs permission: watching the wire needs CAP_NET_RAW"
                   : std::string("cannot watch ") + device + ": " + std::strerror(seen.error);
}

void CDiagnosisRun::CheckQuerier()
{
    // The evidence is taken in order of strength: a query seen in this look, then one the running
    // service recorded, then none. None is a warning and not a failure, because the look may be
    // shorter than the time between two queries.
    const std::string protocol = v6 ? "MLD" : "IGMP";
    if (seen.error != 0) {
        report.Line(Verdict::Skip, "Querier", permission);
    } else if (seen.query) {
        report.Line(Verdict::Ok, "Querier", QuerierText(*seen.query, device) + recordNote,
                    {{"version", seen.query->version}, {"intervalSeconds", seen.query->intervalSeconds}});
    } else if (recorded) {
        // The service has watched for longer than this look.
        const uint32_t interval = recorded->intervalSeconds ? recorded->intervalSeconds : 125;
        // A membership lasts two query intervals and 10 s for the responses. At 125 s that is 260
        // s, so an age of 260 is still Ok and 261 warns. The 64-bit factor keeps a large interval
        // from overflowing.
        const bool late = recordAgeSeconds > int64_t{2} * interval + 10;
        report.Line(late ? Verdict::Warn : Verdict::Ok, "Querier",
                    "none in this " + window + " look; the running service saw " + recorded->version + " querier "
                        + recorded->querier + " on " + device
                        + (recorded->intervalSeconds ? ", asking every " + std::to_string(recorded->intervalSeconds) + " s" : "")
                        + recordNote
                        + (late ? ": longer than the membership interval, so snooping switches may have stopped forwarding"
                                : ""),
                    {{"intervalSeconds", recorded->intervalSeconds}, {"lastQuerySecondsAgo", static_cast<uint64_t>(recordAgeSeconds)}});
    } else {
        report.Line(Verdict::Warn, "Querier",
                    "no " + protocol + " query seen on " + device + " in " + window
                        + " (queriers ask every 125 s by default, so a short look proves little)"
                        + (protocolVersion.empty() ? "" : "; the kernel speaks " + protocol + " " + protocolVersion));
    }
}

// For a source-specific line, whether the kernel's reports can name a source at all.
void CDiagnosisRun::CheckSourceFilter()
{
    // Gathers what bears on whether a report can name a source, and leaves the judgement to
    // SourceSpecificProblem, where an empty answer means no obstacle.
    SourceSpecificFacts facts;
    facts.family = line.family;
    facts.device = device;
    facts.kernelVersion = protocolVersion;
    const std::string base = v6 ? "/proc/sys/net/ipv6/conf/" : "/proc/sys/net/ipv4/conf/";
    const std::string knob = v6 ? "/force_mld_version" : "/force_igmp_version";
    // A version can be forced for one interface or for all of them, so both settings are read. An
    // unreadable one counts as 0, which means that nothing is forced.
    facts.forceDevice = NumberIn(env.readFile(base + device + knob), 0);
    facts.forceAll = NumberIn(env.readFile(base + "all" + knob), 0);
    // A querier seen on the wire just now outranks the recorded one. With neither, the querier
    // fields keep their defaults.
    if (seen.error == 0 && seen.query) {
        facts.querierVersion = seen.query->version;
        facts.querier = seen.query->querier.ToString();
    } else if (recorded && !recorded->version.empty()) {
        // The version number is the last character of the recorded text, so a text ending in "v2"
        // gives 2. This relies on the text ending in a single digit, and the test for empty text
        // must come first because back() needs a character.
        facts.querierVersion = recorded->version.back() - '0';
        facts.querier = recorded->querier;
    }
    const std::string problem = SourceSpecificProblem(facts);
    if (!problem.empty())
        report.Line(Verdict::Fail, "Source filter", "source-specific joins cannot work: " + problem);
    else
        report.Line(Verdict::Ok, "Source filter",
                    "the kernel can name " + line.source.ToString() + " in its " + (v6 ? "MLDv2" : "IGMPv3") + " reports on " + device);
}

void CDiagnosisRun::CheckTraffic()
{
    // A look that could not be made is skipped and not failed: it says nothing about whether
    // traffic is there.
    if (seen.error != 0) {
        report.Line(Verdict::Skip, "Traffic", permission);
    } else if (seen.packets) {
        std::vector<std::string> ports;
        for (const uint16_t port : seen.ports)
            ports.push_back(std::to_string(port));
        report.Line(Verdict::Ok, "Traffic",
                    std::to_string(seen.packets) + " packets for " + group + " on " + device + " in " + window
                        + ", to port " + Join(ports) + ", from " + SourcesText(seen.sources, seen.moreSources),
                    {{"packets", seen.packets}});
        // The stream is judged only when packets were seen and the look could report on one.
        if (seen.stream)
            CheckStream(*seen.stream);
    } else if (line.hasSource && seen.otherPackets) {
        // The group is alive but the listed sender is not the one sending. This is kept apart from
        // silence because the remedy lies in the list's source and not in the network.
        report.Line(Verdict::Fail, "Traffic",
                    "no packets for " + group + " from " + line.source.ToString() + " on " + device + " in " + window
                        + "; datagrams for " + group + " arrive from " + SourcesText(seen.otherSources, seen.otherMoreSources)
                        + ", not from the listed " + line.source.ToString(),
                    {{"packets", 0}, {"otherPackets", seen.otherPackets}});
    } else {
        report.Line(Verdict::Fail, "Traffic",
                    "no packets for " + group + (line.hasSource ? " from " + line.source.ToString() : "") + " on "
                        + device + " in " + window,
                    {{"packets", 0}});
    }
}

void CDiagnosisRun::CheckStream(const observe::StreamReport &stream)
{
    // A stream of no recognised kind has nothing to be measured by, so it is skipped. Otherwise
    // loss, continuity errors or sync errors warn; late packets and duplicates appear in the
    // figures but do not change the verdict.
    const bool known = stream.kind != StreamKindName(StreamKind::None);
    report.Line(!known                                                              ? Verdict::Skip
                : stream.lost || stream.continuityErrors || stream.syncErrors ? Verdict::Warn
                                                                                  : Verdict::Ok,
                "Stream", observe::StreamSummaryText(stream) + (known ? " in " + window : ""),
                {{"expected", stream.expected},
                 {"lost", stream.lost},
                 {"late", stream.late},
                 {"duplicates", stream.duplicates},
                 {"continuityErrors", stream.continuityErrors}});
}

// The filter drops any-source traffic as well: the line's source, or the first few seen.
std::vector<GroupAddress> CDiagnosisRun::SourcesToRouteBack() const
{
    std::vector<GroupAddress> backTo;
    // A listed source is used even when nothing was seen from it, since a missing route back can
    // be the very reason for the silence at the socket.
    if (line.hasSource) {
        backTo.push_back(line.source);
    } else {
        for (const std::string &source : seen.sources) {
            // A sender's unicast address of the group's family, as the helper wrote it.
            const auto address = GroupAddress::FromString(source);
            // At most three sources are taken, each of which costs a route lookup and a line of
            // its own. Text that is no address, or an address of the other family, is passed over.
            if (address && address->family == line.family && IsUnicastSource(*address) && backTo.size() < 3)
                backTo.push_back(*address);
        }
    }
    return backTo;
}

void CDiagnosisRun::CheckReversePath()
{
    const std::vector<GroupAddress> backTo = SourcesToRouteBack();
    if (v6) {
        report.Line(Verdict::Skip, "Reverse path", "IPv6 has no rp_filter");
        return;
    }
    if (backTo.empty()) {
        report.Line(Verdict::Skip, "Reverse path", "no source seen to check the way back to");
        return;
    }
    // An unreadable setting counts as 0, that is, as no filter.
    const long own = NumberIn(env.readFile("/proc/sys/net/ipv4/conf/" + device + "/rp_filter"), 0);
    const long all = NumberIn(env.readFile("/proc/sys/net/ipv4/conf/all/rp_filter"), 0);
    // The kernel applies the stricter-numbered of the two.
    const long mode = std::max(own, all);
    const std::string modeText = mode == 0 ? "off" : mode == 1 ? "strict (1)" : "loose (2)";
    for (const GroupAddress &address : backTo) {
        const RouteAnswer back = env.route(address);
        const std::string source = address.ToString();
        // Having no route back fails in strict and in loose mode, as both need one; with the
        // filter off it only warns. A route through another interface fails in strict mode alone.
        if (back.error != 0)
            report.Line(mode == 0 ? Verdict::Warn : Verdict::Fail, "Reverse path",
                        "rp_filter is " + modeText + " on " + device + " and there is no route back to " + source
                            + (mode == 0 ? "" : ": the kernel drops its packets; add a route to it or set "
                                                "net.ipv4.conf." + device + ".rp_filter=2"));
        else if (mode == 1 && back.device != device)
            report.Line(Verdict::Fail, "Reverse path",
                        "rp_filter is strict (1) on " + device + " but the route back to " + source + " goes out of "
                            + back.device + ": the kernel drops its packets; set net.ipv4.conf." + device
                            + ".rp_filter=2");
        else
            report.Line(Verdict::Ok, "Reverse path",
                        "rp_filter is " + modeText + " on " + device + "; the route back to " + source
                            + " goes out of " + back.device);
    }
}

void CDiagnosisRun::CheckDeliveryAndSockets()
{
    // The test needs a port to bind and a way to receive, so without either both lines are written
    // as skipped and `delivered` is left as it was.
    if (seen.error != 0 || seen.ports.empty() || !env.receive) {
        const std::string why = !env.receive ? "no way to receive here" : "no traffic seen, so no port to look for";
        report.Line(Verdict::Skip, "Delivery", why);
        report.Line(Verdict::Skip, "Local sockets", why);
        return;
    }
    const DeliverySample sample = SampleDelivery();
    // Run reads `delivered` for the exit status. The same sample serves both checks, so their
    // figures describe the same stretch of time.
    delivered = CheckDelivery(sample);
    CheckLocalSockets(sample);
}

// A second look at the wire while a socket of our own takes the datagrams
// and the kernel's counters and socket table are read at both ends.
CDiagnosisRun::DeliverySample CDiagnosisRun::SampleDelivery()
{
    // The reverse-path count is kept in the IPv4 netstat file, which is why that family reads two
    // files and IPv6 passes an empty text.
    const auto counters = [&] {
        return v6 ? ParseUdpCounters(AF_INET6, env.readFile("/proc/net/snmp6"), "")
                  : ParseUdpCounters(AF_INET, env.readFile("/proc/net/snmp"), env.readFile("/proc/net/netstat"));
    };
    const std::string udpTable = v6 ? "/proc/net/udp6" : "/proc/net/udp";
    const auto sockets = [&] {
        // The table is read once and searched for each port, so that all the entries come from the
        // same reading.
        std::vector<BoundSocket> found;
        const std::string text = env.readFile(udpTable);
        for (const uint16_t port : seen.ports)
            for (BoundSocket &s : UdpSocketsOnPort(text, port, line.group))
                found.push_back(std::move(s));
        return found;
    };
    DeliverySample sample;
    UdpCounters before, after;
    // The callback encloses the look with a reading on each side, so drops during it show up as a
    // difference. Moving either reading to the other side of the look would lose them. The
    // variables are captured by reference and are complete only when receive has returned.
    sample.got = env.receive(line, seen.ports, [&] {
        before = counters();
        sample.socketsBefore = sockets();
        sample.wire = env.observe(line, device, env.observeSeconds);
        after = counters();
        sample.socketsAfter = sockets();
    });
    sample.rise = after.Since(before);
    return sample;
}

bool CDiagnosisRun::CheckDelivery(const DeliverySample &sample)
{
    const Delivery &got = sample.got;
    const Observation &wire = sample.wire;
    const UdpCounters &rise = sample.rise;
    // The figures are built before any verdict is reached, so every outcome below carries the same
    // keys.
    const Figures figures = {{"onWire", wire.packets},
                             {"delivered", got.datagrams},
                             {"inDatagrams", rise.inDatagrams},
                             {"noPorts", rise.noPorts},
                             {"inErrors", rise.inErrors},
                             {"rcvbufErrors", rise.rcvbufErrors},
                             {"reversePathFilter", rise.reversePath}};
    const std::string counted = v6 ? "" : ", IPReversePathFilter +" + std::to_string(rise.reversePath);
    const std::string prefix = v6 ? "Udp6" : "Udp";
    const std::string counterText = " (" + prefix + "InDatagrams +" + std::to_string(rise.inDatagrams) + ", " + prefix
                                  + "NoPorts +" + std::to_string(rise.noPorts) + ", " + prefix + "InErrors +"
                                  + std::to_string(rise.inErrors) + ", " + prefix + "RcvbufErrors +"
                                  + std::to_string(rise.rcvbufErrors) + counted + ")";
    const std::string during = " in " + window;
    // An error that left no socket of our own means the test could not be made, hence a warning.
    // An error with at least one socket open goes on to the comparison.
    if (got.error != 0 && got.inodes.empty()) {
        report.Line(Verdict::Warn, "Delivery",
                    "cannot receive on the group's port (" + std::string(std::strerror(got.error))
                        + (got.error == EADDRINUSE ? ": a reader holds it without SO_REUSEADDR" : "") + "); "
                        + std::to_string(wire.packets) + " packets on the wire" + during + counterText,
                    figures);
        return false;
    }
    // Zero packets must be handled before the ratio below, which would pass for 0 of 0. Datagrams
    // that arrived although the look saw none still count as delivered, with a warning.
    if (wire.packets == 0) {
        report.Line(got.datagrams ? Verdict::Warn : Verdict::Fail, "Delivery",
                    "no packets on the wire in the second look" + during + ", " + std::to_string(got.datagrams)
                        + " delivered" + counterText,
                    figures);
        return got.datagrams > 0;
    }
    // Nine tenths is enough, as the socket and the look do not start and end at the same instant.
    // For 100 packets on the wire 90 datagrams pass (900 against 900) and 89 do not (890).
    // Multiplying both sides avoids the rounding of a division.
    if (got.datagrams * 10 >= wire.packets * 9) {
        report.Line(Verdict::Ok, "Delivery",
                    std::to_string(got.datagrams) + " datagrams delivered to a socket of this check for the "
                        + std::to_string(wire.packets) + " on the wire" + during + counterText,
                    figures);
        return true;
    }
    report.Line(Verdict::Fail, "Delivery",
                (got.datagrams ? "only " + std::to_string(got.datagrams) : std::string("none")) + " of the "
                    + std::to_string(wire.packets) + " packets on the wire" + during
                    + " reached a socket: " + DeliveryCause(rise, got.dropped, device, line.family, member) + counterText,
                figures);
    return false;
}

// Drops during the look, by the sockets of others.
void CDiagnosisRun::CheckLocalSockets(const DeliverySample &sample)
{
    const std::string during = " in " + window;
    // The sockets this check opened are in the table too. They are known by inode and left out, or
    // the check would count itself as a local reader.
    const auto ours = [&](const BoundSocket &s) {
        return std::find(sample.got.inodes.begin(), sample.got.inodes.end(), s.inode) != sample.got.inodes.end();
    };
    std::vector<std::string> names;
    uint64_t dropsInLook = 0, dropsBefore = 0;
    size_t count = 0;
    // The later table leads, so a socket that closed during the look is not counted.
    for (const BoundSocket &s : sample.socketsAfter) {
        if (ours(s))
            continue;
        ++count;
        // A socket missing from the earlier table opened during the look, and with 0 here all its
        // drops fall within it.
        uint64_t earlier = 0;
        for (const BoundSocket &b : sample.socketsBefore)
            if (b.inode == s.inode)
                earlier = b.drops;
        // The counts are unsigned, so a lower later value must give 0 and not wrap round to a huge
        // one. With 40 before and 55 after, 15 belong to the look and 40 to the time before.
        const uint64_t rose = s.drops > earlier ? s.drops - earlier : 0;
        dropsInLook += rose;
        dropsBefore += earlier;
        names.push_back(s.local + (rose ? " dropped " + std::to_string(rose) + during : "")
                        + (s.drops ? " (" + std::to_string(s.drops) + " since it opened)" : ""));
    }
    const Figures drops = {{"sockets", count}, {"dropsInLook", dropsInLook}, {"dropsBefore", dropsBefore}};
    // No reader is not a failure, since delivery was tested with a socket of our own. With
    // readers, only drops during the look fail; older ones are just mentioned.
    if (count == 0)
        report.Line(Verdict::Ok, "Local sockets", "none bound to the group's port; nothing local reads the traffic", drops);
    else
        report.Line(dropsInLook ? Verdict::Fail : Verdict::Ok, "Local sockets",
                    std::to_string(count) + " bound to the group's port: " + Join(names)
                        + (dropsInLook ? "; a reader too slow or with too small a buffer (SO_RCVBUF, net.core.rmem_max)"
                                       : ""),
                    drops);
}

// Memberships per socket and descriptors per process.
void CDiagnosisRun::CheckLimits()
{
    // Zero stands for no limit per socket, which is how IPv6 is treated here. The fallbacks 20 and
    // 10 are used when the kernel's setting cannot be read.
    const long perSocket = v6 ? 0 : NumberIn(env.readFile("/proc/sys/net/ipv4/igmp_max_memberships"), 20);
    const long sources = NumberIn(env.readFile(v6 ? "/proc/sys/net/ipv6/mld_max_msf" : "/proc/sys/net/ipv4/igmp_max_msf"), 10);
    // The list's groups as the status bar and the log count them; the sockets go by this family's.
    const ListGroupCount listed = CountListGroups(lines);
    const uint64_t groups = v6 ? listed.ipv6 : listed.ipv4;
    const std::string family = v6 ? "IPv6" : "IPv4";
    // A list of one family reads "40 IPv4 groups in the list", a mixed one "50 groups in the list,
    // 40 of them IPv4,". The comma is added only when the words about the limit per socket follow.
    const std::string counted = groups == listed.groups
        ? std::to_string(groups) + " " + family + (groups == 1 ? " group" : " groups") + " in the list"
        : std::to_string(listed.groups) + (listed.groups == 1 ? " group" : " groups") + " in the list, "
              + std::to_string(groups) + " of them " + family + (perSocket > 0 ? "," : "");
    const long files = env.openFileLimit();
    // The room can fall below zero under a low limit, so it is kept signed and the sockets needed
    // are cast to long for the comparison.
    const long room = files - CUdpClient::ReservedDescriptors;
    // Rounds up: 45 groups at 20 per socket give 64 / 20 = 3 sockets. Without a limit one socket
    // is enough, and the test for a limit above zero also keeps the division from dividing by
    // zero.
    const uint64_t socketsNeeded = perSocket > 0 ? (groups + static_cast<uint64_t>(perSocket) - 1) / static_cast<uint64_t>(perSocket) : 1;
    const bool fits = static_cast<long>(socketsNeeded) <= room;
    report.Line(fits ? Verdict::Ok : Verdict::Fail, "Limits",
                counted
                    + (perSocket > 0 ? " at " + std::to_string(perSocket) + " per socket (igmp_max_memberships) need "
                                           + std::to_string(socketsNeeded) + (socketsNeeded == 1 ? " socket" : " sockets")
                                     : "")
                    + "; " + std::to_string(files) + " open files allowed, "
                    + (fits ? std::to_string(room - static_cast<long>(socketsNeeded)) + " to spare"
                            : "too few: raise LimitNOFILE or ulimit -n")
                    + "; " + std::to_string(sources) + " sources per group and socket ("
                    + (v6 ? "mld_max_msf" : "igmp_max_msf") + ")",
                {{"groups", groups}, {"listGroups", listed.groups}, {"socketsNeeded", socketsNeeded}, {"openFiles", static_cast<uint64_t>(files)}});
}
