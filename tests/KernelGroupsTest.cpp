// The readers of the kernel's membership tables: the /proc parsers, the
// routing dump through a fake with faults, and both against the real kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include <net/if.h>

#include "FakeNetlinkApi.h"
#include "KernelGroups.h"
#include "KernelTables.h"
#include "SharedNetwork.h"
#include "TestNetwork6.h"
#include "TestSockets.h"

namespace {

using Fake = FakeNetlinkApi;

// (index, device, group, users) of each entry, in order.
std::vector<std::string> Texts(const std::vector<KernelGroup> &groups)
{
    // The " family?" suffix appears only when an entry's own family differs from that of its
    // address. No expected list contains it, so such an entry fails the comparison without a check
    // of its own.
    std::vector<std::string> texts;
    for (const KernelGroup &group : groups)
        texts.push_back(std::to_string(group.deviceIndex) + " " + group.device + " " + group.group.ToString() + " "
                        + std::to_string(group.users) + (group.family == group.group.family ? "" : " family?"));
    return texts;
}

TEST(KernelGroupsTest, ParsesTheTableAsTheKernelPrintsIt)
{
    // Group addresses are hexadecimal with the bytes reversed: 030201EF reads from the end as
    // EF.01.02.03, which is 239.1.2.3. The unreadable group is skipped and device 7 stays current,
    // but the garbage line ends device 7, so 040201EF after it is left out. The last line has no
    // newline and must still be read.
    const std::string table = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                              "1\tlo        :     1      V3\n"
                              "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
                              "7\tvm-join-longname:     2      V2\n"
                              "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
                              "\t\t\t\t030201EF     2 1:00000A3C\t\t1\n"
                              "\t\t\t\tnot-hex!     1 0:00000000\t\t0\n"
                              "garbage line\n"
                              "\t\t\t\t040201EF     1 0:00000000\t\t0\n"
                              "9\teth9      :     1      V1\n"
                              "\t\t\t\tFFFFFFEF     3 0:00000000\t\t0";
    EXPECT_EQ(Texts(ParseIgmpTable(table)), (std::vector<std::string>{
                                                "1 lo 224.0.0.1 1",
                                                "7 vm-join-longname 224.0.0.1 1",
                                                "7 vm-join-longname 239.1.2.3 2",
                                                "9 eth9 239.255.255.255 3",
                                            }))
        << "a group line after a line that is no device line belongs to no device";
    // Versions come from the device lines alone, so the bad lines between them change nothing and
    // all three devices are found.
    EXPECT_EQ(ParseIgmpVersions(table),
              (std::unordered_map<unsigned, std::string>{{1, "V3"}, {7, "V2"}, {9, "V1"}}));
    EXPECT_TRUE(ParseIgmpTable("").empty());
    // The header also contains a colon, as device lines do, and must not be taken for a device.
    EXPECT_TRUE(ParseIgmpVersions("Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n").empty());
}

// A fake whose dump of each family lists two memberships on two devices,
// in two batches as the kernel splits a long answer.
class KernelDumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sets only the names and the answers, not the faults, because a test below calls SetUp
        // again in mid-run to get these answers back.
        netlink.names = {{2, "eth0"}, {5, "eth1"}};
        netlink.dumpAnswers[AF_INET] = {
            Fake::Batch({Fake::MulticastMessage(2, Fake::Ip("224.0.0.1")),
                         Fake::MulticastMessage(2, Fake::Ip("239.1.2.3"))}),
            Fake::Batch({Fake::MulticastMessage(5, Fake::Ip("239.9.9.9")), Fake::DoneMessage()}),
        };
        netlink.dumpAnswers[AF_INET6] = {
            Fake::Batch({Fake::MulticastMessage(2, Fake::Ip("ff02::1")), Fake::MulticastMessage(5, Fake::Ip("ff3e::1")),
                         Fake::DoneMessage()}),
        };
    }

    // The dump as a list, and the same answer read again into compact
    // tables that already hold an entry: they agree, a failed dump leaves
    // the tables as they were, and a device is named once however many
    // groups it lists.
    int Dump(int family, std::vector<std::string> &texts)
    {
        // The first read fills a list, and its error and entries become the measure for the second
        // read below. The caller gets the texts of the first read only.
        std::vector<KernelGroup> groups;
        const int error = DumpKernelGroups(family, netlink, groups);
        texts = Texts(groups);

        // The first read uses up the queued faults, so they are put back for the second read to
        // meet the same failures.
        netlink.dumpFaults = faultsAtStart;
        netlink.sendFaults = sendFaultsAtStart;
        KernelTables tables;
        // This entry stands for what an earlier read left behind. Its device and group appear in
        // no answer of the fake, so it can be told apart from everything the dump adds.
        tables.Add(77, "other", Fake::Ip("239.77.0.1"));
        netlink.nameLookups = 0;
        // The difference in requests is the number of times the second read asked, which the limit
        // on name lookups below needs.
        const size_t requestsBefore = netlink.requests.size();
        EXPECT_EQ(DumpKernelGroups(family, netlink, tables), error);
        const size_t tries = netlink.requests.size() - requestsBefore;
        // Finish comes after the last entry and before the tables are asked for a group.
        tables.Finish();
        // The entry of device 77 is IPv4, so it counts in Size4 only. With the three IPv4
        // memberships of the fixture Size4 is 4 and 3 are listed; after a failed dump Size4 is 1
        // and none are listed, like the empty list.
        const size_t listed = family == AF_INET6 ? tables.Size6() : tables.Size4() - 1;
        EXPECT_EQ(listed, groups.size());
        EXPECT_TRUE(tables.Holds(77, Fake::Ip("239.77.0.1")));
        std::set<unsigned> devices;
        for (const KernelGroup &group : groups) {
            EXPECT_TRUE(tables.Holds(group.deviceIndex, group.group)) << group.group.ToString();
            devices.insert(group.deviceIndex);
        }
        // The 1 is device 77. Groups on eth0 and eth1 make three devices, however many groups each
        // of them has.
        EXPECT_EQ(tables.Devices().size(), 1 + devices.size());
        for (const KernelTables::Device &device : tables.Devices())
            EXPECT_EQ(device.name, device.index == 77 ? "other" : netlink.names[device.index]);
        // After a failed dump the list is empty and so is the set of devices, which would make the
        // limit zero although names may have been looked up before the failure. The limit is
        // therefore checked for successful reads only.
        if (error == 0) {
            // A repeated dump may look the names up again: two devices and two tries allow four
            // lookups.
            EXPECT_LE(static_cast<size_t>(netlink.nameLookups), devices.size() * tries) << "once a device and try";
        }
        return error;
    }

    // The faults a case sets, for the second read of the same answer.
    std::deque<int> faultsAtStart, sendFaultsAtStart;

    // The user count at the end is 0 because the dump does not carry it; only the /proc table
    // does.
    const std::vector<std::string> listed4 = {"2 eth0 224.0.0.1 0", "2 eth0 239.1.2.3 0", "5 eth1 239.9.9.9 0"};
    const std::vector<std::string> listed6 = {"2 eth0 ff02::1 0", "5 eth1 ff3e::1 0"};
    Fake netlink;
};

TEST_F(KernelDumpTest, AsksForTheFamilysMembershipsAndNamesTheirDevices)
{
    std::vector<std::string> texts;
    ASSERT_EQ(Dump(AF_INET, texts), 0);
    EXPECT_EQ(texts, listed4);
    ASSERT_EQ(Dump(AF_INET6, texts), 0);
    EXPECT_EQ(texts, listed6);
    EXPECT_EQ(netlink.requestSockets, 0) << "every request socket is closed";

    // Dump reads twice, so two calls leave four requests: the first two for IPv4, the last two for
    // IPv6. The loop below relies on that order.
    ASSERT_EQ(netlink.requests.size(), 4u) << "each family as a list, then into tables";
    for (size_t i = 0; i < 4; ++i) {
        const std::vector<char> &request = netlink.requests[i];
        // The size is asserted first, so that the header and the ifaddrmsg behind it lie within
        // the buffer when they are read through the casts.
        ASSERT_GE(request.size(), NLMSG_LENGTH(sizeof(ifaddrmsg)));
        const auto *header = reinterpret_cast<const nlmsghdr *>(request.data());
        EXPECT_EQ(header->nlmsg_type, RTM_GETMULTICAST);
        // Compared as a whole, so an additional flag fails as well as a missing one.
        EXPECT_EQ(header->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
        EXPECT_EQ(static_cast<const ifaddrmsg *>(NLMSG_DATA(header))->ifa_family, i < 2 ? AF_INET : AF_INET6);
    }
    // A family without a membership dump is an error, and Dump also checks that the tables were
    // left alone.
    EXPECT_EQ(Dump(AF_PACKET, texts), EAFNOSUPPORT);
}

TEST_F(KernelDumpTest, RetriesInterruptionsAndOverrunsAndReportsWhatCannotBeRead)
{
    std::vector<char> cut = Fake::MulticastMessage(5, Fake::Ip("239.9.9.9"));
    // Only the bytes are cut. The length in the message header stays as it was, so the message
    // claims more than the batch holds.
    cut.resize(cut.size() - 8);
    std::vector<char> interrupted = Fake::MulticastMessage(2, Fake::Ip("224.0.0.1"));
    // The kernel sets this flag when the table changed while it was being dumped, so the answer
    // may be inconsistent.
    reinterpret_cast<nlmsghdr *>(interrupted.data())->nlmsg_flags |= NLM_F_DUMP_INTR;
    std::vector<char> wrongSize = Fake::MulticastMessage(2, Fake::Ip("224.0.0.1"));
    // IFA_MULTICAST, the first attribute, with two of its four bytes.
    reinterpret_cast<rtattr *>(wrongSize.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)))->rta_len = RTA_LENGTH(2);

    // Each case states what a single read does, and Dump performs two. An interrupted call is
    // repeated without a new request, so five EINTR still make one request; an overrun needs a new
    // dump, so one ENOBUFS makes two requests, and three use up the tries and are reported.
    const struct {
        const char *name;
        std::deque<int> sendFaults;
        std::deque<int> dumpFaults;
        std::vector<std::vector<char>> answer; // empty: the fixture's
        int error;
        // Requests that were sent, for one read: a refused send counts as none, and a dump that is
        // asked for three times counts as three.
        size_t requests;
        std::vector<std::string> listed; // none when the dump failed
    } cases[] = {
        {"interrupted sends and receives", {EINTR, EINTR}, {EINTR, EINTR, EINTR}, {}, 0, 1, listed4},
        {"an overrun asks again", {}, {ENOBUFS}, {}, 0, 2, listed4},
        {"overruns past the tries", {}, {ENOBUFS, ENOBUFS, ENOBUFS}, {}, ENOBUFS, 3, {}},
        {"no answer", {}, {EAGAIN}, {}, EAGAIN, 1, {}},
        {"send refused", {EPERM}, {}, {}, EPERM, 0, {}},
        {"no dump for the family", {}, {}, {Fake::ErrorMessage(-EOPNOTSUPP)}, EOPNOTSUPP, 1, {}},
        {"request not understood", {}, {}, {Fake::ErrorMessage(-EINVAL)}, EINVAL, 1, {}},
        {"dump ends in an error", {}, {}, {Fake::Batch({Fake::MulticastMessage(2, Fake::Ip("224.0.0.1")),
                                                         Fake::DoneMessage(-EBUSY)})},
         EBUSY, 1, {}},
        {"a message cut short", {}, {}, {Fake::Batch({Fake::MulticastMessage(2, Fake::Ip("224.0.0.1")), cut})},
         EPROTO, 1, {}},
        {"the table changed meanwhile, every time: the last answer", {}, {},
         {Fake::Batch({interrupted, Fake::DoneMessage()})}, 0, 3, {"2 eth0 224.0.0.1 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have replaced the answer, so a case without its own has to restore
        // the fixture's. SetUp may run here because the faults are set only afterwards.
        if (!c.answer.empty())
            netlink.dumpAnswers[AF_INET] = c.answer;
        else
            SetUp();
        // The count below is per case, so the requests of the case before must go.
        netlink.requests.clear();
        // The faults go to the fake for the first read and to the fixture's copies for the second.
        // Setting only one of them would give the two reads different failures.
        netlink.sendFaults = sendFaultsAtStart = c.sendFaults;
        netlink.dumpFaults = faultsAtStart = c.dumpFaults;
        std::vector<std::string> texts;
        EXPECT_EQ(Dump(AF_INET, texts), c.error);
        EXPECT_EQ(netlink.requests.size(), 2 * c.requests) << "the list, then the tables";
        EXPECT_EQ(texts, c.listed);
        EXPECT_EQ(netlink.requestSockets, 0);
        // Faults left in the queue would mean that the reader gave up before it met all of them.
        EXPECT_TRUE(netlink.dumpFaults.empty());
    }

    // A membership of another family, or whose group has the wrong size, is
    // no membership of this one.
    faultsAtStart.clear();
    sendFaultsAtStart.clear();
    // Three memberships arrive and only the last is kept. The two bad ones are passed over without
    // an error, unlike the message cut short above, which fails the whole dump.
    netlink.dumpAnswers[AF_INET] = {Fake::Batch({Fake::MulticastMessage(2, Fake::Ip("ff02::1")), wrongSize,
                                                 Fake::MulticastMessage(5, Fake::Ip("239.9.9.9")),
                                                 Fake::DoneMessage()})};
    std::vector<std::string> texts;
    EXPECT_EQ(Dump(AF_INET, texts), 0);
    EXPECT_EQ(texts, std::vector<std::string>{"5 eth1 239.9.9.9 0"});
}

// An error from the dump sends ReadKernelGroups to /proc. The fake's devices and groups are made
// up while /proc shows the real ones, so the result tells which source was used.
TEST_F(KernelDumpTest, ReaderFallsBackToTheProcTablesWhenTheDumpFails)
{
    // This thread's /proc tables, whatever namespace it is in.
    const std::vector<std::string> proc4 = Texts(ParseIgmpTable(ReadIgmpTable()));
    const std::vector<std::string> proc6 = Texts(ParseIgmp6Groups(ReadIgmp6Text()));
    // With an empty list the comparisons below would also pass for a reader that returned nothing.
    ASSERT_FALSE(proc4.empty()) << "every IPv4 device that is up holds 224.0.0.1";

    EXPECT_EQ(Texts(ReadKernelGroups(AF_INET, netlink)), listed4) << "the dump where it is answered";
    EXPECT_EQ(Texts(ReadKernelGroups(AF_INET6, netlink)), listed6);

    // The dump now fails in three ways in turn: the kernel answers with an error, gives no answer,
    // or the request socket cannot be opened. Each has to end at the same /proc lists.
    netlink.dumpAnswers[AF_INET] = {Fake::ErrorMessage(-EOPNOTSUPP)};
    EXPECT_EQ(Texts(ReadKernelGroups(AF_INET, netlink)), proc4);
    netlink.dumpAnswers.erase(AF_INET6); // not answered
    EXPECT_EQ(Texts(ReadKernelGroups(AF_INET6, netlink)), proc6);
    // Set last because it stays in force for the remaining reads.
    netlink.requestOpenError = EMFILE;
    EXPECT_EQ(Texts(ReadKernelGroups(AF_INET, netlink)), proc4);
    // A family with neither a dump nor a /proc table gives an empty list.
    EXPECT_TRUE(ReadKernelGroups(AF_UNIX, netlink).empty());
}

// The real kernel: groups joined on the test network's veth, read back by
// the dump and by the /proc tables in the joiner's namespace.
class KernelGroupsKernelTest : public SharedNetworkTest<TestNetwork6> {
protected:
    // Joins `count` groups of `family` on the joiner's device, a socket for
    // every 20 as the kernel's default per-socket limit wants.
    void Join(int family, size_t count)
    {
        // A new socket starts at 0, 20, 40 and so on, so 300 groups take 15 sockets.
        for (size_t i = 0; i < count; ++i) {
            if (i % 20 == 0) {
                sockets.push_back(std::make_unique<TestSocket>(family));
                ASSERT_GE(sockets.back()->fd, 0);
            }
            group_req request{};
            // The device is chosen by index, so the join does not depend on the routing table.
            // group_req serves both families and only the option level differs.
            request.gr_interface = network->joinerIndex;
            // Each index gives its own group. For IPv4 the last byte stays within 1 to 250: index
            // 299 becomes 239.77.1.50. For IPv6 the decimal number is read as hexadecimal digits,
            // which still differ from each other, and index 299 becomes ff3e::77:300.
            const std::string group = family == AF_INET
                ? "239.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)
                : "ff3e::77:" + std::to_string(i + 1);
            request.gr_group = Fake::Ip(group).ToSockaddr();
            const int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
            ASSERT_EQ(::setsockopt(sockets.back()->fd, level, MCAST_JOIN_GROUP, &request, sizeof request), 0)
                << group << ": " << std::strerror(errno);
        }
    }

    static std::set<std::string> Set(const std::vector<KernelGroup> &groups)
    {
        const std::vector<std::string> texts = Texts(groups);
        return {texts.begin(), texts.end()};
    }

    // Without the users, which the dump does not carry.
    static std::set<std::tuple<unsigned, std::string, std::string>> Memberships(const std::vector<KernelGroup> &groups)
    {
        // A set, because the dump and the /proc tables need not list the memberships in the same
        // order.
        std::set<std::tuple<unsigned, std::string, std::string>> result;
        for (const KernelGroup &group : groups)
            result.emplace(group.deviceIndex, group.device, group.group.ToString());
        return result;
    }

    static size_t OnJoiner(const std::vector<KernelGroup> &groups)
    {
        return std::count_if(groups.begin(), groups.end(),
                             [](const KernelGroup &group) { return group.device == TestNetwork6::JoinerDevice; });
    }

    // A membership lasts as long as its socket is open, so the sockets are kept here until the
    // test clears them or ends.
    std::vector<std::unique_ptr<TestSocket>> sockets;
};

TEST_F(KernelGroupsKernelTest, DumpAndProcTablesListTheSameMemberships)
{
    constexpr size_t Count = 300;
    Join(AF_INET, Count);
    Join(AF_INET6, Count);
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        std::vector<KernelGroup> dumped;
        const int error = DumpKernelGroups(family, CNetlinkApi::System(), dumped);
        // These two errors mean that the kernel does not know the request, which is no failure of
        // the reader. Any other error fails the test at the assertion below.
        if (error == EOPNOTSUPP || error == EINVAL)
            GTEST_SKIP() << "this kernel offers no membership dump: " << std::strerror(error);
        ASSERT_EQ(error, 0) << std::strerror(error);
        const std::vector<KernelGroup> proc =
            family == AF_INET ? ParseIgmpTable(ReadIgmpTable()) : ParseIgmp6Groups(ReadIgmp6Text());
        EXPECT_EQ(Memberships(dumped), Memberships(proc));
        // The joined groups and the ones every device has (all-hosts, and
        // for IPv6 the solicited-node groups of its addresses).
        EXPECT_GT(OnJoiner(dumped), Count);
        // Leaves room for up to nine groups that the device holds by itself: with 300 joined, 301
        // to 309 pass. Duplicated entries would go beyond that.
        EXPECT_LT(OnJoiner(dumped), Count + 10);
        // Without a netlink argument the reader uses the real kernel, and must give the same
        // memberships whichever source it takes.
        EXPECT_EQ(Memberships(ReadKernelGroups(family)), Memberships(dumped));
    }
    // Closing the sockets is all it takes to leave the groups. What remains are the device's own,
    // under the same limit of ten.
    sockets.clear();
    for (const int family : {AF_INET, AF_INET6})
        EXPECT_LT(OnJoiner(ReadKernelGroups(family)), 10u) << "closing the sockets left the groups";
}

TEST_F(KernelGroupsKernelTest, VersionsOfTheDevicesAskedFor)
{
    // Puts forty group lines under the joiner's device line, which the reader of versions has to
    // pass over.
    Join(AF_INET, 40);
    const unsigned lo = ::if_nametoindex("lo");
    const unsigned joiner = network->joinerIndex;
    const auto all = ReadIgmpVersions();
    EXPECT_EQ(all, ParseIgmpVersions(ReadIgmpTable()));
    // Asserted because at() below would throw for a device that is missing.
    ASSERT_TRUE(all.count(lo) && all.count(joiner));
    EXPECT_EQ(all.at(joiner), "V3") << "the kernel's default";
    // With a list of indexes only those devices are returned, so lo is absent although it is in
    // the full map.
    EXPECT_EQ(ReadIgmpVersions({joiner}), (std::unordered_map<unsigned, std::string>{{joiner, "V3"}}));
    EXPECT_EQ(ReadIgmpVersions({joiner, 100000}), (std::unordered_map<unsigned, std::string>{{joiner, "V3"}}))
        << "a device that is not listed is not found";

    // A forced version shows at once.
    ASSERT_TRUE(network->Run({TestNetwork::In(network->joiner) + "sysctl -w net.ipv4.conf."
                              + TestNetwork6::JoinerDevice + ".force_igmp_version=2"}));
    // The index operator gives an empty text for a missing device, so that case fails the
    // comparison and does not throw.
    EXPECT_EQ(ReadIgmpVersions({joiner})[joiner], "V2");
    // The network is shared with other tests, so the forced version is taken back; 0 leaves the
    // choice to the kernel again. The check above does not end the test when it fails, so this
    // line is still reached.
    network->Run({TestNetwork::In(network->joiner) + "sysctl -w net.ipv4.conf." + TestNetwork6::JoinerDevice
                  + ".force_igmp_version=0"});
}

} // namespace
