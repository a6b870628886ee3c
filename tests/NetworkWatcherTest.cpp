// The network watcher: what it reads from routing messages, its reading
// loop under interrupted and overrun receives, and the real kernel's messages.
#include <gtest/gtest.h>

#include <poll.h>

#include <net/if.h>

#include "FakeNetlinkApi.h"
#include "NetworkWatcher.h"
#include "SharedNetwork.h"
#include "TestNetwork6.h"
#include "WaitFor.h"

namespace {

using Kind = NetworkChange::Kind;
using Fake = FakeNetlinkApi;

// A change as one line, so a table shows a wrong field at a glance.
std::string Text(const NetworkChange &change)
{
    // The names are picked by the numeric value of `Kind`, so their order has to follow the
    // enum's; a value past the fourth would index beyond the array.
    static const char *const kinds[] = {"link", "address", "route", "overrun"};
    std::string text = kinds[static_cast<int>(change.kind)];
    if (change.removed)
        text += " removed";
    // A link line holds only index and state, with neither family nor prefix: index 7 removed and
    // not up gives "link removed 7 down".
    if (change.kind == Kind::Link)
        return text + " " + std::to_string(change.interfaceIndex) + (change.linkUp ? " up" : " down");
    if (change.kind == Kind::Overrun)
        return text;
    // A family that is neither IPv4 nor IPv6 prints as "?", so it can't match a row that expects
    // one of the two.
    text += change.family == AF_INET ? " IPv4 " : change.family == AF_INET6 ? " IPv6 " : " ? ";
    // A default route carries no destination, so its address keeps AF_UNSPEC and prints as "-":
    // "route IPv4 -/0 on 3".
    text += (change.address.family == AF_UNSPEC ? std::string("-") : change.address.ToString()) + "/"
        + std::to_string(change.prefixLength) + " on " + std::to_string(change.interfaceIndex);
    return text;
}

std::vector<std::string> Texts(const std::vector<NetworkChange> &changes)
{
    std::vector<std::string> texts;
    for (const NetworkChange &change : changes)
        texts.push_back(Text(change));
    return texts;
}

TEST(NetworkWatcherTest, ReadsTheChangesOfEachKindOfMessage)
{
    std::vector<char> cut = Fake::AddressMessage(RTM_NEWADDR, Fake::Ip("192.0.2.1"), 4, 24);
    // Six bytes come off after the message was built. That is more than netlink's padding to four
    // bytes could account for, so the message really loses content.
    cut.resize(cut.size() - 6);
    // Four bytes of payload are fewer than a link message's fixed header, `ifinfomsg`, needs. Here
    // the message itself is too small, whereas `cut` ends early.
    std::vector<char> shortLink = Fake::Message(RTM_NEWLINK, std::vector<char>(4));
    // `whole` is the expected return value: false when something in the batch was lost or
    // unreadable. Changes read before that point are still expected, so the row with a cut address
    // message after a good link message wants "link 2 down" along with false. Messages of other
    // types, such as neighbours, are skipped without making the batch incomplete. A link counts as
    // up only with both IFF_UP and IFF_RUNNING, and a route over two next hops gives one change
    // per interface.
    const struct {
        const char *name;
        std::vector<char> batch;
        std::vector<std::string> changes;
        bool whole;
    } cases[] = {
        {"link up and running", Fake::LinkMessage(RTM_NEWLINK, 4, IFF_UP | IFF_RUNNING), {"link 4 up"}, true},
        {"link up without carrier", Fake::LinkMessage(RTM_NEWLINK, 4, IFF_UP), {"link 4 down"}, true},
        {"link gone", Fake::LinkMessage(RTM_DELLINK, 7, 0), {"link removed 7 down"}, true},
        {"IPv4 address", Fake::AddressMessage(RTM_NEWADDR, Fake::Ip("192.0.2.1"), 4, 24),
         {"address IPv4 192.0.2.1/24 on 4"}, true},
        {"point-to-point address is the local one",
         Fake::AddressMessage(RTM_NEWADDR, Fake::Ip("10.8.0.2"), 6, 32, Fake::Ip("10.8.0.1")),
         {"address IPv4 10.8.0.2/32 on 6"}, true},
        {"IPv6 address gone", Fake::AddressMessage(RTM_DELADDR, Fake::Ip("2001:db8::1"), 4, 64),
         {"address removed IPv6 2001:db8::1/64 on 4"}, true},
        {"default route", Fake::RouteMessage(RTM_NEWROUTE, AF_INET, {}, 0, {3}), {"route IPv4 -/0 on 3"}, true},
        {"IPv6 multicast route gone", Fake::RouteMessage(RTM_DELROUTE, AF_INET6, Fake::Ip("ff00::"), 8, {5}),
         {"route removed IPv6 ff00::/8 on 5"}, true},
        {"route over two next hops", Fake::RouteMessage(RTM_NEWROUTE, AF_INET, Fake::Ip("198.51.100.0"), 24, {2, 8}),
         {"route IPv4 198.51.100.0/24 on 2", "route IPv4 198.51.100.0/24 on 8"}, true},
        {"several in one batch, others between",
         Fake::Batch({Fake::LinkMessage(RTM_NEWLINK, 2, IFF_UP | IFF_RUNNING), Fake::Batch({RTM_NEWNEIGH}),
                      Fake::RouteMessage(RTM_NEWROUTE, AF_INET, Fake::Ip("224.0.0.0"), 4, {2})}),
         {"link 2 up", "route IPv4 224.0.0.0/4 on 2"}, true},
        {"neighbours only", Fake::Batch({RTM_NEWNEIGH, RTM_DELNEIGH}), {}, true},
        {"empty", {}, {}, true},
        {"a message cut short", Fake::Batch({Fake::LinkMessage(RTM_NEWLINK, 2, 0), cut}), {"link 2 down"}, false},
        {"a link message too short for its header", shortLink, {}, false},
        {"the kernel's own overrun notice", Fake::Batch({NLMSG_OVERRUN}), {}, false},
    };
    for (const auto &c : cases) {
        std::vector<NetworkChange> changes;
        // EXPECT with the row's name lets the remaining rows run after a failure and tells which
        // one failed.
        EXPECT_EQ(CNetworkWatcher::ParseChanges(c.batch.data(), c.batch.size(), changes), c.whole) << c.name;
        EXPECT_EQ(Texts(changes), c.changes) << c.name;
    }
}

TEST(NetworkWatcherTest, FollowsLinksAndBothFamiliesAddressesAndRoutes)
{
    Fake netlink;
    {
        // The inner scope ends the watcher while the fake is still alive, so the fake can be asked
        // afterwards whether its socket was closed.
        CNetworkWatcher watcher(netlink);
        EXPECT_EQ(watcher.Descriptor(), Fake::Descriptor);
        // The comparison is exact: a missing group would lose changes, and an extra one, such as
        // neighbours, would wake the reader for messages it skips.
        EXPECT_EQ(netlink.subscribed, unsigned(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE
                                               | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE));
    }
    EXPECT_FALSE(netlink.open) << "the watcher closes its socket";

    netlink.openError = EMFILE;
    CNetworkWatcher unopened(netlink);
    EXPECT_EQ(unopened.Descriptor(), -1);
    EXPECT_EQ(unopened.OpenError(), EMFILE);
    EXPECT_TRUE(unopened.OnReadable().empty());
    // The count covers both watchers on this fake. The first never read, and the unopened one has
    // to return its empty list without trying a receive on descriptor -1.
    EXPECT_EQ(netlink.receiveCalls, 0);
}

TEST(NetworkWatcherTest, ReadingRetriesInterruptionsAndGoesOnAfterAnOverrun)
{
    const std::vector<char> link = Fake::LinkMessage(RTM_DELLINK, 4, 0);
    const std::vector<char> address = Fake::AddressMessage(RTM_NEWADDR, Fake::Ip("192.0.2.1"), 4, 24);
    // Each fault makes one receive fail before the batches are handed out. With ENOBUFS, EINTR,
    // ENOBUFS the loop goes on through all three, reports a single "overrun" ahead of the changes,
    // and then reads both batches. EBADF stops it at once: no change, no overrun, and both batches
    // still queued.
    const struct {
        const char *name;
        std::deque<int> faults; // before the two batches
        std::vector<std::string> changes;
        size_t batchesLeft;
    } cases[] = {
        {"no fault", {}, {"link removed 4 down", "address IPv4 192.0.2.1/24 on 4"}, 0},
        {"interrupted three times", {EINTR, EINTR, EINTR}, {"link removed 4 down", "address IPv4 192.0.2.1/24 on 4"}, 0},
        {"overrun", {ENOBUFS}, {"overrun", "link removed 4 down", "address IPv4 192.0.2.1/24 on 4"}, 0},
        {"overruns and interruptions make one overrun", {ENOBUFS, EINTR, ENOBUFS},
         {"overrun", "link removed 4 down", "address IPv4 192.0.2.1/24 on 4"}, 0},
        {"another error ends the reading", {EBADF}, {}, 2},
    };
    for (const auto &c : cases) {
        Fake netlink;
        CNetworkWatcher watcher(netlink);
        netlink.receiveFaults = c.faults;
        netlink.batches = {link, address};
        EXPECT_EQ(Texts(watcher.OnReadable()), c.changes) << c.name;
        EXPECT_EQ(netlink.batches.size(), c.batchesLeft) << c.name;
        // An empty fault queue shows that the loop really met each failure, so the interrupted row
        // can't pass by leaving some EINTR unread.
        EXPECT_TRUE(netlink.receiveFaults.empty()) << c.name;
    }
}

TEST(NetworkWatcherTest, AnOverrunBetweenBatchesKeepsTheOrder)
{
    Fake netlink;
    CNetworkWatcher watcher(netlink);
    netlink.batches = {Fake::LinkMessage(RTM_NEWLINK, 2, IFF_UP | IFF_RUNNING)};
    // This read empties the queue first, so the loss that follows falls between two batches and
    // not at the start of the watcher's life.
    ASSERT_EQ(Texts(watcher.OnReadable()), std::vector<std::string>{"link 2 up"});
    // A message cut short counts as lost, like an overrun, and what follows is read.
    std::vector<char> cut = Fake::LinkMessage(RTM_NEWLINK, 3, 0);
    cut.resize(cut.size() - 4);
    netlink.batches = {cut, Fake::LinkMessage(RTM_DELLINK, 3, 0)};
    EXPECT_EQ(Texts(watcher.OnReadable()), (std::vector<std::string>{"overrun", "link removed 3 down"}));
    // An empty queue ends the reading normally; it must not be taken for a loss and reported as an
    // overrun.
    EXPECT_TRUE(watcher.OnReadable().empty()) << "nothing waits";
}

TEST(NetworkWatcherTest, FindsTheInterfaceWithAnAddress)
{
    Fake netlink;
    CNetworkWatcher watcher(netlink);
    // The match stands second, so a lookup that simply returned the first entry would fail.
    netlink.addresses = {{"eth1", "192.0.2.9", 3}, {"eth0", "192.0.2.1", 2}};
    const auto found = watcher.InterfaceWithAddress("192.0.2.1");
    // ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->device, "eth0");
    EXPECT_EQ(found->index, 2u);
    EXPECT_FALSE(watcher.InterfaceWithAddress("192.0.2.2").has_value());
}

// The kernel's own messages, in the joiner's namespace of a test network.
class NetworkWatcherKernelTest : public SharedNetworkTest<TestNetwork6> {
protected:
    // Changes read until one matches `wanted`, or the limit passes.
    static bool Sees(CNetworkWatcher &watcher, const std::string &wanted, std::vector<std::string> &seen)
    {
        return WaitFor(
            [&] {
                pollfd ready{watcher.Descriptor(), POLLIN, 0};
                // The short poll returns control to `WaitFor` often, so its 20 second limit still
                // holds when no message arrives.
                if (::poll(&ready, 1, 50) <= 0)
                    return false;
                // Changes that don't match are kept too: they explain a failure when printed, and
                // a test can check that some kind never came.
                for (const NetworkChange &change : watcher.OnReadable())
                    seen.push_back(Text(change));
                return std::find(seen.begin(), seen.end(), wanted) != seen.end();
            },
            std::chrono::seconds(20));
    }

    bool InJoiner(const std::string &command)
    {
        return network->Run({TestNetwork::In(network->joiner) + command});
    }
};

TEST_F(NetworkWatcherKernelTest, SeesIPv6AddressesAndRoutesAndLinks)
{
    // The socket has to be open before the first command, since the kernel delivers only messages
    // sent after the subscription.
    CNetworkWatcher watcher(CNetlinkApi::System());
    ASSERT_GE(watcher.Descriptor(), 0) << std::strerror(watcher.OpenError());
    // Changes name the interface by index, while the `ip` commands take its device name, so both
    // are needed.
    const std::string index = std::to_string(network->joinerIndex);
    const std::string device = TestNetwork6::JoinerDevice;
    std::vector<std::string> seen;

    // With `nodad` the kernel skips duplicate address detection, so the address is usable at once.
    ASSERT_TRUE(InJoiner("ip -6 addr add 2001:db8:5::1/64 dev " + device + " nodad"));
    EXPECT_TRUE(Sees(watcher, "address IPv6 2001:db8:5::1/64 on " + index, seen)) << testing::PrintToString(seen);
    ASSERT_TRUE(InJoiner("ip -6 route add ff3e::/16 dev " + device));
    EXPECT_TRUE(Sees(watcher, "route IPv6 ff3e::/16 on " + index, seen)) << testing::PrintToString(seen);
    ASSERT_TRUE(InJoiner("ip -6 addr del 2001:db8:5::1/64 dev " + device));
    EXPECT_TRUE(Sees(watcher, "address removed IPv6 2001:db8:5::1/64 on " + index, seen))
        << testing::PrintToString(seen);
    ASSERT_TRUE(InJoiner("ip -6 route del ff3e::/16 dev " + device));
    EXPECT_TRUE(Sees(watcher, "route removed IPv6 ff3e::/16 on " + index, seen)) << testing::PrintToString(seen);
    // The link steps come last because taking the interface down also removes routes, which would
    // disturb the steps above.
    ASSERT_TRUE(InJoiner("ip link set " + device + " down"));
    EXPECT_TRUE(Sees(watcher, "link " + index + " down", seen)) << testing::PrintToString(seen);
    ASSERT_TRUE(InJoiner("ip link set " + device + " up"));
    EXPECT_TRUE(Sees(watcher, "link " + index + " up", seen)) << testing::PrintToString(seen);
    // Bringing the link down dropped its routes; the suite's other tests need them.
    network->Run({TestNetwork::In(network->joiner) + "ip route replace 224.0.0.0/4 dev " + device});
}

// A capture switching the receive modes of the link changes no membership:
// the watcher reports nothing, so no rejoin follows and nothing is logged.
TEST_F(NetworkWatcherKernelTest, ReceiveModeFlagsAreNoChange)
{
    CNetworkWatcher watcher(CNetlinkApi::System());
    ASSERT_GE(watcher.Descriptor(), 0) << std::strerror(watcher.OpenError());
    const std::string device = TestNetwork6::JoinerDevice;
    std::vector<std::string> seen;
    // Each mode is switched on and off again, which leaves the link as it was for the other tests.
    for (const char *flag : {"promisc on", "promisc off", "allmulticast on", "allmulticast off"})
        ASSERT_TRUE(InJoiner("ip link set " + device + " " + flag));
    // A change the watcher does report marks the end of the flags' messages.
    ASSERT_TRUE(InJoiner("ip -6 addr add 2001:db8:6::1/64 dev " + device + " nodad"));
    const std::string marker = "address IPv6 2001:db8:6::1/64 on " + std::to_string(network->joinerIndex);
    // Without the marker the check below would prove nothing: an empty `seen` holds no link change
    // either. Messages arrive on the socket in order, so once the marker is read, those of the
    // flags have been read before it.
    ASSERT_TRUE(Sees(watcher, marker, seen)) << testing::PrintToString(seen);
    // The prefix catches "link removed" as well as up and down.
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string &c) { return c.starts_with("link"); }))
        << testing::PrintToString(seen);
    InJoiner("ip -6 addr del 2001:db8:6::1/64 dev " + device);
}

} // namespace
