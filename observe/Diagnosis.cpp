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

#include "KernelGroups.h"
#include "QuerierSockets.h"
#include "QuerierWatch.h"
#include "Settings.h"
#include "UdpClient.h"
#include "StreamKind.h"
#include "StreamTable.h"
#include "TrafficWatch.h"

namespace {

enum class Verdict { Ok, Warn, Fail, Skip };

class CReport {
public:
    explicit CReport(std::ostream &out) : out(out) {}
    void Line(Verdict verdict, const std::string &check, const std::string &text)
    {
        static const char *const names[] = {"[ok]  ", "[warn]", "[FAIL]", "[skip]"};
        out << names[static_cast<int>(verdict)] << ' ' << check << ": " << text << '\n';
        failed = failed || verdict == Verdict::Fail;
    }
    bool failed = false;

private:
    std::ostream &out;
};

std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
            found = result.end() - 1;
        }
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
            found->addresses.push_back(GroupAddress::FromV4(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr));
        else if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6)
            found->addresses.push_back(GroupAddress::FromV6(reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr));
    }
    ::freeifaddrs(list);
    return result;
}

} // namespace

Observation LookAtWire(const GroupLine &line, const std::string &interface, int seconds)
{
    Observation result;
    CTrafficWatch traffic;
    traffic.Update({line}, {interface});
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
        std::vector<pollfd> fds{{traffic.Interfaces()[0].capture->Descriptor(), POLLIN, 0}};
        for (const int fd : {queriers.Descriptor4(), queriers.Descriptor6()})
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), static_cast<int>((end - now) / 1000000) + 1);
        traffic.Drain();
        queriers.Drain(watch, WallClockNs());
    }
    // Blocks still open in the ring are handed over after a short timeout.
    ::poll(nullptr, 0, 50);
    traffic.Drain();
    for (const TrafficStats &stats : traffic.Interfaces()[0].counter.Stats()) {
        result.packets += stats.packets;
        if (stats.packets && std::find(result.ports.begin(), result.ports.end(), stats.lastPort) == result.ports.end())
            result.ports.push_back(stats.lastPort);
        for (const AddressKey &source : stats.sources)
            if (std::find(result.sources.begin(), result.sources.end(), source.ToString()) == result.sources.end())
                result.sources.push_back(source.ToString());
    }
    for (const auto &entry : watch.Interfaces())
        if (entry.seen)
            result.query = entry.last;
    const CStreamTable &streams = traffic.Interfaces()[0].counter.Streams();
    for (size_t i = 0; i < streams.Size() && !result.stream; ++i) {
        if (const GroupStreams *group = streams.Streams(i)) {
            result.stream = observe::SummariseStreams(*group);
            const WatchedGroup &watched = traffic.Interfaces()[0].counter.Groups().Groups()[i];
            result.stream->interface = interface;
            result.stream->group = watched.group.ToString();
            result.stream->source = watched.hasSource ? watched.source.ToString() : "";
        }
    }
    return result;
}

namespace {

long SystemOpenFileLimit()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<long>(limit.rlim_cur) : 1024;
}

// The line of the list `wanted` names: the line itself, or the line whose group it is.
std::optional<GroupLine> ChosenLine(const std::vector<GroupLine> &lines, const std::string &wanted)
{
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

// Sockets of /proc/net/udp(6) bound to `port` on the wildcard address or `group`, with their drop counters.
struct BoundSocket {
    std::string local;
    uint64_t drops = 0;
};

std::vector<BoundSocket> SocketsOnPort(const std::string &table, uint16_t port, const GroupAddress &group)
{
    std::vector<BoundSocket> result;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs, pointer;
        uint64_t drops = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode
                     >> refs >> pointer >> drops))
            continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        const std::string hex = local.substr(0, colon);
        // The kernel prints the address as native-endian 32-bit words.
        uint8_t bytes[16] = {};
        const size_t words = hex.size() / 8;
        for (size_t w = 0; w < words && w < 4; ++w) {
            const uint32_t value = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
            std::memcpy(bytes + w * 4, &value, 4);
        }
        const bool any = std::all_of(bytes, bytes + words * 4, [](uint8_t b) { return b == 0; });
        const bool onGroup = group.family == AF_INET ? words == 1 && std::memcmp(bytes, &group.v4, 4) == 0
                                                     : words == 4 && std::memcmp(bytes, &group.v6, 16) == 0;
        if (!any && !onGroup)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(words == 4 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
        result.push_back({std::string(words == 4 ? "[" : "") + text + (words == 4 ? "]" : "") + ":"
                              + std::to_string(port),
                          drops});
    }
    return result;
}

long NumberIn(const std::string &text, long fallback)
{
    try {
        return std::stol(text);
    } catch (...) {
        return fallback;
    }
}

} // namespace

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
    return environment;
}

int RunDiagnosis(const Settings &settings, const std::string &wanted, const DiagnosisEnvironment &env,
                 std::ostream &out)
{
    CReport report(out);
    const std::vector<GroupLine> lines = ParseGroupList(settings.multicast.groups);
    const std::optional<GroupLine> chosen = ChosenLine(lines, wanted);
    if (!chosen) {
        report.Line(Verdict::Fail, "Group",
                    wanted.empty() ? "the list holds no group to check" : "\"" + wanted + "\" is no group: " + GroupLineForms);
        return 1;
    }
    const GroupLine &line = *chosen;
    const bool v6 = line.family == AF_INET6;
    const std::string group = line.group.ToString();
    out << "Checking " << (line.hasSource ? line.source.ToString() + "@" : "") << group
        << (line.label.empty() ? "" : " (" + line.label + ")") << "\n";

    // 1. The interface and its address.
    const std::vector<LocalInterface> interfaces = env.interfaces();
    const auto byIndex = [&](unsigned index) {
        return std::find_if(interfaces.begin(), interfaces.end(), [&](const LocalInterface &i) { return i.index == index; });
    };
    std::string device;
    const std::string bind = settings.multicast.bindAddress;
    const bool anyInterface = v6 || bind.empty() || bind == "0.0.0.0";
    if (!anyInterface) {
        in_addr address{};
        const auto holder = std::find_if(interfaces.begin(), interfaces.end(), [&](const LocalInterface &i) {
            return ::inet_pton(AF_INET, bind.c_str(), &address) == 1
                && std::find(i.addresses.begin(), i.addresses.end(), GroupAddress::FromV4(address)) != i.addresses.end();
        });
        if (holder == interfaces.end()) {
            report.Line(Verdict::Fail, "Interface", "no interface holds the bind address " + bind);
        } else {
            device = holder->name;
            report.Line(Verdict::Ok, "Interface", device + " holds the bind address " + bind);
        }
    }

    // 2. A route for the group.
    const RouteAnswer route = env.route(line.group);
    if (route.error != 0) {
        report.Line(anyInterface ? Verdict::Fail : Verdict::Warn, "Route",
                    "no route for " + group + " (" + std::strerror(route.error) + ")"
                        + (anyInterface ? ": the kernel does not know which interface to join it on; add one, "
                                          "e.g. ip route add " + std::string(v6 ? "ff00::/8" : "224.0.0.0/4") + " dev IFACE"
                                        : ": the membership is on " + device + " by its bind address"));
    } else {
        if (anyInterface) {
            device = route.device;
            const auto entry = byIndex(route.interface);
            std::string address;
            if (entry != interfaces.end())
                for (const GroupAddress &a : entry->addresses)
                    if (a.family == line.family && address.empty())
                        address = a.ToString();
            report.Line(Verdict::Ok, "Interface",
                        device + (address.empty() ? " (no " + std::string(v6 ? "IPv6" : "IPv4") + " address)"
                                                  : " with " + address)
                            + ", chosen by the route (bind address " + (v6 ? "not used for IPv6" : bind) + ")");
        }
        report.Line(device.empty() || route.device == device ? Verdict::Ok : Verdict::Warn, "Route",
                    group + " goes out of " + route.device
                        + (device.empty() || route.device == device ? "" : ", but the membership is on " + device));
    }
    if (device.empty()) {
        for (const char *check : {"Membership", "Querier", "Traffic", "Local sockets"})
            report.Line(Verdict::Skip, check, "no interface to look at");
        return 1;
    }

    // 3. The kernel's membership.
    const std::string tableText = env.readFile(v6 ? "/proc/net/igmp6" : "/proc/net/igmp");
    const std::vector<KernelGroup> table = v6 ? ParseIgmp6Groups(tableText) : ParseIgmpTable(tableText);
    const auto versions = v6 ? std::unordered_map<unsigned, std::string>{} : ParseIgmpVersions(tableText);
    std::vector<std::string> holders;
    std::string protocolVersion;
    for (const KernelGroup &entry : table)
        if (entry.group.ToString() == group) {
            holders.push_back(entry.device);
            if (const auto found = versions.find(entry.deviceIndex); entry.device == device && found != versions.end())
                protocolVersion = found->second;
        }
    if (std::find(holders.begin(), holders.end(), device) != holders.end())
        report.Line(Verdict::Ok, "Membership", "the kernel holds " + group + " on " + device);
    else if (!holders.empty())
        report.Line(Verdict::Fail, "Membership", "the kernel holds " + group + " on " + Join(holders) + ", not on " + device);
    else
        report.Line(Verdict::Fail, "Membership",
                    "the kernel holds no membership of " + group + " on any interface: is velmora running and joined?");

    // 4 and 5. A querier and the traffic, from one look at the wire.
    const Observation seen = env.observe(line, device, env.observeSeconds);
    const std::string window = std::to_string(env.observeSeconds) + " s";
    const std::string protocol = v6 ? "MLD" : "IGMP";
    if (seen.error != 0) {
        const std::string why = seen.error == EPERM || seen.error == EACCES
                                  ? "needs permission: watching the wire needs CAP_NET_RAW"
                                  : std::string("cannot watch ") + device + ": " + std::strerror(seen.error);
        report.Line(Verdict::Skip, "Querier", why);
        report.Line(Verdict::Skip, "Traffic", why);
    } else {
        if (seen.query)
            report.Line(Verdict::Ok, "Querier",
                        QueryVersionName(seen.query->family, seen.query->version) + " querier "
                            + seen.query->querier.ToString() + " on " + device + ", query interval "
                            + std::to_string(seen.query->intervalSeconds ? seen.query->intervalSeconds : 125) + " s");
        else
            report.Line(Verdict::Warn, "Querier",
                        "no " + protocol + " query seen on " + device + " in " + window
                            + " (queriers ask every 125 s by default, so a short look proves little)"
                            + (protocolVersion.empty() ? "" : "; the kernel speaks " + protocol + " " + protocolVersion));
        if (seen.packets) {
            std::vector<std::string> ports;
            for (const uint16_t port : seen.ports)
                ports.push_back(std::to_string(port));
            report.Line(Verdict::Ok, "Traffic",
                        std::to_string(seen.packets) + " packets for " + group + " on " + device + " in " + window
                            + ", to port " + Join(ports) + ", from " + Join(seen.sources));
            if (seen.stream) {
                const observe::StreamReport &s = *seen.stream;
                const bool known = s.kind != StreamKindName(StreamKind::None);
                report.Line(!known ? Verdict::Skip : s.lost || s.continuityErrors || s.syncErrors ? Verdict::Warn : Verdict::Ok,
                            "Stream", observe::StreamSummaryText(s) + (known ? " in " + window : ""));
            }
        } else {
            report.Line(Verdict::Fail, "Traffic",
                        "no packets for " + group + (line.hasSource ? " from " + line.source.ToString() : "") + " on "
                            + device + " in " + window);
        }
    }

    // 6. For a source-specific line, the reverse path to the source.
    if (line.hasSource) {
        if (v6) {
            report.Line(Verdict::Skip, "Reverse path", "IPv6 has no rp_filter");
        } else {
            const long own = NumberIn(env.readFile("/proc/sys/net/ipv4/conf/" + device + "/rp_filter"), 0);
            const long all = NumberIn(env.readFile("/proc/sys/net/ipv4/conf/all/rp_filter"), 0);
            const long mode = std::max(own, all);
            const std::string modeText = mode == 0 ? "off" : mode == 1 ? "strict (1)" : "loose (2)";
            const RouteAnswer back = env.route(line.source);
            const std::string source = line.source.ToString();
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

    // 7. Local sockets on the group's port.
    if (seen.error != 0 || seen.ports.empty()) {
        report.Line(Verdict::Skip, "Local sockets", "no traffic seen, so no port to look for");
    } else {
        const std::string udp = env.readFile(v6 ? "/proc/net/udp6" : "/proc/net/udp");
        std::vector<BoundSocket> sockets;
        for (const uint16_t port : seen.ports)
            for (BoundSocket &s : SocketsOnPort(udp, port, line.group))
                sockets.push_back(std::move(s));
        uint64_t drops = 0;
        std::vector<std::string> names;
        for (const BoundSocket &s : sockets) {
            drops += s.drops;
            names.push_back(s.local + (s.drops ? " dropped " + std::to_string(s.drops) : ""));
        }
        if (sockets.empty())
            report.Line(Verdict::Ok, "Local sockets", "none bound to the group's port; nothing local reads the traffic");
        else
            report.Line(drops ? Verdict::Warn : Verdict::Ok, "Local sockets",
                        std::to_string(sockets.size()) + " bound to the group's port: " + Join(names)
                            + (drops ? "; a reader too slow or with too small a buffer (SO_RCVBUF, net.core.rmem_max)"
                                     : ""));
    }

    // 8. The limits: memberships per socket and descriptors per process.
    const long perSocket = v6 ? 0 : NumberIn(env.readFile("/proc/sys/net/ipv4/igmp_max_memberships"), 20);
    const long sources = NumberIn(env.readFile(v6 ? "/proc/sys/net/ipv6/mld_max_msf" : "/proc/sys/net/ipv4/igmp_max_msf"), 10);
    uint64_t groups = 0;
    for (const GroupLine &l : lines)
        if ((l.kind == GroupLineKind::Plain || l.kind == GroupLineKind::Group) && l.family == line.family)
            groups += l.count;
    const long files = env.openFileLimit();
    const long room = files - CUdpClient::ReservedDescriptors;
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
                    + (v6 ? "mld_max_msf" : "igmp_max_msf") + ")");

    return seen.error == 0 && seen.packets > 0 && !report.failed ? 0 : 1;
}
