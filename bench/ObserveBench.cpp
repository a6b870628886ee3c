// The cost of counting the watched groups' traffic: 100,000 datagrams per
// second across 1000 groups on a veth between namespaces made here, counted
// at the same time by the program's filtered ring and by a bare packet
// socket that reads every packet in batches. Prints the CPU time per second
// of wall clock of both counting threads, and their ratio. The filter itself
// runs in the kernel's receive path, which is charged to neither. Needs root.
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchUtil.h"
#include "GroupLine.h"
#include "PacketFilter.h"
#include "TestNetwork.h"
#include "TrafficWatch.h"
#include "WatchLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every other address, so that no two groups make a range: the longest filter for the count.
std::string Group(int i) { return "239.50." + std::to_string(i / 125) + "." + std::to_string(2 * (i % 125) + 1); }

// Sends `rate` datagrams per second round the groups, in batches every millisecond.
void Send(const TestNetwork &net, int groups, int rate, std::atomic<bool> &running, uint64_t &sent)
{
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

struct Figures {
    double cpu = 0;
    uint64_t packets = 0;
};

// The program's counter: the filtered ring of CTrafficWatch.
void CountWithWatch(const TestNetwork &net, const std::vector<std::string> &lines, std::atomic<bool> &ready,
                    std::atomic<bool> &running, Figures &figures)
{
    ScopedNetns in(net.joiner);
    CTrafficWatch watch;
    watch.Update(ParseGroupList(lines), {TestNetwork::JoinerDevice});
    if (watch.Interfaces()[0].error) {
        std::fprintf(stderr, "cannot open the packet socket: %s\n", std::strerror(watch.Interfaces()[0].error));
        return;
    }
    ready = true;
    figures.cpu = DrainWhile(watch, running);
    for (const TrafficStats &stats : watch.Interfaces()[0].counter.Stats())
        figures.packets += stats.packets;
}

// The baseline: a bare packet socket without filter, reading every packet with recvmmsg and counting it.
void CountBare(const TestNetwork &net, std::atomic<bool> &ready, std::atomic<bool> &running, Figures &figures)
{
    ScopedNetns in(net.joiner);
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(::if_nametoindex(TestNetwork::JoinerDevice));
    const int buffer = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    constexpr unsigned Batch = 64;
    static char frames[Batch][128];
    mmsghdr messages[Batch];
    iovec io[Batch];
    ready = true;
    const double start = ThreadCpuSeconds();
    while (running) {
        for (unsigned i = 0; i < Batch; ++i) {
            io[i] = iovec{frames[i], sizeof frames[i]};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &io[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 100);
        const int got = ::recvmmsg(fd, messages, Batch, MSG_DONTWAIT, nullptr);
        if (got > 0)
            figures.packets += static_cast<uint64_t>(got);
    }
    figures.cpu = ThreadCpuSeconds() - start;
    ::close(fd);
}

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
    for (int i = 0; i < 1000; ++i)
        six.push_back("ff3e::" + std::to_string(i + 1));
    for (const Case &c : {Case{"1000 IPv4 groups, none adjacent", scattered}, Case{"256 ranges of 256 (65,536 groups)", ranges},
                          Case{"1000 IPv6 groups", six}}) {
        const PacketFilter filter = BuildPacketFilter(CWatchedGroups(ParseGroupList(c.lines)));
        std::printf("  %-36s %5zu%s%s\n", c.name, filter.program.size(), filter.wide4 ? " (IPv4 ranges merged)" : "",
                    filter.wide6 ? " (all IPv6 multicast passes)" : "");
    }
}

} // namespace

int main()
{
    FilterSizes();
    TestNetwork net;
    if (!net.skipReason.empty()) {
        std::printf("counting cost: skipped, %s\n", net.skipReason.c_str());
        return 0;
    }
    constexpr int Groups = 1000;
    constexpr int Rate = 100000;
    constexpr int Seconds = 5;
    std::vector<std::string> lines;
    for (int i = 0; i < Groups; ++i)
        lines.push_back(Group(i));

    std::atomic<bool> running = true, watchReady = false, bareReady = false;
    Figures ours, bare;
    uint64_t sent = 0;
    std::thread watchThread([&] { CountWithWatch(net, lines, watchReady, running, ours); });
    std::thread bareThread([&] { CountBare(net, bareReady, running, bare); });
    while (!watchReady || !bareReady)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double wall =
        SendFor(Seconds, [&](std::atomic<bool> &sending) { Send(net, Groups, Rate, sending, sent); }, running);
    watchThread.join();
    bareThread.join();

    std::printf("counting %d datagrams/s across %d groups for %d s (%llu sent, %.0f/s):\n", Rate, Groups, Seconds,
                static_cast<unsigned long long>(sent), sent / wall);
    std::printf("  filtered ring (this program): %6.2f%% of one core, %llu counted\n", 100 * ours.cpu / wall,
                static_cast<unsigned long long>(ours.packets));
    std::printf("  bare packet socket (baseline): %6.2f%% of one core, %llu read\n", 100 * bare.cpu / wall,
                static_cast<unsigned long long>(bare.packets));
    std::printf("  ratio filtered ring / bare: %.2f (target: the ring at most 10%% of one core)\n",
                bare.cpu > 0 ? ours.cpu / bare.cpu : 0.0);
    return 0;
}
