/*
 * Checks step by step whether a multicast group's datagrams reach this host's sockets, and reports
 * each step as a line of text or in one JSON document. RunDiagnosis picks one group line, settles
 * the device from the bind address or the route, and compares the kernel's tables with two looks
 * at the wire, the second made while a socket of its own receives. The system is read through
 * DiagnosisEnvironment, so the checks can also run on supplied data. Later steps need earlier
 * ones: without a device there is no look, and without ports from the first look delivery is not
 * tested.
 */
#include "Diagnosis.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <unordered_map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/resource.h>

#include <json/value.h>
#include <json/writer.h>

#include "JoinInterface.h"
#include "KernelGroups.h"
#include "ObserveProtocol.h"
#include "PrintableText.h"
#include "QuerierSockets.h"
#include "QuerierWatch.h"
#include "Settings.h"
#include "SourceFilterReadiness.h"
#include "UdpCounters.h"
#include "UdpSocketTable.h"
#include "UdpClient.h"
#include "StreamKind.h"
#include "StreamTable.h"
#include "TrafficWatch.h"

namespace {

// A file that cannot be opened gives an empty string, which NumberIn then turns into its fallback.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// getifaddrs gives one entry per address, so an interface with three addresses comes back several
// times; the entries are merged by name. An interface without an IP address is still listed, so
// that a search by index finds it. On failure the list is empty, and then no interface can hold
// the bind address.
std::vector<LocalInterface> SystemInterfaces()
{
    std::vector<LocalInterface> result;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return result;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        auto found = std::find_if(result.begin(), result.end(), [&](const LocalInterface &i) { return i.name == a->ifa_name; });
        if (found == result.end()) {
            result.push_back({a->ifa_name, ::if_nametoindex(a->ifa_name), {}});
            // push_back may move the elements and leave `found` invalid, so it is set again to the
            // new last element.
            found = result.end() - 1;
        }
        // ifa_addr may be null, so it is tested before its family is read. Other families, such as
        // link-layer entries, add the interface but no address.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
            found->addresses.push_back(GroupAddress::FromV4(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr));
        else if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6)
            found->addresses.push_back(GroupAddress::FromV6(reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr));
    }
    ::freeifaddrs(list);
    return result;
}

} // namespace

// Captures on one interface for `seconds`, emptying the capture and the querier sockets as they
// wake, and sums up the counters only once the window is over. When the capture cannot be had,
// only `error` is set, to an errno value.
Observation LookAtWire(const GroupLine &line, const std::string &interface, int seconds)
{
    Observation result;
    CTrafficWatch traffic;
    // A source-specific line is watched with its group's any-source entry,
    // which also counts the sources the line does not name.
    std::vector<GroupLine> lines{line};
    if (line.hasSource) {
        // The copy has to stand as a line of its own: one group, no source and no label. Its
        // hasSource of false is also what tells its counts from those of the line when they are
        // read below.
        GroupLine anySource = line;
        anySource.hasSource = false;
        anySource.source = {};
        anySource.count = 1;
        anySource.lineNumber = 1;
        anySource.text = line.group.ToString();
        anySource.label.clear();
        lines.push_back(std::move(anySource));
    }
    traffic.Update(lines, {interface});
    // All that follows indexes Interfaces()[0] and uses its capture, so an absent or failed
    // interface has to leave here. An empty list is reported as ENODEV.
    if (traffic.Interfaces().empty() || traffic.Interfaces()[0].error != 0) {
        result.error = traffic.Interfaces().empty() ? ENODEV : traffic.Interfaces()[0].error;
        return result;
    }
    CQuerierSockets queriers;
    CQuerierWatch watch;
    const int64_t start = WallClockNs();
    watch.Watch(line.family, {interface}, start);
    const int64_t end = start + int64_t{seconds} * 1000000000;
    for (int64_t now = start; now < end; now = WallClockNs()) {
        // The timeout below is what is left of the window in milliseconds, plus one. With 400
        // microseconds left the division gives 0, and the added 1 keeps poll from returning at
        // once and the loop from spinning until the end.
        std::vector<pollfd> fds{{traffic.Interfaces()[0].capture->Descriptor(), POLLIN, 0}};
        for (const int fd : {queriers.Descriptor4(), queriers.Descriptor6()})
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), static_cast<int>((end - now) / 1000000) + 1);
        // Both sources are emptied whatever poll returned, so a timeout or an interrupted call
        // needs no handling of its own.
        traffic.Drain();
        queriers.Drain(watch, WallClockNs());
    }
    // Blocks still open in the ring are handed over after a short timeout.
    ::poll(nullptr, 0, 50);
    traffic.Drain();
    const CTrafficCounter &counter = traffic.Interfaces()[0].counter;
    // Adds only names not yet in the list, since one sender may show up in several entries. The
    // counts of datagrams beyond the kept sources are summed.
    const auto addSources = [](const TrafficStats &stats, std::vector<std::string> &to, uint64_t &more) {
        for (const AddressKey &source : stats.sources)
            if (std::find(to.begin(), to.end(), source.ToString()) == to.end())
                to.push_back(source.ToString());
        more += stats.moreSources;
    };
    for (const CTrafficCounter::Counted &counted : counter.Active()) {
        const TrafficStats &stats = counted.stats;
        // The two differ only for a source-specific line, because an any-source line is watched
        // without a second entry.
        if (counter.Groups().At(counted.entry).hasSource != line.hasSource) {
            // The group's any-source entry: every datagram, the line's source's too.
            uint64_t fromListed = 0;
            for (const CTrafficCounter::Counted &own : counter.Active())
                if (&own != &counted)
                    fromListed += own.stats.packets;
            // The listed source's packets are in both entries: 100 on the any-source entry and 70
            // on the line's own leave 30 from others. The min keeps the unsigned difference from
            // wrapping when the line's own count is the larger.
            result.otherPackets += stats.packets - std::min(stats.packets, fromListed);
            addSources(stats, result.otherSources, result.otherMoreSources);
            // The any-source entry also names the line's own source, which must not be shown among
            // the others.
            std::erase(result.otherSources, line.source.ToString());
            continue;
        }
        result.packets += stats.packets;
        // An entry gives only the port of its latest datagram, and none when it counted no
        // packets. RunDiagnosis opens its receiving sockets on these ports and looks for local
        // sockets there.
        if (stats.packets && std::find(result.ports.begin(), result.ports.end(), stats.lastPort) == result.ports.end())
            result.ports.push_back(stats.lastPort);
        addSources(stats, result.sources, result.moreSources);
    }
    for (const auto &entry : watch.Interfaces())
        if (entry.seen)
            result.query = entry.last;
    counter.Streams().ForEach([&](uint32_t entry, const GroupStreams &group) {
        const WatchedGroup watched = counter.Groups().At(entry);
        // The line's own entry, not the any-source one watched beside a source-specific line.
        if (result.stream || watched.hasSource != line.hasSource)
            return;
        // Once set, `stream` makes the test above turn every further entry away, so the first
        // match is the one reported.
        result.stream = observe::SummariseStreams(group);
        result.stream->interface = interface;
        result.stream->group = watched.group.ToString();
        result.stream->source = watched.hasSource ? watched.source.ToString() : "";
    });
    return result;
}

namespace {

// Takes the soft limit, which is the one the kernel applies to new descriptors, and assumes 1024
// when it cannot be read.
long SystemOpenFileLimit()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<long>(limit.rlim_cur) : 1024;
}

// The sockets open before `during` runs and stop reading after it, so whatever `during` measures
// lies within the time they receive. Should it throw, the destructor of `look` still stops the
// thread.
Delivery SystemReceive(const GroupLine &line, const std::vector<uint16_t> &ports, const std::function<void()> &during)
{
    CDeliveryLook look(line, ports);
    during();
    return look.Stop();
}

// The line of the list `wanted` names: the line itself, or the line whose group it is.
std::optional<GroupLine> ChosenLine(const std::vector<GroupLine> &lines, const std::string &wanted)
{
    // The first match in list order wins. An empty `wanted` therefore takes the first usable line,
    // and a bare group that is listed with several sources takes the first of those lines.
    for (const GroupLine &line : lines) {
        if (line.kind != GroupLineKind::Plain && line.kind != GroupLineKind::Group)
            continue;
        if (wanted.empty() || line.text == wanted || line.group.ToString() == wanted)
            return line;
    }
    if (wanted.empty())
        return std::nullopt;
    // A group inside a range line, or one that is not listed at all: checked on its own.
    const GroupLine single = ParseGroupLine(wanted);
    // Text that is no group gives nothing, and RunDiagnosis turns that into its failed "Group"
    // check.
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
    std::string text = Join(sources);
    // With two sources kept and 30 datagrams from others, the text ends in "and more: 30 datagrams
    // from sources beyond these 2".
    if (moreDatagrams)
        text += " and more: " + std::to_string(moreDatagrams) + " datagrams from sources beyond these "
              + std::to_string(sources.size());
    return text;
}

// stol stops at the first character that is not part of the number, so the newline at the end of a
// /proc value does no harm. Empty, non-numeric or too large text throws and gives `fallback`.
long NumberIn(const std::string &text, long fallback)
{
    try {
        return std::stol(text);
    } catch (...) {
        return fallback;
    }
}

// The values index the label and name tables in CReport::Line, so a new verdict needs an entry in
// both, at the same position.
enum class Verdict { Ok, Warn, Fail, Skip };

using Figures = std::vector<std::pair<std::string, uint64_t>>;

// The checks as they are made: a line each as text, or gathered into one
// JSON document at the end.
class CReport {
public:
    CReport(std::ostream &out, DiagnosisFormat format) : out(out), format(format) {}

    void Heading(const GroupLine &line)
    {
        document["group"] = line.group.ToString();
        document["source"] = line.hasSource ? line.source.ToString() : "";
        // The texts quote the list, a label and the system's names.
        document["label"] = PrintableText(line.label);
        if (format == DiagnosisFormat::Text)
            out << "Checking " << (line.hasSource ? line.source.ToString() + "@" : "") << line.group.ToString()
                << (line.label.empty() ? "" : " (" + PrintableText(line.label) + ")") << "\n";
    }

    // Each check is reported through here, so `failed` is kept in both formats, and a single Fail
    // is enough to make the final status 1. Text goes out at once; JSON waits for Finish. The
    // figures appear only in JSON.
    void Line(Verdict verdict, const std::string &check, const std::string &text, const Figures &figures = {})
    {
        static const char *const labels[] = {"[ok]  ", "[warn]", "[FAIL]", "[skip]"};
        static const char *const names[] = {"ok", "warn", "fail", "skip"};
        failed = failed || verdict == Verdict::Fail;
        if (format == DiagnosisFormat::Text) {
            out << labels[static_cast<int>(verdict)] << ' ' << check << ": " << PrintableText(text) << '\n';
            return;
        }
        Json::Value item(Json::objectValue);
        item["name"] = check;
        item["verdict"] = names[static_cast<int>(verdict)];
        item["text"] = PrintableText(text);
        Json::Value &numbers = item["figures"] = Json::Value(Json::objectValue);
        for (const auto &[name, value] : figures)
            numbers[name] = Json::UInt64(value);
        document["checks"].append(item);
    }

    // Has to be called on every way out of RunDiagnosis, because the JSON document is written
    // nowhere else. It hands `status` back unchanged, so that the caller can return the call
    // itself.
    int Finish(int status)
    {
        if (format == DiagnosisFormat::Json) {
            document["exitStatus"] = status;
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "  ";
            out << Json::writeString(builder, document) << "\n";
        }
        return status;
    }

    bool failed = false;

private:
    std::ostream &out;
    DiagnosisFormat format;
    Json::Value document{Json::objectValue};
};

std::string QuerierText(const QueryInfo &query, const std::string &device)
{
    const std::string name = QueryVersionName(query.family, query.version) + " querier " + query.querier.ToString()
                           + " on " + device;
    // IGMPv3 and MLDv2 queries carry the querier's interval, and a 0 there is shown as the default
    // of 125 s. For older versions intervalSeconds is a spacing measured between queries, and 0
    // means that there was none to measure.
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
    // The order of the tests matters. Without a membership the other counters explain nothing, so
    // that comes first. The firewall is named only by elimination, after each counter that could
    // point elsewhere has shown no rise.
    if (!member)
        return "the kernel holds no membership of the group on " + device + ", so it takes none of them in";
    if (rise.reversePath)
        return "the reverse-path filter dropped " + std::to_string(rise.reversePath)
             + " (IPReversePathFilter): the route back to the source leaves by another interface; set net.ipv4.conf."
             + device + ".rp_filter=2";
    // Linux counts a buffer overflow among the InErrors too, so this test has to come before that
    // one, or an overflow would be told as a bad checksum. The larger count is shown rather than
    // the sum, because the same drop can be in both. The drops of our own socket name the cause
    // even when the counters could not be read.
    if (rise.rcvbufErrors || ownDrops)
        return "receive buffers overflowed " + std::to_string(std::max(rise.rcvbufErrors, ownDrops))
             + " times (" + (family == AF_INET6 ? "Udp6RcvbufErrors" : "UdpRcvbufErrors")
             + "): the reader is too slow or its buffer too small (SO_RCVBUF, net.core.rmem_max)";
    if (rise.inErrors)
        return std::to_string(rise.inErrors) + " datagrams were refused at the socket ("
             + (family == AF_INET6 ? "Udp6InErrors" : "UdpInErrors") + ": bad checksums or no memory)";
    if (!rise.read)
        return "the kernel's counters could not be read";
    return "dropped before any socket, most likely a firewall rule (nftables/iptables) on this host";
}

} // namespace

// Sets neither querierRecord nor nowNs. RunDiagnosis tests both before it calls them, and without
// a record the Querier check rests on the look alone.
DiagnosisEnvironment DiagnosisEnvironment::System()
{
    DiagnosisEnvironment environment;
    environment.readFile = [](const std::string &path) {
        // The thread's own tables: a caller in another namespace sees that namespace's.
        if (path.rfind("/proc/net/", 0) == 0)
            return KernelTableText(path.substr(10));
        return ReadText(path);
    };
    environment.route = LookupRoute;
    environment.interfaces = SystemInterfaces;
    environment.observe = LookAtWire;
    environment.openFileLimit = SystemOpenFileLimit;
    environment.receive = SystemReceive;
    return environment;
}

// The checks run in a fixed order because they hand values on: `device` from the interface and
// route checks, `protocolVersion` from the membership check, `seen` and `recorded` from the look.
// Returns 0 or 1 for use as an exit status.
int RunDiagnosis(const Settings &settings, const std::string &wanted, const DiagnosisEnvironment &env,
                 std::ostream &out, DiagnosisFormat format)
{
    CReport report(out, format);
    const std::vector<GroupLine> lines = ParseGroupList(settings.multicast.groups);
    const std::optional<GroupLine> chosen = ChosenLine(lines, wanted);
    // Without a group there is nothing to put in a heading, so the report holds this one failed
    // check.
    if (!chosen) {
        report.Line(Verdict::Fail, "Group",
                    wanted.empty() ? "the list holds no group to check" : "\"" + wanted + "\" is no group: " + GroupLineForms);
        return report.Finish(1);
    }
    const GroupLine &line = *chosen;
    const bool v6 = line.family == AF_INET6;
    const std::string group = line.group.ToString();
    report.Heading(line);

    // 1. The interface the join uses, by the join's own rule.
    const std::vector<LocalInterface> interfaces = env.interfaces();
    const auto byIndex = [&](unsigned index) {
        return std::find_if(interfaces.begin(), interfaces.end(), [&](const LocalInterface &i) { return i.index == index; });
    };
    std::string device;
    const std::string bind = settings.multicast.bindAddress;
    // When this holds an address, the bind address decides the interface; otherwise the route
    // does. `choosing` also sets how severe a missing route is below.
    const std::optional<in_addr> choosing = InterfaceChoosingAddress(bind);
    if (choosing) {
        const auto holder = std::find_if(interfaces.begin(), interfaces.end(), [&](const LocalInterface &i) {
            return std::find(i.addresses.begin(), i.addresses.end(), GroupAddress::FromV4(*choosing)) != i.addresses.end();
        });
        // `device` stays empty in this case, so the run ends after the route check.
        if (holder == interfaces.end()) {
            report.Line(Verdict::Fail, "Interface", "no interface holds the bind address " + bind);
        } else {
            device = holder->name;
            report.Line(Verdict::Ok, "Interface",
                        device + " holds the bind address " + bind + (v6 ? ", so the IPv6 groups are joined there too" : ""));
        }
    }

    // 2. A route for the group.
    const RouteAnswer route = env.route(line.group);
    if (route.error != 0) {
        // Without a bind address the route is the only thing that names an interface, so its
        // absence fails. With one, the interface is already settled and the missing route is only
        // a warning.
        report.Line(choosing ? Verdict::Warn : Verdict::Fail, "Route",
                    "no route for " + group + " (" + std::strerror(route.error) + ")"
                        + (choosing ? ": the membership is on " + (device.empty() ? "the bind address's interface" : device)
                                          + " by its bind address"
                                    : ": the kernel does not know which interface to join it on; add one, "
                                      "e.g. ip route add " + std::string(v6 ? "ff00::/8" : "224.0.0.0/4") + " dev IFACE"));
    } else {
        if (!choosing) {
            device = route.device;
            const auto entry = byIndex(route.interface);
            // Takes the first address of the group's family, for the text only. An interface
            // without one is still used.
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
        // `device` is empty here when no interface holds the bind address. The Interface check has
        // failed already, so there is nothing to compare the route with and it passes.
        report.Line(device.empty() || route.device == device ? Verdict::Ok : Verdict::Warn, "Route",
                    group + " goes out of " + route.device
                        + (device.empty() || route.device == device
                               ? ""
                               : ", but the membership is on " + device + " by the bind address; replies and "
                                 "other programs' joins without an interface go out of " + route.device));
    }
    if (device.empty()) {
        // These checks are still named, as skipped, so that the report shows they were not made.
        for (const char *check : {"Membership", "Querier", "Traffic", "Delivery", "Local sockets"})
            report.Line(Verdict::Skip, check, "no interface to look at");
        return report.Finish(1);
    }

    // 3. The kernel's membership.
    const std::string tableText = env.readFile(v6 ? "/proc/net/igmp6" : "/proc/net/igmp");
    const std::vector<KernelGroup> table = v6 ? ParseIgmp6Groups(tableText) : ParseIgmpTable(tableText);
    // Versions are taken from the IGMP table alone, so for an IPv6 group the map and
    // protocolVersion stay empty.
    const auto versions = v6 ? std::unordered_map<unsigned, std::string>{} : ParseIgmpVersions(tableText);
    std::vector<std::string> holders;
    std::string protocolVersion;
    for (const KernelGroup &entry : table)
        if (entry.group.ToString() == group) {
            // Every device that holds the group is kept, so that a membership on another interface
            // can be told from none at all. The version is taken only from the device under check.
            holders.push_back(entry.device);
            if (const auto found = versions.find(entry.deviceIndex); entry.device == device && found != versions.end())
                protocolVersion = found->second;
        }
    const bool member = std::find(holders.begin(), holders.end(), device) != holders.end();
    if (member)
        report.Line(Verdict::Ok, "Membership", "the kernel holds " + group + " on " + device);
    else if (!holders.empty())
        report.Line(Verdict::Fail, "Membership", "the kernel holds " + group + " on " + Join(holders) + ", not on " + device);
    else
        report.Line(Verdict::Fail, "Membership",
                    "the kernel holds no membership of " + group + " on any interface: is velmora running and joined?");

    // 4. A querier, and 5. the traffic, from one look at the wire.
    const Observation seen = env.observe(line, device, env.observeSeconds);
    // If several records fit the device and family, the last one is used.
    std::optional<observe::QuerierReport> recorded;
    if (env.querierRecord)
        for (const observe::QuerierReport &entry : env.querierRecord())
            if (entry.interface == device && entry.family == line.family)
                recorded = entry;
    // A record dated after the current clock gives an age of 0 rather than a negative one. Without
    // nowNs the age is 0 as well, and the record then never counts as late.
    const int64_t recordAgeSeconds =
        recorded && env.nowNs ? std::max<int64_t>(0, (env.nowNs() - recorded->lastQueryNs) / 1000000000) : 0;
    const std::string recordNote =
        recorded ? "; the service's last query from " + recorded->querier + " came " + DurationText(recordAgeSeconds) + " ago"
                 : "";
    const std::string window = std::to_string(env.observeSeconds) + " s";
    const std::string protocol = v6 ? "MLD" : "IGMP";
    // Holds a useful text only when seen.error is set; the Querier and Traffic checks both give it
    // as their reason for skipping.
    const std::string permission = seen.error == EPERM || seen.error == EACCES
                                     ? "needs permission: watching the wire needs CAP_NET_RAW"
                                     : std::string("cannot watch ") + device + ": " + std::strerror(seen.error);
    if (seen.error != 0) {
        report.Line(Verdict::Skip, "Querier", permission);
    } else if (seen.query) {
        report.Line(Verdict::Ok, "Querier", QuerierText(*seen.query, device) + recordNote,
                    {{"version", seen.query->version}, {"intervalSeconds", seen.query->intervalSeconds}});
    } else if (recorded) {
        // The service has watched for longer than this look.
        const uint32_t interval = recorded->intervalSeconds ? recorded->intervalSeconds : 125;
        // Two query intervals plus 10 s, the time after which a membership runs out at the
        // protocol's default settings. At 125 s that is 260 s: a query 260 s old still passes, and
        // one 261 s old gives the warning.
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

    // For a source-specific line, whether the kernel's reports can name a source at all.
    if (line.hasSource) {
        // Gathers the same facts as CDeliveryFindings::AfterJoin, so both come to their answer
        // through SourceSpecificProblem. Here a query from the look can stand in for the recorded
        // one.
        SourceSpecificFacts facts;
        facts.family = line.family;
        facts.device = device;
        facts.kernelVersion = protocolVersion;
        const std::string base = v6 ? "/proc/sys/net/ipv6/conf/" : "/proc/sys/net/ipv4/conf/";
        const std::string knob = v6 ? "/force_mld_version" : "/force_igmp_version";
        facts.forceDevice = NumberIn(env.readFile(base + device + knob), 0);
        facts.forceAll = NumberIn(env.readFile(base + "all" + knob), 0);
        // What this look heard goes before the record. The recorded version is text, and its last
        // character is read as the digit.
        if (seen.error == 0 && seen.query) {
            facts.querierVersion = seen.query->version;
            facts.querier = seen.query->querier.ToString();
        } else if (recorded && !recorded->version.empty()) {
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
        if (seen.stream) {
            const observe::StreamReport &stream = *seen.stream;
            // An unrecognised stream is skipped, as its loss counts have nothing to rest on.
            // Losses in a recognised one only warn, so they leave the exit status as it is.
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
    } else if (line.hasSource && seen.otherPackets) {
        // Told apart from a silent group because the datagrams do reach the interface; what does
        // not fit is the source that the line names.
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

    // 6. The reverse path to each source: the filter drops any-source traffic as well.
    std::vector<GroupAddress> backTo;
    // A source-specific line has its source checked even when nothing came from it. For an
    // any-source line there are only the senders that the look saw.
    if (line.hasSource) {
        backTo.push_back(line.source);
    } else {
        for (const std::string &source : seen.sources) {
            // A sender's unicast address of the group's family, as the helper wrote it.
            const auto address = GroupAddress::FromString(source);
            // Multicast and unspecified addresses are passed over, since a route to them says
            // nothing about the way back to a sender. Three senders at most are checked, which
            // keeps the report short.
            if (address && address->family == line.family && !IsMulticastGroup(*address)
                && !(*address == GroupAddress::FromV4(in_addr{})) && !(*address == GroupAddress::FromV6(in6addr_any))
                && backTo.size() < 3)
                backTo.push_back(*address);
        }
    }
    if (v6) {
        report.Line(Verdict::Skip, "Reverse path", "IPv6 has no rp_filter");
    } else if (backTo.empty()) {
        report.Line(Verdict::Skip, "Reverse path", "no source seen to check the way back to");
    } else {
        // A value that cannot be read counts as 0, which is off. With 1 on the device and 2 under
        // "all", the larger applies and the mode is loose.
        const long own = NumberIn(env.readFile("/proc/sys/net/ipv4/conf/" + device + "/rp_filter"), 0);
        const long all = NumberIn(env.readFile("/proc/sys/net/ipv4/conf/all/rp_filter"), 0);
        // The kernel applies the stricter-numbered of the two.
        const long mode = std::max(own, all);
        const std::string modeText = mode == 0 ? "off" : mode == 1 ? "strict (1)" : "loose (2)";
        for (const GroupAddress &address : backTo) {
            const RouteAnswer back = env.route(address);
            const std::string source = address.ToString();
            // With the filter off, a missing route drops nothing and only warns. With it on, the
            // kernel needs some route back to the source. Strict mode also wants that route to
            // leave by the device the packets came in on, so another device fails there but passes
            // in loose mode.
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

    // 7. Delivery, and 8. the local sockets: a second look at the wire while
    // a socket of our own takes the datagrams and the kernel's counters and
    // socket table are read at both ends.
    bool delivered = false;
    // The ports come from the first look, so without traffic there is nowhere to bind a socket. An
    // environment may also leave `receive` unset, and that reason is given first.
    if (seen.error != 0 || seen.ports.empty() || !env.receive) {
        const std::string why = !env.receive ? "no way to receive here" : "no traffic seen, so no port to look for";
        report.Line(Verdict::Skip, "Delivery", why);
        report.Line(Verdict::Skip, "Local sockets", why);
    } else {
        // Called at both ends of the second look, so that only the rise between the two readings
        // is judged. IPv6 has no reverse-path count to read, hence the empty second text.
        const auto counters = [&] {
            return v6 ? ParseUdpCounters(AF_INET6, env.readFile("/proc/net/snmp6"), "")
                      : ParseUdpCounters(AF_INET, env.readFile("/proc/net/snmp"), env.readFile("/proc/net/netstat"));
        };
        const std::string udpTable = v6 ? "/proc/net/udp6" : "/proc/net/udp";
        const auto sockets = [&] {
            std::vector<BoundSocket> found;
            const std::string text = env.readFile(udpTable);
            // Asks for each port in turn and passes the group along, so that the table is narrowed
            // to sockets on the ports that the stream uses.
            for (const uint16_t port : seen.ports)
                for (BoundSocket &s : UdpSocketsOnPort(text, port, line.group))
                    found.push_back(std::move(s));
            return found;
        };
        UdpCounters before, after;
        std::vector<BoundSocket> socketsBefore, socketsAfter;
        Observation wire;
        // The order inside the callback matters: counters and sockets are read first, then the
        // wire is watched, then both are read again. The receiving socket is open throughout, so
        // its own entry can be in both socket lists.
        const Delivery got = env.receive(line, seen.ports, [&] {
            before = counters();
            socketsBefore = sockets();
            wire = env.observe(line, device, env.observeSeconds);
            after = counters();
            socketsAfter = sockets();
        });
        const UdpCounters rise = after.Since(before);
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
        // An error alone is not enough to give up: one port may have been refused while another
        // was bound. In that case `inodes` is not empty and the counts are judged as usual.
        if (got.error != 0 && got.inodes.empty()) {
            report.Line(Verdict::Warn, "Delivery",
                        "cannot receive on the group's port (" + std::string(std::strerror(got.error))
                            + (got.error == EADDRINUSE ? ": a reader holds it without SO_REUSEADDR" : "") + "); "
                            + std::to_string(wire.packets) + " packets on the wire" + during + counterText,
                        figures);
        } else if (wire.packets == 0) {
            // With an empty wire the two counts cannot be compared. Datagrams that arrived all the
            // same count as delivered, with a warning; none at all is a failure.
            report.Line(got.datagrams ? Verdict::Warn : Verdict::Fail, "Delivery",
                        "no packets on the wire in the second look" + during + ", " + std::to_string(got.datagrams)
                            + " delivered" + counterText,
                        figures);
            delivered = got.datagrams > 0;
        } else if (got.datagrams * 10 >= wire.packets * 9) {
            // At least nine tenths have to arrive, because the capture and the socket do not start
            // and stop at the same instant. Of 1000 packets on the wire, 900 delivered pass (9000
            // against 9000) and 899 do not. Multiplying both sides avoids the rounding of a
            // division.
            delivered = true;
            report.Line(Verdict::Ok, "Delivery",
                        std::to_string(got.datagrams) + " datagrams delivered to a socket of this check for the "
                            + std::to_string(wire.packets) + " on the wire" + during + counterText,
                        figures);
        } else {
            report.Line(Verdict::Fail, "Delivery",
                        (got.datagrams ? "only " + std::to_string(got.datagrams) : std::string("none")) + " of the "
                            + std::to_string(wire.packets) + " packets on the wire" + during
                            + " reached a socket: " + DeliveryCause(rise, got.dropped, device, line.family, member) + counterText,
                        figures);
        }

        // Drops during the look, by the sockets of others.
        const auto ours = [&](const BoundSocket &s) {
            // The socket table lists this check's own sockets too. The inode tells them apart,
            // since sockets bound alike show the same address and port.
            return std::find(got.inodes.begin(), got.inodes.end(), s.inode) != got.inodes.end();
        };
        std::vector<std::string> names;
        uint64_t dropsInLook = 0, dropsBefore = 0;
        size_t count = 0;
        for (const BoundSocket &s : socketsAfter) {
            if (ours(s))
                continue;
            ++count;
            // A socket that was not there at the first reading keeps 0 here, so all its drops
            // count as made during the look. One that went from 40 to 55 adds 15 to dropsInLook
            // and 40 to dropsBefore.
            uint64_t earlier = 0;
            for (const BoundSocket &b : socketsBefore)
                if (b.inode == s.inode)
                    earlier = b.drops;
            const uint64_t rose = s.drops > earlier ? s.drops - earlier : 0;
            dropsInLook += rose;
            dropsBefore += earlier;
            names.push_back(s.local + (rose ? " dropped " + std::to_string(rose) + during : "")
                            + (s.drops ? " (" + std::to_string(s.drops) + " since it opened)" : ""));
        }
        // Only drops made during the look fail the check below. Older ones are shown in the text
        // and figures but leave the verdict at Ok.
        const Figures drops = {{"sockets", count}, {"dropsInLook", dropsInLook}, {"dropsBefore", dropsBefore}};
        if (count == 0)
            report.Line(Verdict::Ok, "Local sockets", "none bound to the group's port; nothing local reads the traffic", drops);
        else
            report.Line(dropsInLook ? Verdict::Fail : Verdict::Ok, "Local sockets",
                        std::to_string(count) + " bound to the group's port: " + Join(names)
                            + (dropsInLook ? "; a reader too slow or with too small a buffer (SO_RCVBUF, net.core.rmem_max)"
                                           : ""),
                        drops);
    }

    // 9. The limits: memberships per socket and descriptors per process.
    const long perSocket = v6 ? 0 : NumberIn(env.readFile("/proc/sys/net/ipv4/igmp_max_memberships"), 20);
    const long sources = NumberIn(env.readFile(v6 ? "/proc/sys/net/ipv6/mld_max_msf" : "/proc/sys/net/ipv4/igmp_max_msf"), 10);
    uint64_t groups = 0;
    // Counts the whole list in the chosen line's family, not just the group under check, because
    // the limits apply to everything that is joined together.
    for (const GroupLine &l : lines)
        if ((l.kind == GroupLineKind::Plain || l.kind == GroupLineKind::Group) && l.family == line.family)
            groups += l.count;
    const long files = env.openFileLimit();
    // CUdpClient refuses a socket whose descriptor falls in the reserve below the limit, so the
    // same reserve is taken off here. With 1024 files allowed, 960 remain.
    const long room = files - CUdpClient::ReservedDescriptors;
    // Rounds up: 45 groups at 20 per socket give (45 + 19) / 20 = 3 sockets. With 960 descriptors
    // to use, that leaves 957 to spare.
    const uint64_t socketsNeeded = perSocket > 0 ? (groups + static_cast<uint64_t>(perSocket) - 1) / static_cast<uint64_t>(perSocket) : 1;
    const bool fits = static_cast<long>(socketsNeeded) <= room;
    report.Line(fits ? Verdict::Ok : Verdict::Fail, "Limits",
                std::to_string(groups) + (v6 ? " IPv6" : " IPv4") + " groups"
                    + (perSocket > 0 ? " at " + std::to_string(perSocket) + " per socket (igmp_max_memberships) need "
                                           + std::to_string(socketsNeeded) + (socketsNeeded == 1 ? " socket" : " sockets")
                                     : "")
                    + "; " + std::to_string(files) + " open files allowed, "
                    + (fits ? std::to_string(room - static_cast<long>(socketsNeeded)) + " to spare"
                            : "too few: raise LimitNOFILE or ulimit -n")
                    + "; " + std::to_string(sources) + " sources per group and socket ("
                    + (v6 ? "mld_max_msf" : "igmp_max_msf") + ")",
                {{"groups", groups}, {"socketsNeeded", socketsNeeded}, {"openFiles", static_cast<uint64_t>(files)}});

    // Warnings and skipped checks do not by themselves give 1, but a skipped delivery does,
    // because `delivered` then stays false. Traffic in the first look is required as well as
    // delivery in the second.
    return report.Finish(seen.error == 0 && seen.packets > 0 && delivered && !report.failed ? 0 : 1);
}
