// The cost of reading the streams' health. First in memory: the program's
// counter with the stream analysers against the same counter without them,
// per datagram. Then on the wire: 1000 groups of RTP, with seven MPEG-TS
// packets a datagram (1316 bytes of payload) or RTP alone, at about 95,000
// datagrams per second on a veth between namespaces made here, read at the
// same time by the program's ring (filter, headers, analysers), by the same
// ring and counter without the analysers, and by a bare TPACKET_V3 ring with
// the same filter, blocks and block timeout that only counts the packets.
// Prints the CPU time per second of wall clock of each thread and the
// ratios, and checks the analysers' counts against what was sent. Needs root
// for the wire.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BareRing.h"
#include "BenchUtil.h"
#include "GroupLine.h"
#include "PacketFilter.h"
#include "StreamPackets.h"
#include "StreamTable.h"
#include "TestNetwork.h"
#include "TrafficWatch.h"
#include "WatchLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Groups = 1000;
constexpr int Rate = 95000;
constexpr int Seconds = 4;

// Every other address, so that no two groups make a range: the longest filter for the count.
std::string Group(int i) { return "239.51." + std::to_string(i / 125) + "." + std::to_string(2 * (i % 125) + 1); }

// RTP alone is a video stream of a dynamic payload type, as most are: its
// lines say what it is and its clock, since nothing in it says either.
std::vector<std::string> Lines(bool ts)
{
    std::vector<std::string> lines;
    for (int i = 0; i < Groups; ++i)
        lines.push_back(Group(i) + (ts ? "" : " video kind=rtp rate=90000"));
    return lines;
}

// One group's datagram: an RTP header (MP2T) and seven TS packets, or an
// RTP header of a dynamic type and 1316 bytes of other data.
std::vector<uint8_t> Datagram(bool ts)
{
    std::vector<uint8_t> d;
    streampackets::AppendRtp(d, {uint8_t(ts ? 33 : 96), 0, 0, 0x1234, 0});
    if (ts)
        for (int p = 0; p < 7; ++p)
            streampackets::AppendTs(d, {0x100, uint8_t(p)});
    else
        d.resize(d.size() + 1316, 0x5a);
    return d;
}

// Moves a group's datagram on to its next sequence number, timestamp and TS counters.
void Advance(std::vector<uint8_t> &d, bool ts)
{
    const uint16_t sequence = uint16_t((d[2] << 8 | d[3]) + 1);
    d[2] = uint8_t(sequence >> 8);
    d[3] = uint8_t(sequence);
    const uint32_t timestamp = (uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7]) + 900;
    for (int i = 0; i < 4; ++i)
        d[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
    if (ts)
        for (size_t at = 12 + 3; at < d.size(); at += 188)
            d[at] = uint8_t((d[at] & 0xf0) | ((d[at] + 7) & 0x0f));
}

// Nanoseconds per datagram of the counter with and without the analysers.
void InMemory(bool ts)
{
    const std::vector<GroupLine> lines = ParseGroupList(Lines(ts));
    const CWatchedGroups groups(lines);
    std::vector<std::vector<uint8_t>> data(Groups, Datagram(ts));
    std::vector<UdpHeaders> headers(Groups);
    for (int i = 0; i < Groups; ++i) {
        headers[size_t(i)].group = groups.At(size_t(i)).group;
        headers[size_t(i)].source = groups.At(0).group; // any address will do
        headers[size_t(i)].port = 5000;
        headers[size_t(i)].payloadBytes = uint32_t(data[size_t(i)].size());
    }
    constexpr int Rounds = 200;
    const auto run = [&](CTrafficCounter &counter) {
        double ns = 0;
        for (int round = 0; round < Rounds; ++round) {
            const auto start = Clock::now();
            for (int i = 0; i < Groups; ++i)
                counter.OnDatagram(uint32_t(i), headers[size_t(i)], data[size_t(i)].data(), PacketFilter::PayloadBytes,
                                   int64_t(round) * 1000000 + i);
            ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            // Between rounds the data moves on, outside the clock.
            for (auto &d : data)
                Advance(d, ts);
        }
        return ns / (double(Rounds) * Groups);
    };
    CTrafficCounter plain(groups);
    const double plainNs = run(plain);
    data.assign(Groups, Datagram(ts));
    CTrafficCounter analysed(groups);
    analysed.WatchStreams(std::make_shared<const LineStreamOptions>(StreamOptionsOf(lines)));
    const double analysedNs = run(analysed);
    uint64_t lost = 0, errors = 0;
    size_t wrongKind = 0;
    analysed.Streams().ForEach([&](uint32_t, const GroupStreams &g) {
        for (const SourceStream &s : g.streams) {
            lost += s.health.Rtp().Lost();
            errors += s.health.Ts().ContinuityErrors() + s.health.Ts().SyncErrors();
            wrongKind += s.health.Kind() != (ts ? StreamKind::RtpTs : StreamKind::Rtp);
        }
    });
    if (wrongKind != 0)
        std::printf("  in memory: %zu streams NOT read as %s\n", wrongKind, ts ? "rtp+ts" : "rtp");
    std::printf("  in memory, %s: %.0f ns a datagram with the analysers, %.0f ns without; ratio %.2f (%llu lost, "
                "%llu continuity errors, expected 0)\n",
                ts ? "RTP with 7 TS packets" : "RTP only", analysedNs, plainNs, analysedNs / plainNs,
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(errors));
}

// The program's reader, the one without the analysers and the bare ring,
// each on a CPU apart from the sender's.
void PinReader(unsigned reader) { PinToCpu(ReaderCpu(reader, 3)); }

// Sends `rate` datagrams per second round the groups, in batches every millisecond.
void Send(const TestNetwork &net, bool ts, std::atomic<bool> &running, uint64_t &sent)
{
    PinToCpu(0);
    ScopedNetns in(net.peer);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const unsigned char ttl = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    const int buffer = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    std::vector<sockaddr_in> to(Groups);
    for (int i = 0; i < Groups; ++i) {
        to[size_t(i)].sin_family = AF_INET;
        to[size_t(i)].sin_port = htons(5000);
        ::inet_pton(AF_INET, Group(i).c_str(), &to[size_t(i)].sin_addr);
    }
    std::vector<std::vector<uint8_t>> data(Groups, Datagram(ts));
    const int perBatch = Rate / 1000;
    std::vector<mmsghdr> batch(static_cast<size_t>(perBatch));
    std::vector<iovec> io(static_cast<size_t>(perBatch));
    size_t next = 0;
    auto due = Clock::now();
    while (running) {
        std::vector<size_t> used;
        for (int i = 0; i < perBatch; ++i) {
            io[size_t(i)] = iovec{data[next].data(), data[next].size()};
            msghdr &m = batch[size_t(i)].msg_hdr;
            m = msghdr{};
            m.msg_name = &to[next];
            m.msg_namelen = sizeof to[next];
            m.msg_iov = &io[size_t(i)];
            m.msg_iovlen = 1;
            used.push_back(next);
            next = (next + 1) % to.size();
        }
        int done = 0;
        while (done < perBatch) {
            const int got = ::sendmmsg(fd, batch.data() + done, unsigned(perBatch - done), 0);
            if (got <= 0)
                break;
            done += got;
        }
        sent += uint64_t(done);
        // Only what left moves on; the rest goes again next time, as a sender that was held up.
        for (int i = 0; i < done; ++i)
            Advance(data[used[size_t(i)]], ts);
        due += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(due);
    }
    ::close(fd);
}

struct Figures {
    double cpu = 0;
    uint64_t packets = 0;
    uint64_t lost = 0, continuityErrors = 0, dropped = 0;
    size_t streams = 0;
    size_t wrongKind = 0; // streams not read as the kind sent
};

// The program's reading: CTrafficWatch's ring, counter and analysers.
void ReadWithWatch(const TestNetwork &net, bool ts, std::atomic<bool> &ready, std::atomic<bool> &running, Figures &figures)
{
    PinReader(0);
    ScopedNetns in(net.joiner);
    CTrafficWatch watch;
    watch.Update(ParseGroupList(Lines(ts)), {TestNetwork::JoinerDevice});
    if (watch.Interfaces()[0].error) {
        std::fprintf(stderr, "cannot open the packet socket: %s\n", std::strerror(watch.Interfaces()[0].error));
        ready = true;
        return;
    }
    ready = true;
    figures.cpu = DrainWhile(watch, running);
    const CTrafficCounter &counter = watch.Interfaces()[0].counter;
    for (const CTrafficCounter::Counted &counted : counter.Active())
        figures.packets += counted.stats.packets;
    counter.Streams().ForEach([&](uint32_t, const GroupStreams &g) {
        for (const SourceStream &s : g.streams) {
            ++figures.streams;
            figures.lost += s.health.Rtp().Lost();
            figures.continuityErrors += s.health.Ts().ContinuityErrors() + s.health.Ts().SyncErrors();
            figures.wrongKind += s.health.Kind() != (ts ? StreamKind::RtpTs : StreamKind::Rtp);
        }
    });
    figures.dropped = watch.Interfaces()[0].capture->Dropped();
}

// The program's ring and counter as they were before the analysers: what
// the analysers add on top of the existing count.
void ReadWithoutAnalysers(const TestNetwork &net, bool ts, std::atomic<bool> &ready, std::atomic<bool> &running,
                          Figures &figures)
{
    PinReader(1);
    ScopedNetns in(net.joiner);
    const CWatchedGroups groups(ParseGroupList(Lines(ts)));
    CTrafficCounter counter(groups);
    int error = 0;
    CPacketCapture capture(::if_nametoindex(TestNetwork::JoinerDevice), BuildPacketFilter(groups), error);
    ready = true;
    if (error != 0)
        return;
    const double start = ThreadCpuSeconds();
    while (running) {
        pollfd fd{capture.Descriptor(), POLLIN, 0};
        ::poll(&fd, 1, 100);
        capture.Drain(counter);
    }
    figures.cpu = ThreadCpuSeconds() - start;
    for (const CTrafficCounter::Counted &counted : counter.Active())
        figures.packets += counted.stats.packets;
    figures.dropped = capture.Dropped();
}

// The floor: a TPACKET_V3 ring with the same filter that only counts the
// packets of each block, with the program's blocks, block size and timeout,
// as a ring's wake-ups are most of its cost (a ring of larger blocks wakes
// less often and is no floor for this one).
void ReadBare(const TestNetwork &net, bool ts, std::atomic<bool> &ready, std::atomic<bool> &running, Figures &figures)
{
    PinReader(2);
    ScopedNetns in(net.joiner);
    BareRing ring;
    const int error = ring.Open(::if_nametoindex(TestNetwork::JoinerDevice),
                                BuildPacketFilter(CWatchedGroups(ParseGroupList(Lines(ts)))).program);
    ready = true;
    if (error != 0) {
        std::fprintf(stderr, "cannot open the bare ring: %s\n", std::strerror(error));
        return;
    }
    const double start = ThreadCpuSeconds();
    while (running) {
        pollfd p{ring.Descriptor(), POLLIN, 0};
        ::poll(&p, 1, 100);
        figures.packets += ring.DrainCount();
    }
    figures.cpu = ThreadCpuSeconds() - start;
    figures.dropped = ring.Dropped();
}

// One round: the three readers over the same datagrams. Prints the round's
// figures; the ratio program / bare, or 0 when a reader failed.
struct Round {
    double ratio = 0;
    double programCore = 0; // share of one core
    bool exact = false;
};

Round WireRound(const TestNetwork &net, bool ts, int round)
{
    std::atomic<bool> running = true, watchReady = false, bareReady = false, plainReady = false;
    Figures ours, bare, plain;
    uint64_t sent = 0;
    std::thread watchThread([&] { ReadWithWatch(net, ts, watchReady, running, ours); });
    std::thread bareThread([&] { ReadBare(net, ts, bareReady, running, bare); });
    std::thread plainThread([&] { ReadWithoutAnalysers(net, ts, plainReady, running, plain); });
    while (!watchReady || !bareReady || !plainReady)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double wall = SendFor(Seconds, [&](std::atomic<bool> &sending) { Send(net, ts, sending, sent); }, running);
    watchThread.join();
    bareThread.join();
    plainThread.join();
    Round result;
    result.ratio = bare.cpu > 0 ? ours.cpu / bare.cpu : 0.0;
    result.programCore = ours.cpu / wall;
    result.exact = ours.packets == sent && ours.lost == 0 && ours.continuityErrors == 0 && ours.wrongKind == 0;
    std::printf("    round %d: %llu sent (%.0f/s, %.2f Gbit/s of payload); program with the analysers %.2f%% of one "
                "core (%llu counted, %llu dropped by the ring, %zu streams, %llu lost, %llu continuity errors), "
                "without them %.2f%%, bare ring %.2f%% (%llu counted, %llu dropped); ratio %.2f, with / without the "
                "analysers %.2f; counts %s\n",
                round, static_cast<unsigned long long>(sent), sent / wall, double(sent) * 1328 * 8 / wall / 1e9,
                100 * ours.cpu / wall, static_cast<unsigned long long>(ours.packets),
                static_cast<unsigned long long>(ours.dropped), ours.streams, static_cast<unsigned long long>(ours.lost),
                static_cast<unsigned long long>(ours.continuityErrors), 100 * plain.cpu / wall, 100 * bare.cpu / wall,
                static_cast<unsigned long long>(bare.packets), static_cast<unsigned long long>(bare.dropped),
                result.ratio, plain.cpu > 0 ? ours.cpu / plain.cpu : 0.0,
                result.exact ? "exact (every datagram counted, none lost, no continuity or sync error, every stream "
                               "of the kind sent)"
                : ours.dropped > 0 ? "short: the ring dropped packets (the capture's loss, not the network's)"
                                   : "NOT EXACT");
    return result;
}

// Rounds of each kind: one round's CPU time is a few hundred milliseconds on
// a shared machine, where a neighbour's burst moves it by a third; the
// median of the rounds is the figure.
void OnTheWire(const TestNetwork &net, bool ts, double target)
{
    constexpr int Rounds = 3;
    std::printf("  on the wire, %s, %d groups, %d rounds of %d s:\n", ts ? "RTP with 7 TS packets" : "RTP only", Groups,
                Rounds, Seconds);
    std::vector<double> ratios, cores;
    bool exact = true;
    for (int round = 1; round <= Rounds; ++round) {
        const Round r = WireRound(net, ts, round);
        ratios.push_back(r.ratio);
        cores.push_back(r.programCore);
        exact = exact && r.exact;
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("    ratio program / bare: %.2f, median of %d rounds (%.2f to %.2f; targets: at most %.0fx and 10%% of "
                "one core, median %.2f%%); counts %s\n",
                Median(ratios), Rounds, *low, *high, target, 100 * Median(cores),
                exact ? "exact in every round" : "NOT EXACT in every round");
}

} // namespace

int main()
{
    std::printf("stream health (a stream: %zu bytes of analyser state, target at most 2048):\n",
                sizeof(SourceStream));
    InMemory(true);
    InMemory(false);
    TestNetwork net;
    if (!net.skipReason.empty()) {
        std::printf("  on the wire: skipped, %s\n", net.skipReason.c_str());
        return 0;
    }
    OnTheWire(net, true, 3);
    OnTheWire(net, false, 2);
    return 0;
}
