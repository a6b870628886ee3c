#include "ObserveHelper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "GroupLine.h"
#include "LineReader.h"
#include "ListGroupCount.h"
#include "ObserveProtocol.h"
#include "QuerierSockets.h"
#include "StreamReporter.h"
#include "SystemCalls.h"
#include "TrafficWatch.h"
#include "WireLooks.h"

// Masks the sets the process already has rather than building new ones, so a process without
// CAP_NET_RAW does not ask for it here. When the sets cannot be read, nothing is changed.
void KeepOnlyNetRaw()
{
    // Version 3 spreads the 64-bit capability sets over two 32-bit structs, hence the array of
    // two; pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    // CAP_NET_RAW is number 13, so its bit is 0x2000 in the first struct.
    const uint32_t netRaw = 1u << CAP_NET_RAW;
    data[0].effective &= netRaw;
    data[0].permitted &= netRaw;
    data[0].inheritable = 0;
    // The second struct holds capabilities 32 and up, none of which is kept.
    data[1] = {};
    ::syscall(SYS_capset, &header, data);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

namespace {

constexpr int64_t NsPerMs = 1000000;

// An interface the helper may watch: a name as the kernel takes it.
bool IsInterfaceName(const std::string &name)
{
    return !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".."
        && std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c <= ' '; });
}

class CHelper {
public:
    CHelper(int in, int out, const ObserveHelperTimes &times, const QuerierDefaults &defaults)
        : in(in), out(out), reportNs(int64_t{times.reportMs} * NsPerMs),
          heartbeatNs(int64_t{times.heartbeatMs} * NsPerMs), querierWatch(defaults)
    {
    }

    int Run()
    {
        const int status = Loop();
        return Flush() || status != 0 ? status : 1;
    }

private:
    int Loop()
    {
        const int packetError = FileDescriptor(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0)).get() < 0 ? errno : 0;
        if (packetError == EPERM || packetError == EACCES
            || (querierSockets.Error4() == EPERM && querierSockets.Error6() == EPERM)) {
            Write({"needs-permission", "observing traffic and queriers needs the capability CAP_NET_RAW"});
            return 2;
        }
        // The periods go with the greeting, so that the parent knows when a
        // silent helper is late.
        if (!Write({"ready", std::to_string(reportNs / NsPerMs), std::to_string(heartbeatNs / NsPerMs)}))
            return 1;
        lastTick = WallClockNs();
        for (;;) {
            // One write for all a wake had to say, before it sleeps: a
            // report of 1000 groups is one system call, not 1000.
            if (!Flush())
                return 1;
            std::vector<pollfd> fds{{in, POLLIN, 0}};
            for (const int fd : {querierSockets.Descriptor4(), querierSockets.Descriptor6()})
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
            const size_t queriersEnd = fds.size();
            for (const auto &entry : trafficWatch.Interfaces())
                if (entry.capture)
                    fds.push_back({entry.capture->Descriptor(), POLLIN, 0});
            fds.push_back({looks.Descriptor(), POLLIN, 0});
            // Asleep until something comes or is due: a quiet list costs no wake-ups but the heartbeat's.
            const int64_t wait = std::max<int64_t>(0, NextDue() - WallClockNs());
            if (::poll(fds.data(), fds.size(), static_cast<int>((wait + NsPerMs - 1) / NsPerMs)) < 0 && errno != EINTR)
                return 1;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!ReadInput())
                    return 0;
            }
            // The rings are read in memory; the sockets and the looks' pipe
            // only when poll says they hold something.
            if (trafficWatch.Drain() > 0)
                news = true;
            if ((fds.back().revents & POLLIN) && !WriteObservations())
                return 1;
            const int64_t now = WallClockNs();
            const bool queries = std::any_of(fds.begin() + 1, fds.begin() + static_cast<std::ptrdiff_t>(queriersEnd),
                                             [](const pollfd &fd) { return (fd.revents & POLLIN) != 0; });
            if (queries) {
                news = true;
                for (const QuerierEvent &event : querierSockets.Drain(querierWatch, now))
                    if (!WriteEvent(event))
                        return 1;
            }
            for (const QuerierEvent &event : querierWatch.Check(now))
                if (!WriteEvent(event))
                    return 1;
            if ((news || falling) && now >= lastReport + reportNs) {
                if (!Report(now))
                    return 1;
            } else if (now >= lastTick + heartbeatNs || pinged) {
                if (!Tick(now))
                    return 1;
            }
        }
    }

    // When the loop has something to do without input: the next report
    // while counts are new or rates still fall, the querier's limit, the
    // heartbeat, an answer to a ping.
    int64_t NextDue() const
    {
        if (pinged)
            return 0;
        int64_t due = lastTick + heartbeatNs;
        if (news || falling)
            due = std::min(due, lastReport + reportNs);
        if (const int64_t querier = querierWatch.NextCheckNs(); querier != 0)
            due = std::min(due, querier);
        return due;
    }

    bool Write(const std::vector<std::string> &fields) { return WriteLine(observe::JoinFields(fields)); }

    // Queued until the loop's Flush, or until much is queued.
    bool WriteLine(const std::string &line)
    {
        outgoing += line;
        outgoing += '\n';
        return outgoing.size() < 65536 || Flush();
    }

    bool Flush()
    {
        if (WriteAll(out, outgoing).error != 0)
            return false;
        outgoing.clear();
        return true;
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
        const ssize_t got = RetryInterrupted([&] { return ::read(in, buffer, sizeof buffer); });
        if (got < 0)
            return errno == EAGAIN;
        if (got == 0)
            return false;
        const uint64_t cut = input.CutLines();
        input.Feed(buffer, static_cast<size_t>(got),
                   [&](std::string_view line) { Handle(observe::SplitFields(std::string(line))); });
        if (input.CutLines() > cut && !toldCut) {
            toldCut = true;
            Log(LogSeverity::Warning, "An input line longer than " + std::to_string(input.MaxLineBytes())
                                          + " bytes was cut off and ignored");
        }
        return true;
    }

    void Handle(const std::vector<std::string> &fields)
    {
        if (fields[0] == "group")
            AddGroup(fields);
        else if (fields.size() == 2 && fields[0] == "interface")
            AddInterface(fields[1]);
        else if (fields.size() == 1 && fields[0] == "apply")
            Apply();
        else if (fields[0] == "observe") {
            if (const auto request = observe::ParseObserve(fields))
                looks.Start(*request);
        }
        else if (fields.size() == 1 && fields[0] == "ping")
            pinged = true;
    }

    // Each group is taken into the compact list as it comes: the list is
    // never held whole. The helper numbers the lines it is sent itself, so
    // that what it keeps per line stays as long as what it was sent; the
    // message's line number only names the line in the log.
    void AddGroup(const std::vector<std::string> &fields)
    {
        observe::GroupMessage message = observe::ParseGroup(fields);
        GroupLine &line = message.line;
        const size_t sentNumber = line.lineNumber != 0 ? line.lineNumber : nextLine + 1;
        line.lineNumber = ++nextLine;
        nextStreamOptions.push_back(ParseStreamOptions(line.label));
        const std::string reason = message.refusal.empty() ? nextGroups.Add(line) : message.refusal;
        if (reason.empty()) {
            nextCount.Add(line);
            return;
        }
        if (refusedLines++ == 0)
            firstRefusal = "line " + std::to_string(sentNumber)
                + (line.text.empty() ? "" : " (" + ShownText(line.text) + ")") + ": " + reason;
    }

    void AddInterface(const std::string &name)
    {
        if (!IsInterfaceName(name)) {
            if (refusedInterfaces++ == 0)
                firstRefusedInterface = ShortText(name);
            return;
        }
        if (std::find(nextInterfaces.begin(), nextInterfaces.end(), name) == nextInterfaces.end())
            nextInterfaces.push_back(name);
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
            if (look.observation.stream
                && !WriteLine(observe::JoinFields({"observation-stream", std::to_string(look.id)}) + "\t"
                              + observe::FormatStream(*look.observation.stream)))
                return false;
            if (!WriteLine(observe::FormatObservation(look.id, look.observation)))
                return false;
        }
        return true;
    }

    void Apply()
    {
        // Every list follows a join: the time to each group's first packet starts here.
        const int64_t joined = WallClockNs();
        nextGroups.Finish();
        const auto groups = std::make_shared<const CWatchedGroups>(std::move(nextGroups));
        // Refused input is said once, with the reason, and never watched.
        if (refusedLines > 0)
            Log(LogSeverity::Warning, "Not watching " + std::to_string(refusedLines) + " line"
                                          + (refusedLines == 1 ? "" : "s") + " of the list: "
                                          + firstRefusal + (refusedLines > 1 ? ", and others" : ""));
        if (refusedInterfaces > 0)
            Log(LogSeverity::Warning, "Not watching " + std::to_string(refusedInterfaces)
                                          + " interface names that are no interface's: " + firstRefusedInterface);
        trafficWatch.SetStreamOptions(std::make_shared<const LineStreamOptions>(std::move(nextStreamOptions)));
        nextStreamOptions.clear();
        trafficWatch.Update(groups, nextInterfaces);
        trafficWatch.Joined(joined);
        streamReporter.ReportAllAgain();
        // A family's querier matters only where groups of that family are held.
        const int64_t now = WallClockNs();
        querierWatch.Watch(AF_INET, groups->Holds(uint8_t{AF_INET}) ? nextInterfaces : std::vector<std::string>{}, now);
        querierWatch.Watch(AF_INET6, groups->Holds(uint8_t{AF_INET6}) ? nextInterfaces : std::vector<std::string>{},
                           now);
        std::string interfaces;
        for (const auto &entry : trafficWatch.Interfaces()) {
            if (entry.error != 0)
                Log(LogSeverity::Warning, "Cannot watch the traffic on " + entry.name + ": " + std::strerror(entry.error));
            else
                interfaces += (interfaces.empty() ? "" : ", ") + entry.name;
            if (entry.capture && entry.capture->RingBlocks() < CPacketCapture::DefaultRingBlocks)
                Log(LogSeverity::Warning, "The packet ring on " + entry.name + " holds "
                                              + std::to_string(entry.capture->RingBlocks()) + " of "
                                              + std::to_string(CPacketCapture::DefaultRingBlocks)
                                              + " blocks: the system was short of memory");
        }
        for (const auto &entry : trafficWatch.Interfaces())
            if (entry.capture)
                Write({"dropped", entry.name, std::to_string(entry.dropped)});
        if (interfaces.empty())
            Log(LogSeverity::Info, "Watching no traffic: no interface holds these groups");
        else
            Log(LogSeverity::Info, "Watching the traffic of " + std::to_string(nextCount.Count().groups)
                                       + " groups and the queriers on " + interfaces);
        nextGroups = CWatchedGroups();
        nextCount = CListGroupCount();
        nextInterfaces.clear();
        nextLine = 0;
        refusedLines = refusedInterfaces = 0;
        // What the kept counts hold is reported anew.
        news = true;
    }

    bool Report(int64_t now)
    {
        // The streams go first: a reader that sees a group's traffic line
        // has already had the stream line of the same report.
        CStreamReporter::Output streams;
        for (const auto &entry : trafficWatch.Interfaces())
            streamReporter.Report(entry.name, entry.counter, entry.dropped, now, streams);
        streamReporter.EndReport();
        for (const std::string &line : streams.messages)
            if (!WriteLine(line))
                return false;
        for (const CStreamReporter::LogLine &line : streams.log)
            if (!Log(line.severity, line.text))
                return false;
        bool ok = true;
        falling = false;
        for (auto &entry : trafficWatch.Interfaces()) {
            const CWatchedGroups &groups = entry.counter.Groups();
            const bool stillFalling = entry.counter.ForEachChanged(now, [&](const CTrafficCounter::Counted &counted) {
                const WatchedGroup watched = groups.At(counted.entry);
                const TrafficStats &s = counted.stats;
                observe::TrafficReport report;
                report.interface = entry.name;
                report.group = watched.group.ToString();
                report.source = watched.hasSource ? watched.source.ToString() : "";
                report.packets = s.packets;
                report.bytes = s.bytes;
                report.packetRate = s.PacketRate(now);
                report.byteRate = s.ByteRate(now);
                report.lastPacketNs = s.lastPacketNs;
                report.port = s.lastPort;
                for (const AddressKey &source : s.sources)
                    report.sources.push_back(source.ToString());
                report.moreSources = s.moreSources;
                ok = ok && WriteLine(observe::FormatTraffic(report));
            });
            falling = falling || stillFalling;
        }
        if (!ok)
            return false;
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
        news = false;
        lastReport = now;
        return Tick(now);
    }

    // The end of a report, and the heartbeat: the parent takes a helper it
    // has not heard from for a while as not answering. It carries the time
    // up to which every datagram has been counted: a block of the ring is
    // handed over within its timeout, and while the ring dropped datagrams
    // nothing is complete, so the time stays where it was.
    bool Tick(int64_t now)
    {
        bool complete = true;
        for (const CTrafficWatch::Interface *entry : trafficWatch.ReadDrops()) {
            complete = false;
            if (!Write({"dropped", entry->name, std::to_string(entry->dropped)}))
                return false;
            Log(LogSeverity::Warning, "The packet ring on " + entry->name + " overflowed: "
                                          + std::to_string(entry->dropped)
                                          + " datagrams dropped so far, which the counts there lack");
        }
        if (complete)
            countedUntil = std::max(countedUntil, now - 2 * int64_t{CPacketCapture::BlockTimeoutMs} * NsPerMs);
        pinged = false;
        lastTick = now;
        return Write({"tick", std::to_string(countedUntil)});
    }

    int in;
    int out;
    std::string outgoing;
    int64_t reportNs;
    int64_t heartbeatNs;
    CLineReader input{ObserveHelperMaxLineBytes};
    bool toldCut = false;
    // The list being handed over, up to its apply.
    CWatchedGroups nextGroups;
    // The list's groups the watch took, as every message counts them.
    CListGroupCount nextCount;
    std::vector<std::string> nextInterfaces;
    size_t nextLine = 0;
    size_t refusedLines = 0, refusedInterfaces = 0;
    std::string firstRefusal, firstRefusedInterface;
    CTrafficWatch trafficWatch;
    CQuerierSockets querierSockets;
    CQuerierWatch querierWatch;
    std::map<std::string, int64_t> reportedQueries;
    CWireLooks looks;
    int64_t lastReport = 0;
    int64_t lastTick = 0;
    int64_t countedUntil = 0;
    bool news = false;    // datagrams or queries since the last report
    bool falling = false; // a rate that the last report gave is not yet zero
    bool pinged = false;
    CStreamReporter streamReporter;
    LineStreamOptions nextStreamOptions; // of the lines since the last apply, by line
};

} // namespace

int RunObserveHelper(int in, int out, const ObserveHelperTimes &times, const QuerierDefaults &querierDefaults)
{
    CHelper helper(in, out, times, querierDefaults);
    return helper.Run();
}
