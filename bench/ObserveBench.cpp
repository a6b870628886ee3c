// The cost of counting the watched groups' traffic: datagrams at 10,000 and
// 100,000 a second across 1000 groups on a veth between namespaces made
// here, counted at the same time by the observing helper itself (the
// program, with its reports read by this process) and by a bare TPACKET_V3
// ring with the same filter, ring size and block timeout that counts per
// group with a binary search, on a thread of this process. Prints the CPU
// time per second of wall clock of both, and their ratio. The filter runs
// in the kernel's receive path, which is charged to neither. Needs root.
// An argument names another helper to measure (an older build's).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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

#include "JoinGroups.h"
#include "BareRing.h"
#include "BenchUtil.h"
#include "GroupLine.h"
#include "ObserveClient.h"
#include "PacketFilter.h"
#include "ProcessFigures.h"
#include "TestNetwork.h"
#include "TrafficWatch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every other address, so that no two groups make a range: the longest filter for the count.
std::string Group(int i) { return "239.50." + std::to_string(i / 125) + "." + std::to_string(2 * (i % 125) + 1); }

// Sends `rate` datagrams per second round the groups, in batches every millisecond.
void Send(const TestNetwork &net, int groups, int rate, std::atomic<bool> &running, uint64_t &sent)
{
    PinToCpu(0);
    ScopedNetns in(net.peer);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const unsigned char ttl = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    std::vector<sockaddr_in> to(static_cast<size_t>(groups));
    for (int i = 0; i < groups; ++i) {
        to[static_cast<size_t>(i)].sin_family = AF_INET;
        to[static_cast<size_t>(i)].sin_port = htons(5000);
        ::inet_pton(AF_INET, Group(i).c_str(), &to[static_cast<size_t>(i)].sin_addr);
    }
    char payload[200] = {};
    const int perBatch = rate / 1000;
    std::vector<mmsghdr> batch(static_cast<size_t>(perBatch));
    std::vector<iovec> io(static_cast<size_t>(perBatch), iovec{payload, sizeof payload});
    size_t next = 0;
    auto due = Clock::now();
    while (running) {
        for (int i = 0; i < perBatch; ++i) {
            msghdr &m = batch[static_cast<size_t>(i)].msg_hdr;
            m = msghdr{};
            m.msg_name = &to[next];
            m.msg_namelen = sizeof to[next];
            m.msg_iov = &io[static_cast<size_t>(i)];
            m.msg_iovlen = 1;
            next = (next + 1) % to.size();
        }
        const int done = ::sendmmsg(fd, batch.data(), static_cast<unsigned>(perBatch), 0);
        if (done > 0)
            sent += static_cast<uint64_t>(done);
        due += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(due);
    }
    ::close(fd);
}

// The helper and the bare ring, each on a CPU apart from the sender's.
constexpr unsigned Readers = 2;

// Filled in by one counting thread and read by main only after that thread is joined, so it needs
// no lock.
struct Figures {
    double cpu = 0;
    uint64_t packets = 0;
};

// The floor: a TPACKET_V3 ring as the helper's (its blocks, block size and
// block timeout) with the same filter, counting each datagram for its group
// found by binary search in the sorted groups.
void CountBareRing(const TestNetwork &net, const std::vector<std::string> &lines, std::atomic<bool> &ready,
                   std::atomic<bool> &running, Figures &figures)
{
    PinToCpu(ReaderCpu(1, Readers));
    ScopedNetns in(net.joiner);
    const PacketFilter filter = BuildPacketFilter(CWatchedGroups(ParseGroupList(lines)));
    std::vector<uint32_t> groups;
    for (const std::string &line : lines) {
        in_addr address{};
        ::inet_pton(AF_INET, line.c_str(), &address);
        groups.push_back(ntohl(address.s_addr));
    }
    std::sort(groups.begin(), groups.end());
    std::vector<uint64_t> counts(groups.size());
    BareRing ring;
    if (const int error = ring.Open(::if_nametoindex(TestNetwork::JoinerDevice), filter.program); error != 0) {
        std::fprintf(stderr, "cannot open the bare ring: %s\n", std::strerror(error));
        return;
    }
    ready = true;
    const double start = ThreadCpuSeconds();
    while (running) {
        pollfd wait{ring.Descriptor(), POLLIN, 0};
        ::poll(&wait, 1, 100);
        ring.Drain([&](const uint8_t *ip) {
            const uint32_t group = uint32_t(ip[16]) << 24 | uint32_t(ip[17]) << 16 | uint32_t(ip[18]) << 8 | ip[19];
            const auto found = std::lower_bound(groups.begin(), groups.end(), group);
            if (found != groups.end() && *found == group)
                ++counts[static_cast<size_t>(found - groups.begin())];
        });
    }
    figures.cpu = ThreadCpuSeconds() - start;
    for (const uint64_t count : counts)
        figures.packets += count;
}

// Needs no network or privilege, as it only builds the filters and prints their lengths, so main
// can run it before the test network is known to be usable.
void FilterSizes()
{
    std::printf("filter sizes (instructions, limit %zu):\n", PacketFilter::KernelLimit);
    struct Case {
        const char *name;
        std::vector<std::string> lines;
    };
    std::vector<std::string> scattered, ranges, six;
    for (int i = 0; i < 1000; ++i)
        scattered.push_back(Group(i));
    for (int i = 0; i < 256; ++i)
        ranges.push_back("239.60." + std::to_string(i) + ".0/24");
    // The decimal digits are read as hexadecimal in an address, so ff3e::9 is followed by
    // ff3e::10, and the groups form runs of ten with gaps between them.
    for (int i = 0; i < 1000; ++i)
        six.push_back("ff3e::" + std::to_string(i + 1));
    for (const Case &c : {Case{"1000 IPv4 groups, none adjacent", scattered}, Case{"256 ranges of 256 (65,536 groups)", ranges},
                          Case{"1000 IPv6 groups", six}}) {
        const PacketFilter filter = BuildPacketFilter(CWatchedGroups(ParseGroupList(c.lines)));
        std::printf("  %-36s %5zu%s%s\n", c.name, filter.program.size(), filter.wide4 ? " (IPv4 ranges merged)" : "",
                    filter.wide6 ? " (all IPv6 multicast passes)" : "");
    }
}

// One rate: the helper and the bare ring count the same datagrams. The
// ratio helper / bare ring, 0 when either could not run.
double Measure(const TestNetwork &net, const std::string &helperPath, const std::vector<std::string> &lines, int rate,
             int seconds)
{
    CObserveClient client([](const std::string &, LogSeverity) {});
    {
        ScopedNetns in(net.joiner);
        if (!client.Start({helperPath})) {
            std::printf("  cannot start %s: %s\n", helperPath.c_str(), client.Detail().c_str());
            return 0;
        }
    }
    client.SetGroups(PlanJoin(lines), {TestNetwork::JoinerDevice});
    // Until the list is applied: two reports after it went out.
    const auto readFor = [&](std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end && client.Descriptor() >= 0) {
            pollfd ready{client.Descriptor(), POLLIN, 0};
            ::poll(&ready, 1, 50);
            client.ReadReports();
        }
    };
    readFor(std::chrono::milliseconds(2500));
    std::atomic<bool> running = true, bareReady = false, sending = true;
    Figures bare;
    uint64_t sent = 0;
    std::thread bareThread([&] { CountBareRing(net, lines, bareReady, running, bare); });
    while (!bareReady)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t pid = client.ProcessId();
    PinToCpu(ReaderCpu(0, Readers), pid);
    const double helperStart = ProcessCpuSeconds(pid);
    const auto start = Clock::now();
    std::thread sender([&] { Send(net, static_cast<int>(lines.size()), rate, sending, sent); });
    readFor(std::chrono::seconds(seconds));
    sending = false;
    sender.join();
    const double sendWall = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the last blocks be handed over and reported.
    readFor(std::chrono::milliseconds(1500));
    running = false;
    const double helperCpu = ProcessCpuSeconds(pid) - helperStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    bareThread.join();
    uint64_t counted = 0;
    for (const auto &[key, report] : client.Traffic())
        counted += report.packets;
    client.Stop();
    std::printf("counting %d datagrams/s across %zu groups for %d s (%llu sent, %.0f/s), CPU over %.1f s:\n", rate,
                lines.size(), seconds, static_cast<unsigned long long>(sent), sent / sendWall, wall);
    std::printf("  observing helper (the program):   %6.2f%% of one core, %llu counted\n", 100 * helperCpu / wall,
                static_cast<unsigned long long>(counted));
    std::printf("  bare TPACKET_V3 ring, same filter: %6.2f%% of one core, %llu counted (baseline)\n",
                100 * bare.cpu / wall, static_cast<unsigned long long>(bare.packets));
    const double ratio = bare.cpu > 0 ? helperCpu / bare.cpu : 0.0;
    std::printf("  ratio helper / bare ring: %.2f\n", ratio);
    return ratio;
}

} // namespace

int main(int argc, char *argv[])
{
    FilterSizes();
    TestNetwork net;
    if (!net.skipReason.empty()) {
        std::printf("counting cost: skipped, %s\n", net.skipReason.c_str());
        return 0;
    }
    const std::string helperPath = argc > 1 ? argv[1] : VELMORA_OBSERVE;
    constexpr int Groups = 1000;
    constexpr int Seconds = 5;
    std::vector<std::string> lines;
    for (int i = 0; i < Groups; ++i)
        lines.push_back(Group(i));
    Measure(net, helperPath, lines, 10000, Seconds);
    // The target's rate in rounds: one round's CPU time is a few hundred
    // milliseconds on a shared machine, where a neighbour's burst moves it
    // by a third; the median of the rounds is the figure.
    constexpr int Rounds = 3;
    std::vector<double> ratios;
    for (int round = 0; round < Rounds; ++round)
        ratios.push_back(Measure(net, helperPath, lines, 100000, Seconds));
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("ratio helper / bare ring at 100,000/s: %.2f, median of %d rounds (%.2f to %.2f; target <= 3)\n",
                Median(ratios), Rounds, *low, *high);
    return 0;
}
