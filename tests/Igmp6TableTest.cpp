// The reader of the kernel's IPv6 membership table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "GroupAddress.h"
#include "KernelGroups.h"
#include "SharedNetwork.h"
#include "TestNetwork6.h"

namespace {

// Checks the parser of the kernel's IPv6 membership table on fixed text, then against a live
// namespace. The parser's tests need no network: text goes in and a vector of entries comes out.
// The kernel test joins a group with a plain socket and looks the entry up through the same
// parser, so the count of users before, during and after the join shows that the parser reads what
// the kernel writes.
TEST(Igmp6TableTest, ParsesRecordedTable)
{
    // As this kernel prints it, with a timer running on one entry, a name of
    // full length, and lines that do not have the layout.
    const std::string recorded =
        "1    lo              ff020000000000000000000000000001     1 0000000C 0\n"
        "4    eth0            ff0200000000000000000001ff000002     1 00000004 0\n"
        "4    eth0            ff3e0000000000000000000080000001     2 00000005 37\n"
        "12   averylongname15 ff050000000000000000000000000002     1 0000000c 0\n"
        "\n"
        "5    eth1            ff02xx00000000000000000000000001     1 00000004 0\n"
        "6    eth2            ff02000000000000000000000000001      1 00000004 0\n"
        "8    eth4            ff020000000000000000000000000001     1 0000000G 0\n"
        "9    eth5            ff020000000000000000000000000001     1 00000004\n"
        "7    eth3\n";
    const auto table = ParseIgmp6Groups(recorded);

    // The first four lines count. The rest are dropped one by one: an empty line, xx among the hex
    // digits, 31 digits instead of 32, a G in the flags, no last column, and a line that ends
    // after the name.
    ASSERT_EQ(table.size(), 4u);
    for (const KernelGroup &group : table)
        EXPECT_EQ(group.family, AF_INET6);
    EXPECT_EQ(table[0].deviceIndex, 1u);
    EXPECT_EQ(table[0].device, "lo");
    EXPECT_EQ(table[0].group.ToString(), "ff02::1");
    EXPECT_EQ(table[0].users, 1);
    EXPECT_EQ(table[1].group.ToString(), "ff02::1:ff00:2");
    EXPECT_EQ(table[2].device, "eth0");
    // The 32 digits are eight groups of four: ff3e, five of zeros, 8000 and 0001, which shorten to
    // ff3e::8000:1.
    EXPECT_EQ(table[2].group.ToString(), "ff3e::8000:1");
    EXPECT_EQ(table[2].users, 2);
    EXPECT_EQ(table[3].deviceIndex, 12u);
    EXPECT_EQ(table[3].device, "averylongname15");
    EXPECT_EQ(table[3].group.ToString(), "ff05::2");
}

TEST(Igmp6TableTest, MissingTableGivesNoText)
{
    EXPECT_EQ(KernelTableText("no-such-table"), "");
    EXPECT_TRUE(ParseIgmp6Groups("").empty());
}

class Igmp6KernelTest : public SharedNetworkTest<TestNetwork6> {
protected:
    // Users of `group` on the joiner's device, as the joiner's namespace lists them; 0 when absent.
    static int Users(const std::string &group)
    {
        const std::string text = ReadIgmp6Text();
        // EXPECT rather than ASSERT, since ASSERT needs a function returning void. An unreadable
        // table fails here instead of passing as a group that is absent.
        EXPECT_NE(text, "") << "the namespace's /proc/net/igmp6 could not be read";
        const auto table = ParseIgmp6Groups(text);
        // Groups are compared as text, so `group` has to be in the shortened form that ToString
        // gives.
        const auto found = std::find_if(table.begin(), table.end(), [&](const KernelGroup &entry) {
            return entry.device == TestNetwork6::JoinerDevice && entry.group.ToString() == group;
        });
        if (found == table.end())
            return 0;
        EXPECT_EQ(found->deviceIndex, network->joinerIndex);
        return found->users;
    }

};

TEST_F(Igmp6KernelTest, JoinedGroupIsListedAndItsDatagramArrives)
{
    constexpr uint16_t Port = 45460;
    const std::string group = "ff3e::8000:1";
    // Without this zero, the 1 counted after the join would not prove that the join made the
    // entry.
    ASSERT_EQ(Users(group), 0);

    {
        // The inner block ends the socket's life before the last count.
        TestSocket socket(AF_INET6);
        ASSERT_GE(socket.fd, 0);
        ASSERT_TRUE(BindToPort(socket.fd, AF_INET6, Port));
        group_req request{};
        request.gr_interface = network->joinerIndex;
        request.gr_group = GroupAddress::FromV6([&] {
            in6_addr address{};
            ::inet_pton(AF_INET6, group.c_str(), &address);
            return address;
        }()).ToSockaddr();
        ASSERT_EQ(::setsockopt(socket.fd, IPPROTO_IPV6, MCAST_JOIN_GROUP, &request, sizeof request), 0)
            << std::strerror(errno);

        EXPECT_EQ(Users(group), 1);
        ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, TestNetwork6::PeerAddress6, group, Port, "mld"));
        EXPECT_EQ(Receive(socket.fd), "mld");
    }
    EXPECT_EQ(Users(group), 0) << "closing the socket leaves the group";
}

} // namespace
