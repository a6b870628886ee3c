// Joins against the real kernel, inside network namespaces the test makes.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

#include "Log.h"
#include "MembershipSession.h"
#include "Settings.h"
#include "SocketApi.h"
#include "TestNetwork.h"
#include "UdpClient.h"

namespace {

constexpr uint16_t Port = 45454;

class Socket {
public:
    Socket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd;
};

class JoinGroupsKernelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { network = new TestNetwork(); }
    static void TearDownTestSuite()
    {
        delete network;
        network = nullptr;
    }

    void SetUp() override
    {
        if (!network->skipReason.empty())
            GTEST_SKIP() << "Skipped: " << network->skipReason;
        inJoiner = std::make_unique<ScopedNetns>(network->joiner);
        ASSERT_TRUE(inJoiner->entered);
        // Created inside the namespace: its routing socket watches that one.
        CMembershipSession::Environment environment = CMembershipSession::Environment::System();
        environment.log = [this](const std::string &text) { logged.push_back(text); };
        environment.warn = [this](const std::string &text) { warnings.push_back(text); };
        session = std::make_unique<CMembershipSession>(std::move(environment));
        settings.multicast.bindAddress = TestNetwork::JoinerAddress;
        settings.multicast.groups.clear();
    }

    void TearDown() override
    {
        session.reset();
        inJoiner.reset();
        CSingleton<CLog>::Destroy();
    }

    JoinReport Join() { return session->Join(settings, JoinOrigin::User); }

    std::map<std::string, int> Joined() { return IgmpMemberships()[TestNetwork::JoinerDevice]; }

    // A plain socket in the joining namespace, bound to the port only, receives
    // what the host as a whole is a member of.
    bool Arrives(const std::string &group)
    {
        Socket receiver;
        const int on = 1;
        ::setsockopt(receiver.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(Port);
        if (::bind(receiver.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return false;
        timeval timeout{0, 300000};
        ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        {
            ScopedNetns inPeer(network->peer);
            Socket sender;
            in_addr interface{};
            ::inet_pton(AF_INET, TestNetwork::PeerAddress, &interface);
            ::setsockopt(sender.fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(Port);
            ::inet_pton(AF_INET, group.c_str(), &to.sin_addr);
            const char payload[] = "hello";
            if (::sendto(sender.fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
                return false;
        }
        char buffer[64];
        return ::recv(receiver.fd, buffer, sizeof buffer, 0) == sizeof "hello";
    }

    static TestNetwork *network;
    std::unique_ptr<ScopedNetns> inJoiner;
    Settings settings;
    std::unique_ptr<CMembershipSession> session;
    std::vector<std::string> warnings;
    std::vector<std::string> logged;
};

TestNetwork *JoinGroupsKernelTest::network = nullptr;

TEST_F(JoinGroupsKernelTest, JoinedGroupsAreListedAndReceiveTraffic)
{
    settings.multicast.groups = {"239.1.2.3", "239.1.2.4"};
    Join();

    const auto joined = Joined();
    EXPECT_EQ(joined.count("239.1.2.3"), 1u);
    EXPECT_EQ(joined.count("239.1.2.4"), 1u);
    EXPECT_TRUE(Arrives("239.1.2.3"));
    EXPECT_FALSE(Arrives("239.1.2.9")) << "a group that was not joined must not be delivered";

    session.reset();
    EXPECT_EQ(Joined().count("239.1.2.3"), 0u) << "closing the client drops its memberships";
}

TEST_F(JoinGroupsKernelTest, SecondJoinLeavesExactlyOneMembershipPerGroup)
{
    settings.multicast.groups = {"239.1.3.1", "239.1.3.2"};
    Join();
    Join();
    const auto joined = Joined();
    EXPECT_EQ(joined.at("239.1.3.1"), 1);
    EXPECT_EQ(joined.at("239.1.3.2"), 1);
}

TEST_F(JoinGroupsKernelTest, FiftyGroupsAreAllJoinedPastThePerSocketLimit)
{
    for (int i = 1; i <= 50; ++i)
        settings.multicast.groups.push_back("239.2.0." + std::to_string(i));
    Join();
    const auto joined = Joined();
    for (const auto &group : settings.multicast.groups)
        EXPECT_EQ(joined.count(group), 1u) << group;
    EXPECT_GT(session->Client()->Binding().SocketCount(), 1u);
    EXPECT_TRUE(Arrives("239.2.0.50"));
}

TEST_F(JoinGroupsKernelTest, WildcardBindAddressJoinsThroughTheRoute)
{
    settings.multicast.bindAddress = "0.0.0.0";
    settings.multicast.groups = {"239.1.4.1"};
    Join();
    EXPECT_EQ(Joined().count("239.1.4.1"), 1u);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(JoinGroupsKernelTest, AddressNoInterfaceHasIsTheHandledRefusal)
{
    settings.multicast.groups = {"239.1.5.1"};
    Join();
    ASSERT_EQ(Joined().count("239.1.5.1"), 1u);

    settings.multicast.bindAddress = "192.0.2.99";
    Join();
    EXPECT_EQ(warnings,
              std::vector<std::string>{"Failed to bind to 192.0.2.99 address: Cannot assign requested address"});
    EXPECT_EQ(Joined().count("239.1.5.1"), 0u) << "the previous socket's memberships are gone too";
}

TEST_F(JoinGroupsKernelTest, ManyJoinsLeakNoDescriptor)
{
    settings.multicast.groups = {"239.1.6.1", "239.1.6.2"};
    Join();
    const size_t before = OpenDescriptorCount();
    for (int i = 0; i < 1000; ++i)
        Join();
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(Joined().at("239.1.6.1"), 1);
}

} // namespace
