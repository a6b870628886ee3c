// The newer forms of the group list against the real kernel, inside network
// namespaces the test makes: source-specific, IPv6 and range entries.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "Log.h"
#include "MembershipSession.h"
#include "Settings.h"
#include "SocketApi.h"
#include "SourceFilter.h"
#include "SharedNetwork.h"
#include "TestNetwork6.h"
#include "UdpClient.h"

namespace {

class GroupFormsKernelTest : public SharedNetworkTest<TestNetwork6> {
protected:

    void SetUp() override
    {
        SharedNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        session = NewSession();
        settings.multicast.bindAddress = TestNetwork6::JoinerAddress;
        settings.multicast.groups.clear();
    }

    void TearDown() override
    {
        session.reset();
        inJoiner.reset();
        CSingleton<CLog>::Destroy();
    }

    std::unique_ptr<CMembershipSession> NewSession()
    {
        return std::make_unique<CMembershipSession>(CMembershipSession::Environment::System());
    }

    JoinReport Join() { return session->Join(settings, JoinOrigin::User); }

    // A socket bound to the port only, with no memberships of its own: it
    // receives what the host as a whole admits.
    static std::unique_ptr<TestSocket> Receiver(int family, uint16_t port)
    {
        auto socket = std::make_unique<TestSocket>(family);
        const int on = 1;
        ::setsockopt(socket->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return BindToPort(socket->fd, family, port) ? std::move(socket) : nullptr;
    }

    // Only the named source gets through to the host: a datagram from the
    // peer's other address, sent first, must not arrive.
    void OnlySourceArrives(const std::string &source, const std::string &other, const std::string &group,
                           uint16_t port)
    {
        const auto receiver = Receiver(group.find(':') != std::string::npos ? AF_INET6 : AF_INET, port);
        ASSERT_TRUE(receiver);
        ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, other, group, port, "from " + other));
        ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, source, group, port, "from " + source));
        EXPECT_EQ(Receive(receiver->fd), "from " + source) << group;
        EXPECT_EQ(Receive(receiver->fd, 300), "") << group << ": only the source's datagram may arrive";
    }

    bool Arrives(const std::string &group, uint16_t port)
    {
        const bool v6 = group.find(':') != std::string::npos;
        const auto receiver = Receiver(v6 ? AF_INET6 : AF_INET, port);
        return receiver
            && SendFrom(network->peer, network->peerIndex, v6 ? TestNetwork6::PeerAddress6 : TestNetwork6::PeerAddress,
                        group, port, "hello")
            && Receive(receiver->fd) == "hello";
    }

    std::map<std::string, int> Joined4() { return IgmpMemberships()[TestNetwork6::JoinerDevice]; }

    std::set<std::string> Joined6()
    {
        std::set<std::string> groups;
        for (const KernelGroup &m : ParseIgmp6Groups(ReadIgmp6Text()))
            if (m.device == TestNetwork6::JoinerDevice)
                groups.insert(m.group.ToString());
        return groups;
    }

    // (device index, group, source) as /proc/net/mcfilter lists them.
    static std::set<std::tuple<unsigned, std::string, std::string>> McFilter()
    {
        std::set<std::tuple<unsigned, std::string, std::string>> result;
        std::ifstream in("/proc/thread-self/net/mcfilter");
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            unsigned index = 0;
            std::string device, group, source;
            if (!(fields >> index >> device >> group >> source))
                continue;
            // Printed as numbers in host order.
            in_addr g{}, s{};
            g.s_addr = htonl(static_cast<uint32_t>(std::stoul(group, nullptr, 16)));
            s.s_addr = htonl(static_cast<uint32_t>(std::stoul(source, nullptr, 16)));
            char gt[INET_ADDRSTRLEN], st[INET_ADDRSTRLEN];
            result.emplace(index, ::inet_ntop(AF_INET, &g, gt, sizeof gt), ::inet_ntop(AF_INET, &s, st, sizeof st));
        }
        return result;
    }

    Settings settings;
    std::unique_ptr<CMembershipSession> session;
};

TEST_F(GroupFormsKernelTest, SourceSpecificEntryAdmitsOnlyItsSource)
{
    settings.multicast.groups = {std::string(TestNetwork6::PeerAddress) + "@232.5.1.1 market data"};
    const JoinReport report = Join();
    ASSERT_EQ(report.joined, 1u) << RefusalText(report, "; ");

    // The device's most recent join has sources, so the kernel's own file shows it.
    EXPECT_EQ(McFilter().count({network->joinerIndex, "232.5.1.1", TestNetwork6::PeerAddress}), 1u);
    SourceFilter filter;
    in_addr interface{}, group{};
    ::inet_pton(AF_INET, TestNetwork6::JoinerAddress, &interface);
    ::inet_pton(AF_INET, "232.5.1.1", &group);
    ASSERT_EQ(ReadSourceFilterV4(session->Plan().states[0].fd, interface, group, filter), 0);
    EXPECT_EQ(filter.mode, static_cast<uint32_t>(MCAST_INCLUDE));
    ASSERT_EQ(filter.sources.size(), 1u);
    EXPECT_EQ(filter.sources[0].ToString(), TestNetwork6::PeerAddress);

    const MembershipRow row = session->Rows().at(0);
    EXPECT_EQ(row.state, "joined");
    EXPECT_EQ(row.source, TestNetwork6::PeerAddress);
    EXPECT_EQ(row.interface, TestNetwork6::JoinerDevice);
    EXPECT_EQ(row.label, "market data");
    OnlySourceArrives(TestNetwork6::PeerAddress, TestNetwork6::PeerOtherAddress, "232.5.1.1", 45471);
}

TEST_F(GroupFormsKernelTest, SourceSpecificEntriesGrowIntoFurtherSockets)
{
    // 32 groups from one source, past the 20 memberships of a socket, and
    // twelve sources of one group, past the ten a socket may name.
    settings.multicast.groups = {std::string(TestNetwork6::PeerAddress) + "@232.5.2.0/27"};
    for (int i = 10; i < 22; ++i)
        settings.multicast.groups.push_back("198.51.100." + std::to_string(i) + "@232.5.3.1");
    // The same group from any source: on a socket that holds it with
    // sources the kernel would refuse it as in use.
    settings.multicast.groups.push_back("232.5.3.1");
    const JoinReport report = Join();
    EXPECT_EQ(report.joined, 45u) << RefusalText(report, "; ");
    EXPECT_GE(session->Client()->SocketCount(CUdpClient::Pool::Source4), 3u);
    EXPECT_EQ(session->StatusText(), "45 of 45 groups joined");
    const auto joined = Joined4();
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(joined.count("232.5.2." + std::to_string(i)), 1u) << i;
}

TEST_F(GroupFormsKernelTest, IPv6GroupsAreListedAndReceiveTraffic)
{
    for (const char *bind : {TestNetwork6::JoinerAddress, "0.0.0.0"}) {
        SCOPED_TRACE(bind);
        settings.multicast.bindAddress = bind;
        settings.multicast.groups = {"ff3e::8000:11 studio",
                                     "[" + std::string(TestNetwork6::PeerAddress6) + "]@[ff3e::8000:12]"};
        const JoinReport report = Join();
        ASSERT_EQ(report.joined, 2u) << RefusalText(report, "; ");
        const auto joined = Joined6();
        EXPECT_EQ(joined.count("ff3e::8000:11"), 1u);
        EXPECT_EQ(joined.count("ff3e::8000:12"), 1u);
        EXPECT_EQ(session->StatusText(), "2 of 2 groups joined");
        const std::vector<MembershipRow> rows = session->Rows();
        EXPECT_EQ(rows.at(0).family, "IPv6");
        EXPECT_EQ(rows.at(0).interface, TestNetwork6::JoinerDevice);
        EXPECT_EQ(rows.at(1).state, "joined") << "read from the socket's own filter";

        EXPECT_TRUE(Arrives("ff3e::8000:11", 45472));
        EXPECT_FALSE(Arrives("ff3e::8000:13", 45472)) << "a group that was not joined";
        OnlySourceArrives(TestNetwork6::PeerAddress6, TestNetwork6::PeerOtherAddress6, "ff3e::8000:12", 45473);
    }
    session.reset();
    EXPECT_EQ(Joined6().count("ff3e::8000:11"), 0u) << "closing the client drops its memberships";
}

TEST_F(GroupFormsKernelTest, IPv6GroupsAndSourcesGrowIntoFurtherSockets)
{
    // About 2,300 groups fill a socket's option memory at the default optmem_max.
    for (int i = 1; i <= 2500; ++i) {
        char group[32];
        std::snprintf(group, sizeof group, "ff3e::9:%x", i);
        settings.multicast.groups.push_back(group);
    }
    // And 70 sources of one group, past the 64 of net.ipv6.mld_max_msf.
    for (int i = 1; i <= 70; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "2001:db8::1:%x@ff3e::7:1", i);
        settings.multicast.groups.push_back(line);
    }
    const JoinReport report = Join();
    EXPECT_EQ(report.joined, 2570u) << RefusalText(report, "; ");
    EXPECT_GE(session->Client()->SocketCount(CUdpClient::Pool::AnySource6), 2u);
    EXPECT_EQ(session->Client()->SocketCount(CUdpClient::Pool::Source6), 2u);
    size_t listed = 0;
    for (const std::string &group : Joined6())
        listed += group.rfind("ff3e::9:", 0) == 0;
    EXPECT_EQ(listed, 2500u);
    EXPECT_EQ(session->StatusText(), "2570 of 2570 groups joined") << "the sources read back from both sockets";
}

TEST_F(GroupFormsKernelTest, SlashTwentyFourRangeGives256Memberships)
{
    settings.multicast.groups = {"239.20.1.0/24 lab"};
    const JoinReport report = Join();
    EXPECT_EQ(report.joined, 256u);
    const auto joined = Joined4();
    size_t inRange = 0;
    for (const auto &[group, users] : joined)
        inRange += group.rfind("239.20.1.", 0) == 0 && users == 1;
    EXPECT_EQ(inRange, 256u);
    EXPECT_EQ(session->StatusText(), "256 of 256 groups joined");
    EXPECT_EQ(session->Rows().at(255).group, "239.20.1.255");
    EXPECT_TRUE(Arrives("239.20.1.255", 45474));
}

// The lines joined as a list was read before the group-line parser: on
// plain sockets, inet_addr of the line for the group, of the bind address
// for the interface, a further socket whenever one is full.
void JoinAsBefore(const std::vector<std::string> &groups, const std::string &bindAddress, std::vector<int> &sockets)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
    for (const std::string &group : groups) {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = ::inet_addr(group.c_str());
        request.imr_interface.s_addr = ::inet_addr(bindAddress.c_str());
        if (sockets.empty() || ::setsockopt(sockets.back(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            sockets.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ::bind(sockets.back(), reinterpret_cast<const sockaddr *>(&local), sizeof local);
            ::setsockopt(sockets.back(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
        }
    }
}

TEST_F(GroupFormsKernelTest, PlainListJoinsExactlyAsBefore)
{
    // Thirty plain lines, lenient forms and labels among them, joined once
    // as every line was always read and once with the group-line parser.
    std::vector<std::string> lines;
    for (int i = 1; i <= 27; ++i)
        lines.push_back("239.30.0." + std::to_string(i));
    lines.push_back("0xef1e0064");
    lines.push_back("239.30.0.101 desk");
    lines.push_back("239.30.102");
    settings.multicast.groups = lines;

    const std::string &bind = settings.multicast.bindAddress;
    std::vector<int> before;
    JoinAsBefore(lines, bind, before);
    const auto asBefore = Joined4();
    for (auto fd = before.rbegin(); fd != before.rend(); ++fd)
        ::close(*fd);
    ASSERT_EQ(asBefore.size(), 31u) << "the thirty and all-hosts";
    EXPECT_TRUE(Joined4().count("239.30.0.1") == 0);

    const JoinReport parsed = Join();
    EXPECT_EQ(parsed.joined, 30u);
    EXPECT_EQ(Joined4(), asBefore);
    EXPECT_EQ(Joined4().count("239.30.0.100"), 1u);
    EXPECT_EQ(Joined4().count("239.30.0.102"), 1u);
    EXPECT_EQ(session->Client()->SocketCount(), 2u) << "twenty on the first socket, as before";
    EXPECT_EQ(session->Client()->SocketCount(CUdpClient::Pool::Source4), 0u);
    EXPECT_EQ(session->StatusText(), "30 of 30 groups joined");
}

} // namespace
