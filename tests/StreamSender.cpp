// A sender of RTP and MPEG-TS datagrams with a known pattern and chosen
// faults, for the stream tests and the benchmark. Each datagram of the
// pattern has an index from 0; the faults name indexes. What was sent is
// logged one line a datagram, and a summary line at the end, so that a test
// compares the receiver's counts with what really left.
//
//   --group A          first group (IPv4); with --groups N, N consecutive
//                      groups take the datagrams in turn, each its own stream
//   --port P           destination port (5000)
//   --source A         local address to send from (the route's otherwise)
//   --kind K           rtp, rtp+ts or ts (rtp+ts)
//   --count N          datagrams of the pattern (100)
//   --interval-us U    spacing of the datagrams (1000)
//   --first-seq S      the first sequence number (0)
//   --ssrc X           the first SSRC (0x1234)
//   --pt T             the RTP payload type (33)
//   --ts-packets N     TS packets a datagram (7)
//   --start-after-ms M wait before the first datagram
//   --drop I,...       datagrams not sent (their numbers are used up)
//   --duplicate I,...  datagrams sent twice
//   --swap I,...       datagram I sent after datagram I+1
//   --ssrc-change I    a new SSRC (and sequence) from datagram I on
//   --restart I        the sequence jumps by 30,000 from datagram I on
//   --cc-jump I        the TS counters of datagram I skip 3
//   --discontinuity I  the TS counters of datagram I skip 5 with the discontinuity indicator
//   --pause I:MS       a pause before datagram I
//   --delay I:MS,...   datagram I leaves MS later than its time
//   --log FILE         the log (standard output otherwise)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "StreamPackets.h"

namespace {

using namespace streampackets;

struct Options {
    std::string group = "239.1.1.1";
    uint32_t groups = 1;
    uint16_t port = 5000;
    std::string source;
    std::string kind = "rtp+ts";
    uint64_t count = 100;
    uint64_t intervalUs = 1000;
    uint16_t firstSequence = 0;
    uint32_t ssrc = 0x1234;
    uint8_t payloadType = 33;
    int tsPackets = 7;
    uint64_t startAfterMs = 0;
    std::set<uint64_t> drop, duplicate, swap;
    int64_t ssrcChange = -1, restart = -1, ccJump = -1, discontinuity = -1;
    std::map<uint64_t, uint64_t> pauseMs, delayMs;
    std::string log;
};

[[noreturn]] void Usage(const char *why)
{
    std::fprintf(stderr, "stream sender: %s\n", why);
    std::exit(2);
}

std::vector<std::string> Split(const std::string &text, char at)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

uint64_t Number(const std::string &text)
{
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0')
        Usage(("not a number: " + text).c_str());
    return value;
}

Options Parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            Usage(("a value is missing after " + name).c_str());
        const std::string value = argv[++i];
        const auto set = [&](std::set<uint64_t> &into) {
            for (const std::string &part : Split(value, ','))
                into.insert(Number(part));
        };
        const auto pairs = [&](std::map<uint64_t, uint64_t> &into) {
            for (const std::string &part : Split(value, ',')) {
                const std::vector<std::string> p = Split(part, ':');
                if (p.size() != 2)
                    Usage(("not INDEX:MS: " + part).c_str());
                into[Number(p[0])] = Number(p[1]);
            }
        };
        if (name == "--group") o.group = value;
        else if (name == "--groups") o.groups = uint32_t(std::max<uint64_t>(1, Number(value)));
        else if (name == "--port") o.port = uint16_t(Number(value));
        else if (name == "--source") o.source = value;
        else if (name == "--kind") o.kind = value;
        else if (name == "--count") o.count = Number(value);
        else if (name == "--interval-us") o.intervalUs = Number(value);
        else if (name == "--first-seq") o.firstSequence = uint16_t(Number(value));
        else if (name == "--ssrc") o.ssrc = uint32_t(Number(value));
        else if (name == "--pt") o.payloadType = uint8_t(Number(value));
        else if (name == "--ts-packets") o.tsPackets = int(Number(value));
        else if (name == "--start-after-ms") o.startAfterMs = Number(value);
        else if (name == "--drop") set(o.drop);
        else if (name == "--duplicate") set(o.duplicate);
        else if (name == "--swap") set(o.swap);
        else if (name == "--ssrc-change") o.ssrcChange = int64_t(Number(value));
        else if (name == "--restart") o.restart = int64_t(Number(value));
        else if (name == "--cc-jump") o.ccJump = int64_t(Number(value));
        else if (name == "--discontinuity") o.discontinuity = int64_t(Number(value));
        else if (name == "--pause") pairs(o.pauseMs);
        else if (name == "--delay") pairs(o.delayMs);
        else if (name == "--log") o.log = value;
        else Usage(("unknown option " + name).c_str());
    }
    if (o.kind != "rtp" && o.kind != "rtp+ts" && o.kind != "ts")
        Usage("--kind is rtp, rtp+ts or ts");
    return o;
}

int64_t NowNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Short waits are not slept: at high rates the datagrams leave in small
// bursts that keep the average.
void SleepUntil(int64_t ns)
{
    if (ns - NowNs() < 50000)
        return;
    timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

// The state of one group's stream.
struct Stream {
    uint16_t sequence = 0;
    uint32_t ssrc = 0;
    uint8_t counter = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const Options o = Parse(argc, argv);
    FILE *log = o.log.empty() ? stdout : std::fopen(o.log.c_str(), "w");
    if (!log)
        Usage(("cannot write " + o.log).c_str());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr group{};
    if (fd < 0 || ::inet_pton(AF_INET, o.group.c_str(), &group) != 1)
        Usage("no socket, or --group is no IPv4 address");
    const int ttl = 8;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (!o.source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, o.source.c_str(), &local.sin_addr) != 1
            || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
            || ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) != 0)
            Usage(("cannot send from " + o.source).c_str());
    }
    std::vector<Stream> streams(o.groups, Stream{o.firstSequence, o.ssrc, 0});
    const bool rtp = o.kind != "ts";
    const bool ts = o.kind != "rtp";
    struct Datagram {
        uint64_t index;
        uint32_t group;
        std::vector<uint8_t> bytes;
        uint16_t sequence;
        uint32_t timestamp;
        uint32_t ssrc;
    };
    // Datagram i of group g, built in pattern order whatever order it leaves in.
    // The timestamp follows the datagram's planned time, pauses included.
    const auto build = [&](uint64_t i, int64_t plannedNs) {
        const uint32_t g = uint32_t(i % o.groups);
        Stream &s = streams[g];
        if (int64_t(i) == o.ssrcChange) {
            s.ssrc += 0x1111;
            s.sequence = uint16_t(s.sequence + 5000);
        }
        if (int64_t(i) == o.restart)
            s.sequence = uint16_t(s.sequence + 30000);
        Datagram d{i, g, {}, s.sequence, uint32_t(uint64_t(plannedNs) * 9 / 100000), s.ssrc};
        if (rtp)
            AppendRtp(d.bytes, {o.payloadType, d.sequence, d.timestamp, d.ssrc, 0});
        if (int64_t(i) == o.ccJump)
            s.counter = uint8_t(s.counter + 3);
        const bool dis = int64_t(i) == o.discontinuity;
        if (dis)
            s.counter = uint8_t(s.counter + 5);
        if (ts) {
            for (int p = 0; p < o.tsPackets; ++p) {
                TsPacket packet{0x100, uint8_t(s.counter++ & 0x0f)};
                packet.adaptation = packet.discontinuity = dis && p == 0;
                AppendTs(d.bytes, packet);
            }
        } else {
            d.bytes.resize(d.bytes.size() + 1316, 0x5a);
        }
        ++s.sequence;
        return d;
    };
    const auto send = [&](const Datagram &d, const char *what) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(o.port);
        to.sin_addr.s_addr = htonl(ntohl(group.s_addr) + d.group);
        const int64_t at = NowNs();
        const bool sent = ::sendto(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
                       == ssize_t(d.bytes.size());
        if (o.groups == 1)
            std::fprintf(log, "%llu %lld seq=%u ts=%u ssrc=0x%x %s\n", static_cast<unsigned long long>(d.index),
                         static_cast<long long>(at), d.sequence, d.timestamp, d.ssrc, sent ? what : "failed");
        return sent;
    };

    uint64_t sent = 0, dropped = 0, duplicated = 0, failed = 0;
    int64_t start = NowNs() + int64_t(o.startAfterMs) * 1000000;
    SleepUntil(start);
    std::fprintf(log, "start %lld\n", static_cast<long long>(start));
    int64_t shift = 0;
    for (uint64_t i = 0; i < o.count; ++i) {
        if (const auto p = o.pauseMs.find(i); p != o.pauseMs.end())
            shift += int64_t(p->second) * 1000000;
        const auto delay = o.delayMs.find(i);
        const int64_t planned = shift + int64_t(i * o.intervalUs * 1000);
        SleepUntil(start + planned + (delay == o.delayMs.end() ? 0 : int64_t(delay->second) * 1000000));
        std::vector<Datagram> batch{build(i, planned)};
        if (o.swap.contains(i) && i + 1 < o.count) {
            batch.insert(batch.begin(), build(i + 1, planned + int64_t(o.intervalUs * 1000)));
            ++i;
        }
        for (const Datagram &d : batch) {
            if (o.drop.contains(d.index)) {
                ++dropped;
                if (o.groups == 1)
                    std::fprintf(log, "%llu - seq=%u ts=%u ssrc=0x%x dropped\n",
                                 static_cast<unsigned long long>(d.index), d.sequence, d.timestamp, d.ssrc);
                continue;
            }
            (send(d, "sent") ? sent : failed) += 1;
            if (o.duplicate.contains(d.index)) {
                (send(d, "duplicate") ? duplicated : failed) += 1;
            }
        }
    }
    std::fprintf(log, "summary sent=%llu dropped=%llu duplicates=%llu failed=%llu\n",
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(dropped),
                 static_cast<unsigned long long>(duplicated), static_cast<unsigned long long>(failed));
    if (log != stdout)
        std::fclose(log);
    ::close(fd);
    return failed == 0 ? 0 : 1;
}
