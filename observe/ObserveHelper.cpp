#include "ObserveHelper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "GroupLine.h"
#include "ObserveProtocol.h"
#include "QuerierSockets.h"
#include "SystemCalls.h"
#include "TrafficWatch.h"
#include "WireLooks.h"

void KeepOnlyNetRaw()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    const uint32_t netRaw = 1u << CAP_NET_RAW;
    data[0].effective &= netRaw;
    data[0].permitted &= netRaw;
    data[0].inheritable = 0;
    data[1] = {};
    ::syscall(SYS_capset, &header, data);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

namespace {

constexpr int64_t NsPerSecond = 1000000000;

class CHelper {
public:
    CHelper(int in, int out, int reportMs, const QuerierDefaults &defaults)
        : in(in), out(out), reportNs(int64_t{reportMs} * 1000000), querierWatch(defaults)
    {
    }

    int Run()
    {
        const int packetError = FileDescriptor(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0)).get() < 0 ? errno : 0;
        if (packetError == EPERM || packetError == EACCES
            || (querierSockets.Error4() == EPERM && querierSockets.Error6() == EPERM)) {
            Write({"needs-permission", "observing traffic and queriers needs the capability CAP_NET_RAW"});
            return 2;
        }
        if (!Write({"ready"}))
            return 1;
        int64_t nextReport = WallClockNs() + reportNs;
        for (;;) {
            std::vector<pollfd> fds{{in, POLLIN, 0}};
            for (const int fd : {querierSockets.Descriptor4(), querierSockets.Descriptor6()})
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
            const size_t queriersEnd = fds.size();
            for (const auto &entry : trafficWatch.Interfaces())
                if (entry.capture)
                    fds.push_back({entry.capture->Descriptor(), POLLIN, 0});
            fds.push_back({looks.Descriptor(), POLLIN, 0});
            const int64_t wait = std::max<int64_t>(0, nextReport - WallClockNs());
            if (::poll(fds.data(), fds.size(), static_cast<int>(wait / 1000000) + 1) < 0 && errno != EINTR)
                return 1;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!ReadInput())
                    return 0;
            }
            // The rings are read in memory; the sockets and the looks' pipe
            // only when poll says they hold something.
            trafficWatch.Drain();
            if ((fds.back().revents & POLLIN) && !WriteObservations())
                return 1;
            const int64_t now = WallClockNs();
            const bool queries = std::any_of(fds.begin() + 1, fds.begin() + static_cast<std::ptrdiff_t>(queriersEnd),
                                             [](const pollfd &fd) { return (fd.revents & POLLIN) != 0; });
            if (queries)
                for (const QuerierEvent &event : querierSockets.Drain(querierWatch, now))
                    if (!WriteEvent(event))
                        return 1;
            if (now >= nextReport) {
                if (!Report(now))
                    return 1;
                nextReport = now + reportNs;
            }
        }
    }

private:
    bool Write(const std::vector<std::string> &fields) { return WriteLine(observe::JoinFields(fields)); }

    bool WriteLine(std::string line)
    {
        line += '\n';
        return WriteAll(out, line).error == 0;
    }

    static std::string Family(int family) { return family == AF_INET6 ? "6" : "4"; }

    bool WriteEvent(const QuerierEvent &event)
    {
        const bool missing = event.kind == QuerierEvent::Kind::Missing;
        return Write({missing ? "querier-missing" : "querier-back", event.interface, Family(event.family),
                      observe::SeverityField(missing ? LogSeverity::Warning : LogSeverity::Info),
                      QuerierEventText(event)});
    }

    bool Log(LogSeverity severity, const std::string &text)
    {
        return Write({"log", observe::SeverityField(severity), text});
    }

    // False when the input has ended.
    bool ReadInput()
    {
        char buffer[65536];
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN;
        if (got == 0)
            return false;
        pending.append(buffer, static_cast<size_t>(got));
        for (const std::vector<std::string> &fields : observe::TakeMessages(pending))
            Handle(fields);
        return true;
    }

    void Handle(const std::vector<std::string> &fields)
    {
        if (fields.size() == 2 && fields[0] == "group")
            nextGroups.push_back(fields[1]);
        else if (fields.size() == 2 && fields[0] == "interface")
            nextInterfaces.push_back(fields[1]);
        else if (fields.size() == 1 && fields[0] == "apply")
            Apply();
        else if (fields.size() == 5 && fields[0] == "observe")
            looks.Start(fields[1], fields[2], fields[3], fields[4]);
    }

    // The answers of the looks at the wire that have ended, with the querier
    // this helper knows of when the look itself saw none.
    bool WriteObservations()
    {
        for (CWireLooks::Look &look : looks.Finished()) {
            if (look.observation.error == 0 && !look.observation.query)
                for (const auto &entry : querierWatch.Interfaces())
                    if (entry.seen && entry.name == look.interface && entry.family == look.family)
                        look.observation.query = entry.last;
            if (!WriteLine(observe::FormatObservation(look.id, look.observation)))
                return false;
        }
        return true;
    }

    void Apply()
    {
        const std::vector<GroupLine> lines = ParseGroupList(nextGroups);
        trafficWatch.Update(lines, nextInterfaces);
        // A family's querier matters only where groups of that family are held.
        const auto listed = [&](sa_family_t family) {
            return std::any_of(lines.begin(), lines.end(), [&](const GroupLine &line) {
                return line.family == family
                    && (line.kind == GroupLineKind::Plain || line.kind == GroupLineKind::Group);
            });
        };
        const int64_t now = WallClockNs();
        querierWatch.Watch(AF_INET, listed(AF_INET) ? nextInterfaces : std::vector<std::string>{}, now);
        querierWatch.Watch(AF_INET6, listed(AF_INET6) ? nextInterfaces : std::vector<std::string>{}, now);
        nextGroups.clear();
        nextInterfaces.clear();
        reported.clear();
        const size_t groups = trafficWatch.Interfaces().empty() ? 0 : trafficWatch.Interfaces()[0].counter.Stats().size();
        std::string interfaces;
        for (const auto &entry : trafficWatch.Interfaces()) {
            if (entry.error != 0)
                Log(LogSeverity::Warning, "Cannot watch the traffic on " + entry.name + ": " + std::strerror(entry.error));
            else
                interfaces += (interfaces.empty() ? "" : ", ") + entry.name;
        }
        if (interfaces.empty())
            Log(LogSeverity::Info, "Watching no traffic: no interface holds these groups");
        else
            Log(LogSeverity::Info,
                "Watching the traffic of " + std::to_string(groups) + " groups and the queriers on " + interfaces);
    }

    bool Report(int64_t now)
    {
        for (const auto &entry : trafficWatch.Interfaces()) {
            const auto &groups = entry.counter.Groups().Groups();
            const auto &stats = entry.counter.Stats();
            std::vector<uint64_t> &last = reported[entry.name];
            last.resize(stats.size(), 0);
            for (size_t i = 0; i < stats.size(); ++i) {
                const TrafficStats &s = stats[i];
                // A group with new packets, or one whose rate is still falling to zero.
                const bool recent = s.lastPacketNs != 0
                                 && now - s.lastPacketNs <= (TrafficStats::RateSeconds + 1) * NsPerSecond;
                if (s.packets == last[i] && !recent)
                    continue;
                last[i] = s.packets;
                observe::TrafficReport report;
                report.interface = entry.name;
                report.group = groups[i].group.ToString();
                report.source = groups[i].hasSource ? groups[i].source.ToString() : "";
                report.packets = s.packets;
                report.bytes = s.bytes;
                report.packetRate = s.PacketRate(now);
                report.byteRate = s.ByteRate(now);
                report.lastPacketNs = s.lastPacketNs;
                report.port = s.lastPort;
                for (const AddressKey &source : s.sources)
                    report.sources.push_back(source.ToString());
                report.moreSources = s.moreSources;
                if (!WriteLine(observe::FormatTraffic(report)))
                    return false;
            }
        }
        for (const auto &entry : querierWatch.Interfaces()) {
            if (!entry.seen)
                continue;
            int64_t &last = reportedQueries[entry.name + "/" + Family(entry.family)];
            if (last == entry.lastQueryNs)
                continue;
            last = entry.lastQueryNs;
            observe::QuerierReport report{entry.name,
                                          entry.family,
                                          entry.last.querier.ToString(),
                                          QueryVersionName(entry.family, entry.last.version),
                                          entry.last.intervalSeconds,
                                          entry.lastQueryNs};
            if (!WriteLine(observe::FormatQuerier(report)))
                return false;
        }
        for (const QuerierEvent &event : querierWatch.Check(now))
            if (!WriteEvent(event))
                return false;
        return Write({"tick", std::to_string(now)});
    }

    int in;
    int out;
    int64_t reportNs;
    std::string pending;
    std::vector<std::string> nextGroups;
    std::vector<std::string> nextInterfaces;
    CTrafficWatch trafficWatch;
    CQuerierSockets querierSockets;
    CQuerierWatch querierWatch;
    std::map<std::string, std::vector<uint64_t>> reported;
    std::map<std::string, int64_t> reportedQueries;
    CWireLooks looks;
};

} // namespace

int RunObserveHelper(int in, int out, int reportMs, const QuerierDefaults &querierDefaults)
{
    CHelper helper(in, out, reportMs, querierDefaults);
    return helper.Run();
}
