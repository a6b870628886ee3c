// "Why no traffic?" over a table of broken set-ups: real ones in namespaces
// made by the test, and a few the system seams fake (no permission, a bind
// address no interface holds, too few descriptors).
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <net/if.h>

#include "Diagnosis.h"
#include "DiagnosisConclusion.h"
#include "Schedule.h"
#include "Settings.h"
#include "Frames.h"
#include "KernelGroups.h"
#include "ObserveProtocol.h"
#include "TestNetwork6.h"
#include "TestQueries.h"
#include "TestSockets.h"
#include "WaitFor.h"

namespace {

// Every expected line must be in the output, in that order.
void ExpectLines(const std::string &output, const std::vector<std::string> &expected)
{
    // The end of the last match, from which the next search starts. This lets a row cut a line
    // around a number that varies: "[FAIL] Delivery: none of the " and " reached a socket" match
    // whatever count stands between them. A missing entry leaves the position alone, so the
    // entries after it are still checked.
    size_t at = 0;
    for (const std::string &line : expected) {
        const size_t found = output.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n" << output;
        if (found != std::string::npos)
            at = found + line.size();
    }
}

// One broken set-up and what the diagnosis must say of it. The rows fill the fields by position,
// so a new field belongs at the end, with a default, or each row has to change.
struct KernelCase {
    // Also the source of the test's name, with the characters gtest does not take replaced.
    const char *name;
    std::string groupLine;
    // Commands run before the test, given the prefixes for the joiner's and the peer's namespace.
    std::vector<std::string> (*setUp)(const std::string &inJoiner, const std::string &inPeer);
    bool join;
    std::string sendFrom; // empty: nothing is sent
    enum Reader { NoReader, SlowReader } reader; // SlowReader: bound to the port, a tiny buffer, never read
    std::vector<std::string> expected;
    int exitCode;
    std::string bind = "0.0.0.0";
    int querierVersion = 0; // queries of this IGMP version, one a second, from the peer
    int seconds = 1;        // of each look
};

using Net = TestNetwork6;

// For rows that need no change to the network. It has the signature of the other set-ups so that
// the test can call it in the same way.
std::vector<std::string> Nothing(const std::string &, const std::string &) { return {}; }
std::vector<std::string> NoRoute(const std::string &inJoiner, const std::string &)
{
    return {inJoiner + "ip route del 224.0.0.0/4 dev vm6-join"};
}
std::vector<std::string> StrictNoRouteBack(const std::string &inJoiner, const std::string &inPeer)
{
    // The peer gets a source address as a /32 that the joiner has no route to, so the strict
    // reverse-path check cannot find a way back. The filter is set for "all" as well as for the
    // link, and the kernel uses the higher of the two values.
    return {inPeer + "ip addr add 198.51.100.7/32 dev vm6-peer", inJoiner + "sysctl -qw net.ipv4.conf.all.rp_filter=1",
            inJoiner + "sysctl -qw net.ipv4.conf.vm6-join.rp_filter=1"};
}
// A second link in the joiner's namespace, both of its ends there.
std::vector<std::string> OtherLink(const std::string &inJoiner)
{
    // A veth end has a carrier only while the other end is up too, so both are brought up.
    return {inJoiner + "ip link add vm-other type veth peer name vm-other-end", inJoiner + "ip link set vm-other up",
            inJoiner + "ip link set vm-other-end up"};
}
// Strict rp_filter, and the way back to the sources through the other link.
std::vector<std::string> StrictRouteBackElsewhere(const std::string &inJoiner, const std::string &inPeer)
{
    std::vector<std::string> commands = OtherLink(inJoiner);
    commands.insert(commands.end(), {inPeer + "ip addr add 198.51.100.7/32 dev vm6-peer",
                                     inJoiner + "ip route add 192.0.2.2/32 dev vm-other",
                                     inJoiner + "ip route add 198.51.100.7/32 dev vm-other",
                                     inJoiner + "sysctl -qw net.ipv4.conf.all.rp_filter=1",
                                     inJoiner + "sysctl -qw net.ipv4.conf.vm6-join.rp_filter=1"});
    return commands;
}
// A firewall of the joiner's own that drops the group's datagrams on input.
std::vector<std::string> FirewallDrop(const std::string &inJoiner, const std::string &)
{
    return {inJoiner + "nft add table inet velmora_test",
            inJoiner + "nft add chain inet velmora_test input '{ type filter hook input priority 0 ; }'",
            inJoiner + "nft add rule inet velmora_test input ip daddr 239.1.1.1 udp dport 5000 drop"};
}
// The IPv6 default and multicast routes on the other link, the traffic on the bind address's.
std::vector<std::string> Ipv6RoutesElsewhere(const std::string &inJoiner, const std::string &)
{
    // nodad makes the new address usable at once, without the wait for duplicate address
    // detection. The multicast route goes into the local table with metric 1 so that it is
    // preferred there, which is what makes the Route check name vm-other while the membership
    // stays on vm6-join.
    std::vector<std::string> commands = OtherLink(inJoiner);
    commands.insert(commands.end(), {inJoiner + "ip -6 addr add 2001:db8:9::1/64 dev vm-other nodad",
                                     inJoiner + "ip -6 route add default dev vm-other",
                                     inJoiner + "ip -6 route add multicast ff00::/8 dev vm-other table local metric 1"});
    return commands;
}
std::vector<std::string> ForcedIgmpV2(const std::string &inJoiner, const std::string &)
{
    // Forces the version on the joiner's link without any querier, so the failed source filter
    // must be blamed on this setting and not on a router.
    return {inJoiner + "sysctl -qw net.ipv4.conf.vm6-join.force_igmp_version=2"};
}

// Holds no state of its own: each row builds its own network in the test body, so no row sees the
// routes, sysctls or rules of another.
class DiagnosisKernelTest : public testing::TestWithParam<KernelCase> {};

// Builds the row's network, joins the group in the joiner's namespace if the row asks for it,
// sends traffic and queries from the peer on two threads, and runs the real diagnosis in the
// joiner's namespace meanwhile. The output and the exit code are compared once both threads have
// ended.
TEST_P(DiagnosisKernelTest, SaysWhatIsBroken)
{
    const KernelCase &c = GetParam();
    // The set-up function itself marks the row that needs nft. Checked before the network is made,
    // so a host without the tool skips this one row and still runs the others.
    if (c.setUp == FirewallDrop && std::system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs nft (Debian's nftables, which scripts/install-deps.sh installs)";
    Net net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    ASSERT_TRUE(net.Run(c.setUp(TestNetwork::In(net.joiner), TestNetwork::In(net.peer)))) << net.skipReason;

    const GroupLine line = ParseGroupLine(c.groupLine);
    const bool v6 = line.family == AF_INET6;
    const int family = line.family;
    const std::string group = line.group.ToString();
    TestSocket member(family); // replaced below by one made in the joiner's namespace
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        ::close(member.fd);
        // A socket belongs to the network namespace its thread is in when it is made, and entering
        // another one later does not move it. That is why the first descriptor is closed and a new
        // one made here.
        member.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (c.reader == KernelCase::SlowReader) {
            // As a multicast reader would, so that others may share the port.
            const int smallest = 1, on = 1;
            ::setsockopt(member.fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
            ::setsockopt(member.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // Comes after the options, since address sharing has to be set before the bind for it
            // to count. Without it the diagnosis's own socket might not get the same port.
            ASSERT_TRUE(BindToPort(member.fd, family, 5000));
        }
        // The membership does not need a bound port. Rows without a reader therefore hold the
        // group in the kernel while the Local sockets check finds none bound to port 5000.
        if (c.join && v6) {
            // On the bind address's interface, as the service joins.
            ipv6_mreq request{};
            request.ipv6mr_multiaddr = line.group.v6;
            // IPv6 names the interface by its index, while the IPv4 requests below name it by an
            // address it holds.
            request.ipv6mr_interface = net.joinerIndex;
            ASSERT_EQ(::setsockopt(member.fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request), 0);
        } else if (c.join) {
            ip_mreq_source request{};
            request.imr_multiaddr = line.group.v4;
            ::inet_pton(AF_INET, TestNetwork::JoinerAddress, &request.imr_interface);
            if (line.hasSource) {
                request.imr_sourceaddr = line.source.v4;
                ASSERT_EQ(::setsockopt(member.fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request), 0);
            } else {
                ip_mreq plain{request.imr_multiaddr, request.imr_interface};
                ASSERT_EQ(::setsockopt(member.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &plain, sizeof plain), 0);
            }
        }
    }

    // Read by both threads below and cleared by this one, hence atomic.
    std::atomic<bool> sending = true;
    // One datagram each 500 microseconds is about 2000 a second. With an empty sendFrom the loop
    // ends before its first send. From here to the joins only EXPECT checks may be used: an ASSERT
    // would return from the test, and destroying a thread that has not been joined ends the whole
    // program.
    std::thread sender([&] {
        // Paced on the clock, so that a busy machine keeps a core for the
        // diagnosis and the rate does not sink with the cost of a send.
        for (Schedule pace(std::chrono::microseconds(500)); sending && !c.sendFrom.empty(); pace.Next())
            SendFrom(net.peer, net.peerIndex, c.sendFrom, group, 5000, std::string(1000, 'x'));
    });
    // Ends at once when the row's version is 0. Otherwise it sends a query each second, which a
    // look of 3 s sees more than once, so the diagnosis can work out "asking every 1 s" from their
    // spacing.
    std::thread querier([&] {
        for (Schedule pace(std::chrono::seconds(1)); sending && c.querierVersion; pace.Next())
            SendQuery(net, false, frames::IgmpQuery(c.querierVersion, 100));
    });
    if (c.querierVersion) {
        // The kernel takes up the querier's version from its first query.
        const std::string version = "V" + std::to_string(c.querierVersion);
        EXPECT_TRUE(WaitFor([&] {
            ScopedNetns in(net.joiner);
            // thread-self and not self: entering a namespace moves the calling thread only, and
            // self would show the network of the process's main thread.
            std::ifstream file("/proc/thread-self/net/igmp");
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const auto versions = ParseIgmpVersions(text);
            const auto found = versions.find(net.joinerIndex);
            // An interface the kernel does not list yet counts as not ready, so the wait goes on
            // until the joiner's own link shows the wanted version.
            return found != versions.end() && found->second == version;
        }, std::chrono::seconds(10))) << "the kernel never spoke " << version;
    }

    Settings settings;
    settings.multicast.bindAddress = c.bind;
    // The other group comes first, so the diagnosis must pick the wanted line and not simply the
    // first. It also gives the 2 groups in the Limits line of the working row; at 20 per socket
    // they need 1 socket.
    settings.multicast.groups = {"239.200.0.1", c.groupLine};
    // The real system, with only the length of the looks changed: one second keeps the table
    // quick, and the row that measures the querier's spacing asks for 3.
    DiagnosisEnvironment environment = DiagnosisEnvironment::System();
    environment.observeSeconds = c.seconds;
    std::ostringstream out;
    int status = -1;
    {
        // RunDiagnosis looks at the network of the thread that calls it, so it has to be called
        // inside this scope.
        ScopedNetns in(net.joiner);
        status = RunDiagnosis(settings, group, environment, out);
    }
    // Must come before the joins, which would otherwise wait for loops that do not end.
    sending = false;
    sender.join();
    querier.join();
    ExpectLines(out.str(), c.expected);
    EXPECT_EQ(status, c.exitCode) << out.str();
}

// Padded to the width of "[FAIL] ", so that the text of all checks starts in the same column. The
// rows compare these spaces too.
const std::string Ok = "[ok]   ";

// In these rows a [FAIL] line goes with exit code 1, and a [warn] alone leaves it at 0: the
// working row has no querier and still ends with 0. Counts that depend on timing are left out by
// splitting the line around them. The last values of a row, where given, are the bind address, the
// querier's version and the seconds of each look.
INSTANTIATE_TEST_SUITE_P(
    BrokenSetUps, DiagnosisKernelTest,
    testing::Values(
        KernelCase{"working", "239.1.1.1 camera", Nothing, true, Net::PeerAddress, KernelCase::NoReader,
                   {"Checking 239.1.1.1 (camera)", Ok + "Interface: vm6-join with 192.0.2.1, chosen by the route",
                    Ok + "Route: 239.1.1.1 goes out of vm6-join", Ok + "Membership: the kernel holds 239.1.1.1 on vm6-join",
                    "[warn] Querier: no IGMP query seen on vm6-join in 1 s", Ok + "Traffic: ",
                    " packets for 239.1.1.1 on vm6-join in 1 s, to port 5000, from 192.0.2.2",
                    Ok + "Reverse path: rp_filter is off on vm6-join; the route back to 192.0.2.2 goes out of vm6-join",
                    Ok + "Delivery: ", " datagrams delivered to a socket of this check for the ",
                    Ok + "Local sockets: none bound to the group's port",
                    Ok + "Limits: 2 IPv4 groups in the list at 20 per socket (igmp_max_memberships) need 1 socket;"},
                   0},
        KernelCase{"no route", "239.1.1.1", NoRoute, true, Net::PeerAddress, KernelCase::NoReader,
                   {"[FAIL] Route: no route for 239.1.1.1", "[skip] Membership: no interface to look at",
                    "[skip] Traffic: no interface to look at", "[skip] Delivery: no interface to look at"},
                   1},
        KernelCase{"no membership", "239.1.1.1", Nothing, false, Net::PeerAddress, KernelCase::NoReader,
                   {"[FAIL] Membership: the kernel holds no membership of 239.1.1.1 on any interface",
                    Ok + "Traffic: ",
                    "[FAIL] Delivery: none of the ", " reached a socket: the kernel holds no membership of the group on "
                                                     "vm6-join, so it takes none of them in"},
                   1},
        KernelCase{"no traffic", "239.1.1.1", Nothing, true, "", KernelCase::NoReader,
                   {Ok + "Membership:", "[FAIL] Traffic: no packets for 239.1.1.1 on vm6-join in 1 s",
                    "[skip] Delivery: no traffic seen", "[skip] Local sockets: no traffic seen"},
                   1},
        KernelCase{"a firewall drop", "239.1.1.1", FirewallDrop, true, Net::PeerAddress, KernelCase::NoReader,
                   {Ok + "Membership:", Ok + "Traffic: ",
                    "[FAIL] Delivery: none of the ", " reached a socket: dropped before any socket, most likely a "
                                                     "firewall rule (nftables/iptables) on this host"},
                   1},
        KernelCase{"strict rp_filter, any source, the way back elsewhere", "239.1.1.1", StrictRouteBackElsewhere, true,
                   Net::PeerAddress, KernelCase::NoReader,
                   {Ok + "Traffic: ",
                    "[FAIL] Reverse path: rp_filter is strict (1) on vm6-join but the route back to 192.0.2.2 goes out "
                    "of vm-other: the kernel drops its packets; set net.ipv4.conf.vm6-join.rp_filter=2",
                    "[FAIL] Delivery: none of the ", " reached a socket: the reverse-path filter dropped "},
                   1},
        KernelCase{"strict rp_filter, one source, the way back elsewhere", "198.51.100.7@232.1.1.1",
                   StrictRouteBackElsewhere, true, "198.51.100.7", KernelCase::NoReader,
                   {Ok + "Source filter: the kernel can name 198.51.100.7 in its IGMPv3 reports on vm6-join",
                    Ok + "Traffic: ",
                    "[FAIL] Reverse path: rp_filter is strict (1) on vm6-join but the route back to 198.51.100.7 goes "
                    "out of vm-other",
                    "[FAIL] Delivery: none of the ", " reached a socket: the reverse-path filter dropped "},
                   1},
        KernelCase{"strict rp_filter and no route back", "198.51.100.7@232.1.1.1", StrictNoRouteBack, true,
                   "198.51.100.7", KernelCase::NoReader,
                   {"Checking 198.51.100.7@232.1.1.1", Ok + "Membership:", Ok + "Traffic: ",
                    "[FAIL] Reverse path: rp_filter is strict (1) on vm6-join and there is no route back to 198.51.100.7",
                    "[FAIL] Delivery: none of the ", "the reverse-path filter dropped "},
                   1},
        KernelCase{"IPv6 on the bind address's link, the routes elsewhere", "ff3e::4242", Ipv6RoutesElsewhere, true,
                   Net::PeerAddress6, KernelCase::NoReader,
                   {Ok + "Interface: vm6-join holds the bind address 192.0.2.1, so the IPv6 groups are joined there too",
                    "[warn] Route: ff3e::4242 goes out of vm-other, but the membership is on vm6-join",
                    Ok + "Membership: the kernel holds ff3e::4242 on vm6-join", Ok + "Traffic: ", Ok + "Delivery: "},
                   0, Net::JoinerAddress},
        KernelCase{"an IGMPv2 querier asking every second", "239.1.1.1", Nothing, true, Net::PeerAddress,
                   KernelCase::NoReader,
                   {Ok + "Querier: IGMPv2 querier 192.0.2.2 on vm6-join, asking every 1 s (the spacing of its queries)",
                    Ok + "Traffic: ", Ok + "Delivery: "},
                   0, "0.0.0.0", 2, 3},
        KernelCase{"a source-specific line and an IGMPv2 querier", "192.0.2.2@232.1.1.1", Nothing, true,
                   Net::PeerAddress, KernelCase::NoReader,
                   {"[FAIL] Source filter: source-specific joins cannot work: the querier 192.0.2.2 on vm6-join asks in "
                    "IGMPv2, so the kernel answers in IGMPv2, whose reports carry no sources",
                    "make the querier (the router or switch) speak IGMPv3"},
                   1, "0.0.0.0", 2},
        KernelCase{"a source-specific line and force_igmp_version=2", "192.0.2.2@232.1.1.1", ForcedIgmpV2, true,
                   Net::PeerAddress, KernelCase::NoReader,
                   {"[FAIL] Source filter: source-specific joins cannot work: the kernel is told to speak IGMPv2 on "
                    "vm6-join (net.ipv4.conf.vm6-join.force_igmp_version=2), whose reports carry no sources",
                    "set net.ipv4.conf.vm6-join.force_igmp_version=0", Ok + "Traffic: "},
                   1},
        KernelCase{"another source than the listed one", "192.0.2.2@232.1.1.1", Nothing, true, Net::PeerOtherAddress,
                   KernelCase::NoReader,
                   {"[FAIL] Traffic: no packets for 232.1.1.1 from 192.0.2.2 on vm6-join in 1 s; datagrams for "
                    "232.1.1.1 arrive from 192.0.2.3, not from the listed 192.0.2.2",
                    "[skip] Delivery: no traffic seen"},
                   1},
        KernelCase{"a slow reader", "239.1.1.1", Nothing, true, Net::PeerAddress, KernelCase::SlowReader,
                   {Ok + "Traffic: ", Ok + "Delivery: ",
                    "[FAIL] Local sockets: 1 bound to the group's port: 0.0.0.0:5000 dropped ",
                    "; a reader too slow or with too small a buffer (SO_RCVBUF, net.core.rmem_max)"},
                   1}),
    [](const testing::TestParamInfo<KernelCase> &info) {
        // gtest takes only letters, digits and underscores here, so "no route" becomes "no_route".
        // The names must also be unique after this, so two rows may not differ in punctuation
        // alone.
        std::string name = info.param.name;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// The diagnosis's own receiving socket counts the line's datagrams only:
// its group, and for a source-specific line its source, though every group
// the host has joined on the port reaches it.
TEST(DeliveryLookTest, CountsTheLinesDatagramsOnly)
{
    Net net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    TestSocket member(AF_INET);
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        ::close(member.fd);
        // Never bound: it is here only to hold the memberships. They make the host take the groups
        // in, and on Linux a socket bound to the port then gets the datagrams of groups that other
        // sockets joined.
        member.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (const char *group : {"239.1.1.1", "239.1.1.2", "232.1.1.1"}) {
            ip_mreq request{};
            ::inet_pton(AF_INET, group, &request.imr_multiaddr);
            ::inet_pton(AF_INET, TestNetwork::JoinerAddress, &request.imr_interface);
            ASSERT_EQ(::setsockopt(member.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0) << group;
        }
    }
    struct Case {
        const char *line;
        // The datagrams that belong to the line, out of the 35 sent for each case.
        uint64_t expected;
    };
    for (const Case &c : {Case{"239.1.1.1", 10}, Case{"192.0.2.2@232.1.1.1", 10}, Case{"192.0.2.3@232.1.1.1", 5}}) {
        SCOPED_TRACE(c.line);
        Delivery got;
        {
            ScopedNetns in(net.joiner);
            // Made before the first send, in the joiner's namespace, since a datagram that arrives
            // while no socket is bound to its port is lost and the count would not reach 35.
            CDeliveryLook look(ParseGroupLine(c.line), {5000, 5001});
            for (int i = 0; i < 10; ++i) {
                ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, Net::PeerAddress, "239.1.1.1", 5000, "one"));
                ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, Net::PeerAddress, "239.1.1.2", 5000, "two"));
                ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, Net::PeerAddress, "232.1.1.1", 5001, "ssm"));
                if (i % 2 == 0) {
                    ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, Net::PeerOtherAddress, "232.1.1.1", 5001, "other"));
                }
            }
            // Every datagram reaches one of the two sockets.
            EXPECT_TRUE(WaitFor([&] { return look.ReadSoFar() >= 35; }, std::chrono::seconds(20))) << look.ReadSoFar();
            // Ends the look and hands over its figures. It is called only after the wait above, as
            // stopping earlier could leave datagrams unread.
            got = look.Stop();
        }
        EXPECT_EQ(got.error, 0) << std::strerror(got.error);
        // One socket for each of the two ports, 5000 and 5001.
        EXPECT_EQ(got.inodes.size(), 2u);
        EXPECT_EQ(got.read, 35u) << "the ports' datagrams, the line's or not";
        EXPECT_EQ(got.datagrams, c.expected);
        EXPECT_EQ(got.dropped, 0u);
    }
}

// A system made of answers, for the cases a namespace cannot show cheaply.
DiagnosisEnvironment Faked(int observeError, long openFiles)
{
    DiagnosisEnvironment environment;
    environment.readFile = [](const std::string &path) -> std::string {
        if (path == "/proc/net/igmp")
            return "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                   "2\teth0      :     2      V3\n"
                   "\t\t\t\t010101EF     1 0:00000000\t\t0\n";
        // The divisor of the Limits check. The number of sockets is rounded up: 65536 groups / 20
        // = 3276.8, so 3277.
        if (path == "/proc/sys/net/ipv4/igmp_max_memberships")
            return "20\n";
        // Any other path reads as empty, so a check that wants another file has to cope with
        // having no value.
        return "";
    };
    environment.route = [](const GroupAddress &) {
        RouteAnswer answer;
        answer.interface = 2;
        answer.device = "eth0";
        return answer;
    };
    environment.interfaces = [] {
        in_addr address{};
        ::inet_pton(AF_INET, "192.0.2.1", &address);
        return std::vector<LocalInterface>{{"eth0", 2, {GroupAddress::FromV4(address)}}};
    };
    // An error leaves the counts and lists empty, as a look that could not start has seen nothing.
    environment.observe = [observeError](const GroupLine &, const std::string &, int) {
        Observation seen;
        seen.error = observeError;
        if (observeError == 0) {
            seen.packets = 10;
            seen.ports = {5000};
            seen.sources = {"192.0.2.2"};
        }
        return seen;
    };
    environment.openFileLimit = [openFiles] { return openFiles; };
    // The receiver has to call during itself, while it is receiving. A fake that left the call out
    // would drop the work the diagnosis hands over in it. The 10 datagrams match the 10 packets of
    // the look above.
    environment.receive = [](const GroupLine &, const std::vector<uint16_t> &, const std::function<void()> &during) {
        during();
        Delivery got;
        got.datagrams = 10;
        return got;
    };
    return environment;
}

// Runs the whole diagnosis on Faked answers, so no namespace or privilege is needed. Each row
// changes the settings, the wanted group, the observe error or the descriptor limit.
TEST(DiagnosisTest, FakedSystemsGiveTheirVerdicts)
{
    struct Case {
        const char *name;
        std::string bind;
        std::vector<std::string> groups;
        // Empty leaves the choice to the list, which is how the row whose list holds only a
        // comment comes to have no group to check.
        std::string wanted;
        // An errno value, 0 for a look that worked. EPERM must turn the checks that watch the wire
        // into [skip] lines, and the exit code is still 1, because a check that could not be made
        // does not show that traffic arrives.
        int observeError;
        long openFiles;
        std::vector<std::string> expected;
        int exitCode;
    };
    // The ranges count by their addresses: a /24 is 256 groups, which fit the limit of 1024 open
    // files, while a /16 is 65536 groups and needs 3277 sockets, more than 1024. A wanted group
    // inside a range is found although no line names it.
    const std::vector<Case> cases = {
        {"without permission", "0.0.0.0", {"239.1.1.1"}, "", EPERM, 1024,
         {"[skip] Querier: needs permission: watching the wire needs CAP_NET_RAW", "[skip] Traffic: needs permission"},
         1},
        {"a bind address no interface holds", "198.51.100.1", {"239.1.1.1"}, "", 0, 1024,
         {"[FAIL] Interface: no interface holds the bind address 198.51.100.1"}, 1},
        {"the bind address's interface", "192.0.2.1", {"239.1.1.1"}, "239.1.1.1", 0, 1024,
         {"[ok]   Interface: eth0 holds the bind address 192.0.2.1", "[ok]   Route: 239.1.1.1 goes out of eth0"}, 0},
        {"a group of a range", "0.0.0.0", {"239.1.1.0/24"}, "239.1.1.1", 0, 1024,
         {"Checking 239.1.1.1\n", "[ok]   Membership:", "Limits: 256 IPv4 groups in the list at 20 per socket"}, 0},
        {"too few descriptors", "0.0.0.0", {"239.1.0.0/16"}, "239.1.1.1", 0, 1024,
         {"[FAIL] Limits: 65536 IPv4 groups in the list at 20 per socket (igmp_max_memberships) need 3277 sockets; 1024 open "
          "files allowed, too few"},
         1},
        {"no group", "0.0.0.0", {"# nothing"}, "", 0, 1024, {"[FAIL] Group: the list holds no group to check"}, 1},
        {"not a group", "0.0.0.0", {"239.1.1.1"}, "banana", 0, 1024, {"[FAIL] Group: \"banana\" is no group"}, 1},
        // What the list and the command line say is quoted escaped.
        {"a label that turns text around", "0.0.0.0", {"239.1.1.1 \u202efeed\u2066x\xff"}, "", 0, 1024,
         {"Checking 239.1.1.1 (\\u202efeed\\u2066x\\xff)\n"}, 0},
        {"a wanted group with an override", "0.0.0.0", {"239.1.1.1"}, "\u202e1.1.1.932", 0, 1024,
         {"[FAIL] Group: \"\\u202e1.1.1.932\" is no group"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.multicast.bindAddress = c.bind;
        settings.multicast.groups = c.groups;
        std::ostringstream out;
        // The verdict comes back as the exit code and the text goes to the stream, so both are
        // checked from one run.
        EXPECT_EQ(RunDiagnosis(settings, c.wanted, Faked(c.observeError, c.openFiles), out), c.exitCode) << out.str();
        ExpectLines(out.str(), c.expected);
    }
}

// The one plain sentence above the check lines, from the lines as the
// diagnosis writes them.
TEST(DiagnosisConclusion, SaysWhatWentWrongAndTheLikelyCauseFirst)
{
    const struct {
        const char *name;
        // The exit code of the diagnosis, given along with its lines.
        int verdict;
        // Whole lines with their tags and line ends, since the conclusion is worked out from this
        // text. The first two rows differ in the Querier line: with a [warn] there the sentence
        // blames the missing querier and takes the interface name h3v0 from the line, with an [ok]
        // it points at the sender or the network in between.
        std::string lines;
        std::string conclusion;
    } cases[] = {
        {"no traffic, no querier", 1,
         "Checking 239.2.2.255\n[ok]   Membership: eth0 holds it\n[warn] Querier: no IGMP query seen on h3v0 in 3 s\n"
         "[FAIL] Traffic: no packets for 239.2.2.255 on h3v0 in 3 s\n",
         "No traffic reaches this host for 239.2.2.255: the network sends nothing here. Most likely no querier on "
         "h3v0, so the switch stopped forwarding."},
        {"no traffic, a querier", 1, "[ok]   Querier: 192.0.2.2\n[FAIL] Traffic: no packets for 239.2.2.255\n",
         "No traffic reaches this host for 239.2.2.255: the network sends nothing here. Most likely the sender is "
         "quiet, or a switch or router on the way does not forward the group."},
        {"no membership", 1, "[FAIL] Membership: the kernel holds no membership of 239.2.2.255 on any interface\n",
         "The kernel does not hold 239.2.2.255, so the network is not asked for it: the kernel holds no membership "
         "of 239.2.2.255 on any interface."},
        {"no route", 1, "[FAIL] Route: no route for 239.2.2.255\n[skip] Traffic: no interface to look at\n",
         "239.2.2.255 cannot be received here: no route for 239.2.2.255."},
        {"on the wire, not delivered", 1, "[ok]   Traffic: 10 packets\n[FAIL] Delivery: no datagram reached a socket\n",
         "Traffic for 239.2.2.255 reaches this host, but no socket gets it: no datagram reached a socket."},
        {"not watched", 1, "[ok]   Route: 239.2.2.255 goes out of eth0\n[skip] Traffic: needs permission\n",
         "The traffic for 239.2.2.255 could not be watched: needs permission."},
        // A warning is said, never "every check passed" above it.
        {"arrives with a warning", 0,
         "[ok]   Traffic: 10 packets\n[warn] Local sockets: 1 bound to the group's port: 0.0.0.0:5000 dropped 3\n",
         "Traffic for 239.2.2.255 is delivered to a socket, but one check warned: Local sockets: 1 bound to the group's port: "
         "0.0.0.0:5000 dropped 3."},
        {"arrives", 0, "[ok]   Route: 239.2.2.255 goes out of eth0\n[ok]   Traffic: 10 packets\n",
         "Traffic for 239.2.2.255 is delivered to a socket: every check passed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The group is passed on its own, and the sentence names it even where no line does, as in
        // the row that only has a failed Delivery.
        EXPECT_EQ(DiagnosisConclusion("239.2.2.255", c.verdict, c.lines), c.conclusion);
    }
}

// The look's other sources, the sources beyond those it lists, and the
// running service's querier record when the look saw no query.
TEST(DiagnosisTest, OtherSourcesAndTheServicesQuerierRecord)
{
    // Nanoseconds since the epoch. The factor is an int64_t so that the product is worked out in
    // 64 bits.
    const int64_t now = 1700000100 * int64_t{1000000000};
    struct Case {
        const char *name;
        std::string line;
        Observation seen;
        int64_t lastQuerySecondsAgo; // of the record; -1: no service runs
        std::string recordVersion;
        std::vector<std::string> expected;
        int exitCode;
    };
    // moreSources counts datagrams and not senders: 120 gives "120 datagrams from sources beyond
    // these 2", where 2 is the length of the sources list.
    Observation many;
    many.packets = 900;
    many.ports = {5000};
    many.sources = {"192.0.2.2", "192.0.2.3"};
    many.moreSources = 120;
    // packets stays at its default, so Traffic fails although 40 datagrams for the group were
    // seen. The message must then name the sources they came from.
    Observation others;
    others.otherPackets = 40;
    others.otherSources = {"192.0.2.7"};
    others.otherMoreSources = 9;
    // The service's querier asks every 3 s. Its last query 10 s ago still counts as alive, while
    // 42 s ago is past the membership interval and gives a warning; as a warning only, it leaves
    // the exit code at 0. The last row shows that the record also decides whether source-specific
    // joins can work.
    const std::vector<Case> cases = {
        {"sources beyond the listed ones", "239.1.1.1", many, -1, "",
         {"[ok]   Traffic: 900 packets for 239.1.1.1 on eth0 in 3 s, to port 5000, from 192.0.2.2, 192.0.2.3 and more: "
          "120 datagrams from sources beyond these 2"},
         0},
        {"another source than the listed one", "192.0.2.9@232.5.6.1", others, -1, "",
         {"[FAIL] Traffic: no packets for 232.5.6.1 from 192.0.2.9 on eth0 in 3 s; datagrams for 232.5.6.1 arrive from "
          "192.0.2.7 and more: 9 datagrams from sources beyond these 1, not from the listed 192.0.2.9"},
         1},
        {"the service's querier asked lately", "239.1.1.1", many, 10, "IGMPv2",
         {"[ok]   Querier: none in this 3 s look; the running service saw IGMPv2 querier 192.0.2.254 on eth0, asking "
          "every 3 s; the service's last query from 192.0.2.254 came 10 s ago"},
         0},
        {"the service's querier has gone quiet", "239.1.1.1", many, 42, "IGMPv2",
         {"[warn] Querier: none in this 3 s look; the running service saw IGMPv2 querier 192.0.2.254 on eth0, asking "
          "every 3 s; the service's last query from 192.0.2.254 came 42 s ago: longer than the membership interval"},
         0},
        {"a source-specific line and the service's IGMPv2 querier", "192.0.2.2@232.5.6.1", many, 10, "IGMPv2",
         {"[FAIL] Source filter: source-specific joins cannot work: the querier 192.0.2.254 on eth0 asks in IGMPv2"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the healthy host and replaces only the answers the row is about.
        DiagnosisEnvironment environment = Faked(0, 1024);
        environment.observe = [&c](const GroupLine &, const std::string &, int) { return c.seen; };
        environment.receive = [&c](const GroupLine &, const std::vector<uint16_t> &, const std::function<void()> &during) {
            during();
            Delivery got;
            // Delivered as many as were seen, so Delivery agrees with Traffic and adds no failure
            // of its own.
            got.datagrams = c.seen.packets;
            return got;
        };
        // Left unset for -1, which is how the diagnosis learns that no service runs.
        if (c.lastQuerySecondsAgo >= 0)
            environment.querierRecord = [&c, now] {
                return std::vector<observe::QuerierReport>{
                    {"eth0", AF_INET, "192.0.2.254", c.recordVersion, 3, now - c.lastQuerySecondsAgo * 1000000000},
                    {"eth1", AF_INET, "192.0.2.253", "IGMPv3", 125, now}};
            };
        // A fixed clock, the same one the records are dated by, so that the ages in the output are
        // exactly 10 s and 42 s.
        environment.nowNs = [now] { return now; };
        Settings settings;
        settings.multicast.groups = {c.line};
        std::ostringstream out;
        EXPECT_EQ(RunDiagnosis(settings, "", environment, out), c.exitCode) << out.str();
        ExpectLines(out.str(), c.expected);
    }
}

// Checks how one stream report becomes the Stream line: which parts are printed depends on the
// kind, and loss or errors turn [ok] into [warn].
TEST(DiagnosisTest, TheStreamLineGivesTheLooksFigures)
{
    struct Case {
        const char *name;
        // Empty when the look has no stream report; the line must then be absent, not skipped.
        std::optional<observe::StreamReport> stream;
        const char *expected; // empty: no Stream line
    };
    // Filled by position. The expected line shows the figures: 3 lost of 3000 is 0.10 %, 1 late, 2
    // duplicate, a jitter of 0.00042 s printed as 0.42 ms, and 3 continuity errors in 20979 TS
    // packets.
    observe::StreamReport rtpTs{"eth0", "239.1.1.1", "", "rtp+ts", 1, 3000, 3, 1, 2, 0.00042, 20979, 3, 0, -1, 0};
    // Copied from the report with loss, then cleared of its errors. The TS packet count stays in
    // it on purpose: with the kind "rtp" it must not be printed.
    observe::StreamReport clean = rtpTs;
    clean.lost = clean.late = clean.duplicates = clean.continuityErrors = 0;
    clean.kind = "rtp";
    // A negative jitter means it is unknown, and the line leaves it out instead of printing a
    // number.
    clean.jitterSeconds = -1;
    clean.sources = 2;
    // Still carries the 3 lost RTP packets, which must not show for bare MPEG-TS.
    observe::StreamReport ts = rtpTs;
    ts.kind = "ts";
    observe::StreamReport none = rtpTs;
    none.kind = "none";
    const Case cases[] = {
        {"RTP with TS inside, with loss", rtpTs,
         "[warn] Stream: RTP: 3 of 3,000 packets lost (0.10 %), 1 late, 2 duplicate, jitter 0.42 ms; MPEG-TS: 3 "
         "continuity errors and 0 sync byte errors in 20,979 TS packets in 3 s\n"},
        {"clean RTP of two sources, its clock unknown", clean,
         "[ok]   Stream: RTP: 0 of 3,000 packets lost (0.00 %), 0 late, 0 duplicate; 2 sources in 3 s\n"},
        {"bare MPEG-TS", ts, "[warn] Stream: MPEG-TS: 3 continuity errors and 0 sync byte errors in 20,979 TS packets in 3 s\n"},
        {"neither", none, "[skip] Stream: neither RTP nor MPEG-TS; its packets are counted only\n"},
        {"no streams", std::nullopt, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosisEnvironment environment = Faked(0, 1024);
        // A copy taken before the member is replaced. The new function calls it for the ordinary
        // figures and adds only the stream.
        const auto faked = environment.observe;
        environment.observe = [&](const GroupLine &line, const std::string &interface, int seconds) {
            Observation seen = faked(line, interface, seconds);
            seen.stream = c.stream;
            return seen;
        };
        Settings settings;
        settings.multicast.groups = {"239.1.1.1"};
        std::ostringstream out;
        RunDiagnosis(settings, "", environment, out);
        // Tests the first character, so an empty string asks for no Stream line at all. Otherwise
        // the line must stand after Traffic and before Local sockets. The exit code is not looked
        // at here.
        if (*c.expected)
            ExpectLines(out.str(), {"[ok]   Traffic: ", c.expected, "Local sockets"});
        else
            EXPECT_EQ(out.str().find("Stream:"), std::string::npos) << out.str();
    }
}

} // namespace
