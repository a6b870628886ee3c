// Traffic counted from packet sockets in namespaces made by the test: a
// sender in the peer namespace, memberships held by plain UDP sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <net/if.h>

#include "GroupLine.h"
#include "TestNetwork6.h"
#include "TrafficWatch.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

class TrafficWatchKernelTest : public testing::Test {
protected:
    // One pair of namespaces for the suite: making them is the slow part.
    static void SetUpTestSuite() { network = new TestNetwork6; }
    static void TearDownTestSuite()
    {
        delete network;
        network = nullptr;
    }
    void SetUp() override
    {
        if (!net.skipReason.empty())
            GTEST_SKIP() << net.skipReason;
    }

    // Joins `group` (from `source` when given) on the joiner's device, on a socket the test keeps.
    void Join(const std::string &group, const std::string &source = "")
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        const bool v6 = group.find(':') != std::string::npos;
        auto socket = std::make_unique<TestSocket>(v6 ? AF_INET6 : AF_INET);
        if (v6) {
            ipv6_mreq request{};
            ::inet_pton(AF_INET6, group.c_str(), &request.ipv6mr_multiaddr);
            request.ipv6mr_interface = net.joinerIndex;
            ASSERT_EQ(::setsockopt(socket->fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request), 0);
        } else if (source.empty()) {
            ip_mreqn request{};
            ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
            request.imr_ifindex = static_cast<int>(net.joinerIndex);
            ASSERT_EQ(::setsockopt(socket->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);
        } else {
            ip_mreq_source request{};
            ::inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
            ::inet_pton(AF_INET, source.c_str(), &request.imr_sourceaddr);
            ::inet_pton(AF_INET, TestNetwork::JoinerAddress, &request.imr_interface);
            ASSERT_EQ(::setsockopt(socket->fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request), 0);
        }
        members.push_back(std::move(socket));
    }

    void Watch(const std::vector<std::string> &lines, size_t maxInstructions = 2048)
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        watch.Update(ParseGroupList(lines), {TestNetwork6::JoinerDevice}, maxInstructions);
        ASSERT_EQ(watch.Interfaces().size(), 1u);
        ASSERT_EQ(watch.Interfaces()[0].error, 0) << std::strerror(watch.Interfaces()[0].error);
    }

    void Send(const std::string &group, int times, const std::string &source = TestNetwork::PeerAddress)
    {
        for (int i = 0; i < times; ++i)
            ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, source, group, 5000, std::string(100, 'x')));
    }

    uint64_t Packets(const std::string &group, const std::string &source = "")
    {
        const CTrafficCounter &counter = watch.Interfaces()[0].counter;
        const CWatchedGroups &groups = counter.Groups();
        for (size_t i = 0; i < groups.Size(); ++i) {
            const WatchedGroup g = groups.At(i);
            if (g.group.ToString() == group && g.hasSource == !source.empty()
                && (source.empty() || g.source.ToString() == source))
                return counter.Find(i) ? counter.Find(i)->packets : 0;
        }
        ADD_FAILURE() << group << " is not watched";
        return 0;
    }

    // Drains until `done` holds; the ring hands a block over within tens of ms.
    template <class Done>
    bool DrainUntil(Done done)
    {
        return WaitFor([&] {
            watch.Drain();
            return done();
        }, 20s);
    }

    // A marker group that is always watched and sent to last: once it has
    // its packet, everything sent before it has been seen as well.
    static constexpr const char *Marker = "239.9.9.9";
    bool MarkerSeen(uint64_t times = 1)
    {
        Send(Marker, 1);
        return DrainUntil([&] { return Packets(Marker) >= times; });
    }

    static TestNetwork6 *network;
    TestNetwork6 &net = *network;
    std::vector<std::unique_ptr<TestSocket>> members;
    CTrafficWatch watch;
};

TestNetwork6 *TrafficWatchKernelTest::network = nullptr;

TEST_F(TrafficWatchKernelTest, CountsSentGroupsOnlyAndFollowsAChangedList)
{
    for (const char *group : {"239.1.1.1", "239.1.1.2", "239.1.1.3", "239.1.1.4", Marker})
        Join(group);
    Join("ff3e::1:1");
    Watch({"239.1.1.1", "239.1.1.2", "239.1.1.3", "ff3e::1:1", Marker});

    Send("239.1.1.1", 5);
    Send("239.1.1.2", 3);
    Send("239.1.1.4", 4); // joined, but not in the list
    // What this host sends itself is no traffic it receives.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(SendFrom(net.joiner, net.joinerIndex, TestNetwork::JoinerAddress, "239.1.1.3", 5000, "own"));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, TestNetwork6::PeerAddress6, "ff3e::1:1", 5000, "v6"));
    ASSERT_TRUE(MarkerSeen());
    EXPECT_EQ(Packets("239.1.1.1"), 5u);
    EXPECT_EQ(Packets("239.1.1.2"), 3u);
    EXPECT_EQ(Packets("239.1.1.3"), 0u) << "a silent group";
    EXPECT_EQ(Packets("ff3e::1:1"), 2u);
    // An exact filter passes nothing the counter has to throw away.
    EXPECT_EQ(watch.Interfaces()[0].counter.Unmatched(), 0u);
    const CTrafficCounter &counter = watch.Interfaces()[0].counter;
    ASSERT_TRUE(counter.Find(0));
    EXPECT_EQ(counter.Find(0)->bytes, 500u);
    EXPECT_EQ(counter.Find(0)->lastPort, 5000);
    ASSERT_EQ(counter.Find(0)->sources.size(), 1u);
    EXPECT_EQ(counter.Find(0)->sources[0].ToString(), TestNetwork::PeerAddress);
    EXPECT_GT(counter.Find(0)->lastPacketNs, 0);
    // The ring keeps a small datagram whole, behind the headers of either family.
    EXPECT_EQ(counter.MostPayloadCaptured(), 100u);

    // The group that was left out is in, one that was in is out.
    Watch({"239.1.1.4", "239.1.1.2", Marker});
    Send("239.1.1.4", 2);
    Send("239.1.1.1", 2);
    Send("239.1.1.2", 1);
    ASSERT_TRUE(MarkerSeen(2));
    EXPECT_EQ(Packets("239.1.1.4"), 2u);
    EXPECT_EQ(Packets("239.1.1.2"), 4u) << "counts of a group that stays are kept";
    EXPECT_EQ(watch.Interfaces()[0].counter.Unmatched(), 0u) << "the old group no longer passes the filter";
}

// A datagram larger than what the stream analysers read is cut there: its
// payload beyond PayloadBytes never reaches the ring.
TEST_F(TrafficWatchKernelTest, ALargeDatagramIsCutAfterTheStreamHeaders)
{
    for (const char *group : {"239.1.1.5", Marker})
        Join(group);
    Watch({"239.1.1.5", Marker});
    ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, TestNetwork::PeerAddress, "239.1.1.5", 5000, std::string(1400, 'x')));
    ASSERT_TRUE(MarkerSeen());
    const CTrafficCounter &counter = watch.Interfaces()[0].counter;
    EXPECT_EQ(Packets("239.1.1.5"), 1u);
    EXPECT_EQ(counter.MostPayloadCaptured(), size_t{PacketFilter::PayloadBytes});
}

TEST_F(TrafficWatchKernelTest, SourceSpecificLineCountsOnlyItsSource)
{
    Join("232.1.1.1", TestNetwork::PeerAddress);
    Join(Marker);
    Watch({std::string(TestNetwork::PeerAddress) + "@232.1.1.1", Marker});
    Send("232.1.1.1", 3, TestNetwork::PeerAddress);
    Send("232.1.1.1", 4, TestNetwork6::PeerOtherAddress);
    ASSERT_TRUE(MarkerSeen());
    EXPECT_EQ(Packets("232.1.1.1", TestNetwork::PeerAddress), 3u);
}

TEST_F(TrafficWatchKernelTest, LargeListsGiveAFilterTheKernelTakesAndCountExactly)
{
    // 3000 groups two apart (no two make a range) and a large range: more
    // tests than a filter may hold, so neighbours are merged.
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i)
        lines.push_back("239.10." + std::to_string(i / 100) + "." + std::to_string(2 * (i % 100)));
    lines.push_back("239.20.0.0/16");
    for (int i = 0; i < 600; ++i)
        lines.push_back("ff3e::" + std::to_string(1000 + i));
    lines.push_back(Marker);
    for (const size_t limit : {size_t{2048}, PacketFilter::KernelLimit, size_t{256}}) {
        SCOPED_TRACE(limit);
        Watch(lines, limit);
        EXPECT_LE(watch.Filter().program.size(), limit);
        EXPECT_TRUE(watch.Filter().wide4);
        EXPECT_TRUE(watch.Filter().wide6);
    }
    Join("239.10.0.2");
    Join("239.10.29.101");
    Join("239.20.1.1");
    Join(Marker);
    Send("239.10.0.2", 2);
    Send("239.10.29.101", 5); // between two watched groups: passes the merged range
    Send("239.20.1.1", 1);
    ASSERT_TRUE(MarkerSeen());
    EXPECT_EQ(Packets("239.10.0.2"), 2u);
    EXPECT_EQ(Packets("239.20.1.1"), 1u);
    EXPECT_EQ(Packets("239.10.0.4"), 0u);
    EXPECT_EQ(watch.Interfaces()[0].counter.Unmatched(), 5u) << "the neighbour is counted for no group";
}

TEST_F(TrafficWatchKernelTest, InterfaceThatIsNotThereIsReported)
{
    ScopedNetns in(net.joiner);
    watch.Update(ParseGroupList({"239.1.1.1"}), {"no-such-dev"});
    ASSERT_EQ(watch.Interfaces().size(), 1u);
    EXPECT_EQ(watch.Interfaces()[0].error, ENODEV);
    EXPECT_EQ(watch.Drain(), 0u);
}

} // namespace
