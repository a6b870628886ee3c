// The querier watch on raw sockets in namespaces made by the test: the peer
// sends IGMPv3 and MLDv2 general queries that the test builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Frames.h"
#include "QuerierSockets.h"
#include "TestNetwork6.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

// Sends one query from the peer: IGMP to 224.0.0.1 or MLD to ff02::1.
bool SendQuery(const TestNetwork6 &net, bool v6, const std::vector<uint8_t> &message)
{
    ScopedNetns in(net.peer);
    if (!in.entered)
        return false;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_IGMP});
    if (fd < 0)
        return false;
    bool sent = false;
    if (v6) {
        const unsigned index = net.peerIndex;
        const int hops = 1;
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, TestNetwork6::PeerAddress6, &from.sin6_addr);
        ::inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
        to.sin6_scope_id = index;
        sent = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0
            && ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0
            && ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0
            && ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0;
    } else {
        ip_mreqn interface{};
        interface.imr_ifindex = static_cast<int>(net.peerIndex);
        const unsigned char ttl = 1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, "224.0.0.1", &to.sin_addr);
        sent = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) == 0
            && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0
            && ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0;
    }
    ::close(fd);
    return sent;
}

TEST(QuerierKernelTest, AbsenceAndReturnOfBothQueriersAreReported)
{
    TestNetwork6 net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    // A shortened interval: 2 x 1 s + 0.5 s until a querier counts as missing.
    CQuerierWatch watch(QuerierDefaults{1, 500, 2});
    std::unique_ptr<CQuerierSockets> sockets;
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        sockets = std::make_unique<CQuerierSockets>();
    }
    ASSERT_GE(sockets->Descriptor4(), 0) << std::strerror(sockets->Error4());
    ASSERT_GE(sockets->Descriptor6(), 0) << std::strerror(sockets->Error6());
    watch.Watch(AF_INET, {TestNetwork6::JoinerDevice}, WallClockNs());
    watch.Watch(AF_INET6, {TestNetwork6::JoinerDevice}, WallClockNs());

    std::vector<QuerierEvent> events;
    const auto collect = [&] {
        ScopedNetns in(net.joiner); // if_indextoname asks the joiner's namespace
        for (auto &event : sockets->Drain(watch, WallClockNs()))
            events.push_back(event);
        for (auto &event : watch.Check(WallClockNs()))
            events.push_back(event);
    };
    const auto count = [&](QuerierEvent::Kind kind, int family) {
        return std::count_if(events.begin(), events.end(),
                             [&](const QuerierEvent &e) { return e.kind == kind && e.family == family; });
    };

    // No querier on the link at all.
    ASSERT_TRUE(WaitFor([&] {
        collect();
        return count(QuerierEvent::Kind::Missing, AF_INET) == 1 && count(QuerierEvent::Kind::Missing, AF_INET6) == 1;
    }, 30s));
    EXPECT_EQ(QuerierEventText(events[0]).rfind("No ", 0), 0u);
    EXPECT_NE(QuerierEventText(events[0]).find(std::string(" on ") + TestNetwork6::JoinerDevice + " for 2 s"),
              std::string::npos)
        << QuerierEventText(events[0]);

    // Queries with a 1 s interval and a 0.5 s response time.
    ASSERT_TRUE(SendQuery(net, false, frames::IgmpQuery(3, 5, "0.0.0.0", 2, 1)));
    ASSERT_TRUE(SendQuery(net, true, frames::MldQuery(2, 500, "::", 2, 1)));
    ASSERT_TRUE(WaitFor([&] {
        collect();
        return count(QuerierEvent::Kind::Back, AF_INET) == 1 && count(QuerierEvent::Kind::Back, AF_INET6) == 1;
    }, 30s));
    for (const QuerierEvent &event : events) {
        if (event.kind != QuerierEvent::Kind::Back)
            continue;
        EXPECT_EQ(QuerierEventText(event),
                      event.family == AF_INET
                          ? std::string("IGMP querier ") + TestNetwork::PeerAddress + " (IGMPv3) seen again on "
                                + TestNetwork6::JoinerDevice
                          : std::string("MLD querier ") + TestNetwork6::PeerAddress6 + " (MLDv2) seen again on "
                                + TestNetwork6::JoinerDevice);
    }
    for (const auto &entry : watch.Interfaces()) {
        EXPECT_TRUE(entry.seen);
        EXPECT_EQ(entry.last.intervalSeconds, 1u);
        EXPECT_EQ(entry.last.version, entry.family == AF_INET ? 3 : 2);
    }

    // And gone again: missing once more after 2.5 s.
    ASSERT_TRUE(WaitFor([&] {
        collect();
        return count(QuerierEvent::Kind::Missing, AF_INET) == 2 && count(QuerierEvent::Kind::Missing, AF_INET6) == 2;
    }, 30s));
}

} // namespace
