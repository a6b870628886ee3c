// The querier watch on raw sockets in namespaces made by the test: the peer
// sends IGMPv3 and MLDv2 general queries that the test builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "Frames.h"
#include "QuerierSockets.h"
#include "TestNetwork6.h"
#include "TestQueries.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

// The joiner's querier sockets with a watch of its link for both families,
// and the events they have given.
struct LinkWatch {
    LinkWatch(const TestNetwork6 &network, QuerierDefaults defaults) : net(network), watch(defaults)
    {
        {
            ScopedNetns in(net.joiner);
            if (in.entered)
                sockets = std::make_unique<CQuerierSockets>();
        }
        watch.Watch(AF_INET, {TestNetwork6::JoinerDevice}, WallClockNs());
        watch.Watch(AF_INET6, {TestNetwork6::JoinerDevice}, WallClockNs());
    }
    void Collect()
    {
        ScopedNetns in(net.joiner); // if_indextoname asks the joiner's namespace
        for (auto &event : sockets->Drain(watch, WallClockNs()))
            events.push_back(event);
        for (auto &event : watch.Check(WallClockNs()))
            events.push_back(event);
    }

    const TestNetwork6 &net;
    CQuerierWatch watch;
    std::unique_ptr<CQuerierSockets> sockets;
    std::vector<QuerierEvent> events;
};

TEST(QuerierKernelTest, AbsenceAndReturnOfBothQueriersAreReported)
{
    TestNetwork6 net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    // A shortened interval: 2 x 1 s + 0.5 s until a querier counts as missing.
    LinkWatch link(net, QuerierDefaults{1, 500, 2});
    ASSERT_TRUE(link.sockets);
    ASSERT_GE(link.sockets->Descriptor4(), 0) << std::strerror(link.sockets->Error4());
    ASSERT_GE(link.sockets->Descriptor6(), 0) << std::strerror(link.sockets->Error6());
    CQuerierWatch &watch = link.watch;
    std::vector<QuerierEvent> &events = link.events;
    const auto collect = [&] { link.Collect(); };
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

// IGMPv2 and MLDv1 queriers announce no interval: asking every second, they
// are missed after a few seconds of silence (the spacing of their queries),
// not after the 250 s the default interval would give.
TEST(QuerierKernelTest, OlderQueriersAreMissedAfterTheSpacingOfTheirQueries)
{
    TestNetwork6 net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    LinkWatch link(net, QuerierDefaults());
    ASSERT_TRUE(link.sockets);
    ASSERT_GE(link.sockets->Descriptor4(), 0) << std::strerror(link.sockets->Error4());
    ASSERT_GE(link.sockets->Descriptor6(), 0) << std::strerror(link.sockets->Error6());
    const CQuerierWatch &watch = link.watch;
    const std::vector<QuerierEvent> &events = link.events;
    const auto collect = [&] { link.Collect(); };
    // Three queries a second apart, each with a 0.5 s response time.
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(1s);
        std::vector<int64_t> before;
        for (const auto &entry : watch.Interfaces())
            before.push_back(entry.lastQueryNs);
        ASSERT_TRUE(SendQuery(net, false, frames::IgmpQuery(2, 5)));
        ASSERT_TRUE(SendQuery(net, true, frames::MldQuery(1, 500)));
        ASSERT_TRUE(WaitFor([&] {
            collect();
            for (size_t e = 0; e < watch.Interfaces().size(); ++e)
                if (watch.Interfaces()[e].lastQueryNs == before[e])
                    return false;
            return true;
        }, 30s));
    }
    for (const auto &entry : watch.Interfaces()) {
        EXPECT_EQ(entry.last.version, entry.family == AF_INET ? 2 : 1);
        EXPECT_EQ(entry.last.intervalSeconds, 1u) << "the spacing of the queries";
    }
    ASSERT_TRUE(WaitFor([&] {
        collect();
        return std::count_if(events.begin(), events.end(),
                             [](const QuerierEvent &e) { return e.kind == QuerierEvent::Kind::Missing; })
            == 2;
    }, 60s));
    for (const QuerierEvent &event : events)
        EXPECT_NE(QuerierEventText(event).find(" for 2 s"), std::string::npos) << QuerierEventText(event);
}

} // namespace
