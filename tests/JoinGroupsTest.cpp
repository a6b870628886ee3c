#include <gtest/gtest.h>

#include "FakeSocketApi.h"
#include "JoinGroups.h"
#include "Log.h"
#include "Settings.h"
#include "SocketError.h"
#include "UdpClient.h"

namespace {

struct Warning {
    std::string text;
    std::string caption;
};

class JoinGroupsTest : public ::testing::Test {
protected:
    void SetUp() override { CSingleton<CLog>::Instance()->callbackLog.Bind<&JoinGroupsTest::OnLog>(this); }
    void TearDown() override { CSingleton<CLog>::Destroy(); }

    // The message without the logger's time prefix and line break.
    void OnLog(const char *text)
    {
        const std::string line(text);
        logged.push_back(line.substr(CLog::PrefixLength, line.size() - CLog::PrefixLength - 1));
    }

    void Join()
    {
        JoinGroups(client, settings, "Velmora groups",
                   [this](const std::string &text, const std::string &caption) {
                       warnings.push_back({text, caption});
                   },
                   api);
    }

    FakeSocketApi api;
    Settings settings;
    std::unique_ptr<CUdpClient> client;
    std::vector<Warning> warnings;
    std::vector<std::string> logged;
};

TEST_F(JoinGroupsTest, DefaultRecordBindsToTheWildcardAndJoinsItsGroup)
{
    Join();

    ASSERT_EQ(api.created.size(), 1u);
    const int fd = api.created[0];
    EXPECT_TRUE(api.broadcastOn.count(fd));
    EXPECT_EQ(api.bound[fd], "0.0.0.0:0");
    ASSERT_EQ(api.memberships.size(), 1u);
    EXPECT_EQ(api.memberships[0].group, "224.0.1.75");
    EXPECT_EQ(api.memberships[0].interface, "0.0.0.0");
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(logged.empty());
}

TEST_F(JoinGroupsTest, EveryEntryIsRequestedAsItStands)
{
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = {"239.1.1.1", "239.1.1.1", "not an address", "", "192.0.2.7"};
    Join();

    std::vector<std::string> groups;
    for (const auto &m : api.memberships) {
        groups.push_back(m.group);
        EXPECT_EQ(m.interface, "192.0.2.1");
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"239.1.1.1", "239.1.1.1", "255.255.255.255",
                                                "255.255.255.255", "192.0.2.7"}));
}

TEST_F(JoinGroupsTest, SecondJoinClosesTheFirstSocketBeforeOpeningTheNext)
{
    Join();
    const int first = api.created.at(0);
    Join();

    ASSERT_EQ(api.created.size(), 2u);
    ASSERT_EQ(api.closed.size(), 1u);
    EXPECT_EQ(api.closed[0], first);
    EXPECT_EQ(api.open, std::set<int>{api.created[1]});
    client.reset();
    EXPECT_TRUE(api.open.empty());
}

TEST_F(JoinGroupsTest, EmptyBindAddressBindsNothingAndNamesInterfaceNone)
{
    settings.multicast.bindAddress = "";
    Join();
    ASSERT_EQ(api.created.size(), 1u);
    EXPECT_TRUE(api.bound.empty());
    ASSERT_EQ(api.memberships.size(), 1u);
    EXPECT_EQ(api.memberships[0].interface, "255.255.255.255");
}

TEST_F(JoinGroupsTest, EmptyListWithEmptyBindAddressCreatesNoSocket)
{
    settings.multicast.bindAddress = "";
    settings.multicast.groups.clear();
    Join();
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->HasSocket());
    EXPECT_TRUE(api.created.empty());
}

TEST_F(JoinGroupsTest, EmptyListWithBindAddressBindsButJoinsNothing)
{
    settings.multicast.groups.clear();
    Join();
    ASSERT_EQ(api.created.size(), 1u);
    EXPECT_EQ(api.bound.size(), 1u);
    EXPECT_TRUE(api.memberships.empty());
}

TEST_F(JoinGroupsTest, RefusedBindIsReportedOnceAndJoinsNothing)
{
    settings.multicast.bindAddress = "192.0.2.99";
    api.bindError = EADDRNOTAVAIL;
    Join();

    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "Failed to bind to 192.0.2.99 address");
    EXPECT_EQ(warnings[0].caption, "Velmora groups");
    EXPECT_EQ(logged, std::vector<std::string>{"Failed to bind to 192.0.2.99 address"});
    EXPECT_TRUE(api.memberships.empty());
    EXPECT_NE(client, nullptr);
}

TEST_F(JoinGroupsTest, OtherErrorsLeaveTheJoinWithTheirOwnText)
{
    struct Case {
        const char *name;
        std::string bindAddress;
        int socketError, broadcastError, bindError;
        std::string text;
    };
    const Case cases[] = {
        {"not an address", "10.0.0.300", 0, 0, 0, "10.0.0.300 is not a valid IP address."},
        {"in use", "0.0.0.0", 0, 0, EADDRINUSE, "Could not bind socket. Address and port are already in use."},
        {"no socket", "0.0.0.0", EMFILE, 0, 0, "Cannot allocate socket."},
        {"no broadcast", "0.0.0.0", 0, EPERM, 0, "Socket Error # 1\nOperation not permitted."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        api = FakeSocketApi();
        api.socketError = c.socketError;
        api.broadcastError = c.broadcastError;
        api.bindError = c.bindError;
        settings.multicast.bindAddress = c.bindAddress;
        warnings.clear();
        logged.clear();
        try {
            Join();
            ADD_FAILURE() << "no error";
        } catch (const ESocketLayerError &error) {
            EXPECT_EQ(error.what(), c.text);
        }
        EXPECT_TRUE(warnings.empty());
        EXPECT_TRUE(logged.empty());
        EXPECT_NE(client, nullptr);
        EXPECT_TRUE(api.memberships.empty());
    }
}

TEST_F(JoinGroupsTest, RefusedRequestEndsTheJoinWithTheEarlierGroupsJoined)
{
    settings.multicast.groups = {"239.0.0.1", "239.0.0.2", "239.0.0.3"};
    api.refusedGroups["239.0.0.2"] = ENODEV;
    try {
        Join();
        ADD_FAILURE() << "no error";
    } catch (const ESocketError &error) {
        EXPECT_EQ(error.ErrorCode(), ENODEV);
        EXPECT_EQ(std::string(error.what()), "Socket Error # 19\nNo such device.");
    }
    EXPECT_EQ(api.GroupsOn(api.created.at(0)), std::vector<std::string>{"239.0.0.1"});
    EXPECT_TRUE(logged.empty());
}

TEST_F(JoinGroupsTest, FullSocketGetsASecondOneSetUpLikeIt)
{
    settings.multicast.bindAddress = "192.0.2.1";
    api.membershipsPerSocket = 2;
    for (int i = 1; i <= 5; ++i)
        settings.multicast.groups.push_back("239.0.0." + std::to_string(i));
    Join();

    ASSERT_EQ(api.created.size(), 3u);
    for (const int fd : api.created) {
        EXPECT_TRUE(api.broadcastOn.count(fd));
        EXPECT_EQ(api.bound[fd], "192.0.2.1:0");
    }
    EXPECT_EQ(api.GroupsOn(api.created[0]), (std::vector<std::string>{"224.0.1.75", "239.0.0.1"}));
    EXPECT_EQ(api.GroupsOn(api.created[1]), (std::vector<std::string>{"239.0.0.2", "239.0.0.3"}));
    EXPECT_EQ(api.GroupsOn(api.created[2]), (std::vector<std::string>{"239.0.0.4", "239.0.0.5"}));
    client.reset();
    EXPECT_TRUE(api.open.empty());
}

TEST_F(JoinGroupsTest, SocketThatTakesNoMembershipAtAllStillFails)
{
    api.membershipsPerSocket = 0;
    try {
        Join();
        ADD_FAILURE() << "no error";
    } catch (const ESocketError &error) {
        EXPECT_EQ(error.ErrorCode(), ENOBUFS);
        EXPECT_NE(std::string(error.what()).find("net.ipv4.igmp_max_memberships"), std::string::npos);
    }
    EXPECT_EQ(api.created.size(), 2u);
    client.reset();
    EXPECT_TRUE(api.open.empty());
}

} // namespace
