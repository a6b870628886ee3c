// Joins against the real kernel, inside network namespaces the test makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>

#include "Log.h"
#include "MembershipSession.h"
#include "Schedule.h"
#include "Settings.h"
#include "SocketApi.h"
#include "SessionLoop.h"
#include "SharedNetwork.h"
#include "TestNetwork.h"
#include "TestSockets.h"
#include "UdpClient.h"

namespace {

// Sender and receiver both use this port, so they must agree on it.
constexpr uint16_t Port = 45454;

// Holds one session together with the settings it joins from, and collects what the session logs
// and warns about so that the tests can compare the text.
class JoinGroupsKernelTest : public SharedNetworkTest<TestNetwork> {
protected:

    void SetUp() override
    {
        // A skip or fatal failure inside the base set-up only returns from that function, so its
        // outcome has to be checked here before anything is built on the network.
        SharedNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Created inside the namespace: its routing socket watches that one.
        CMembershipSession::Environment environment = CMembershipSession::Environment::System();
        // Both callbacks keep a pointer to the fixture, so the session must not outlive the
        // vectors they append to.
        environment.log = [this](const std::string &text, LogSeverity) { logged.push_back(text); };
        environment.warn = [this](const std::string &text) { warnings.push_back(text); };
        session = std::make_unique<CMembershipSession>(std::move(environment));
        settings.multicast.bindAddress = TestNetwork::JoinerAddress;
        // Some tests append to the list instead of assigning it, so it has to start empty.
        settings.multicast.groups.clear();
    }

    void TearDown() override
    {
        // The session goes first. The vectors its callbacks write to are declared after it and
        // would otherwise be destroyed before it. After a skipped set-up the pointer is null and
        // the reset does nothing.
        session.reset();
        inJoiner.reset();
        CSingleton<CLog>::Destroy();
    }

    // Takes the settings as they stand at the call, so a test changes them and calls this again to
    // join anew.
    JoinReport Join() { return session->Join(settings, JoinOrigin::User); }

    // Maps each group on the joining device to its number of users in the kernel. The index
    // operator yields an empty map when the device has no entry, so callers see a count of 0 and
    // no exception.
    std::map<std::string, int> Joined() { return IgmpMemberships()[TestNetwork::JoinerDevice]; }

    // Reads the kernel's table once and looks up every configured group in it. Other memberships
    // on the device, such as all-hosts, do not matter, and an empty list counts as joined.
    bool AllJoined()
    {
        const auto joined = Joined();
        for (const auto &group : settings.multicast.groups)
            if (!joined.count(group))
                return false;
        return true;
    }

    // A predicate that is never true turns this into a fixed wait during which the session keeps
    // running; several tests use it that way.
    template <class Predicate>
    bool RunUntil(Predicate done, std::chrono::milliseconds limit)
    {
        return RunSessionUntil(*session, done, limit);
    }

    // Searching backwards from position 0 can match only at the start of the text, so this counts
    // the messages that begin with the prefix.
    size_t Count(const std::string &prefix) const
    {
        size_t n = 0;
        for (const auto &text : logged)
            n += text.rfind(prefix, 0) == 0;
        return n;
    }

    void ListOf(size_t count, int second)
    {
        settings.multicast.groups.clear();
        for (size_t i = 0; i < count; ++i)
            settings.multicast.groups.push_back("239." + std::to_string(second) + "." + std::to_string(i / 250)
                                                + "." + std::to_string(i % 250 + 1));
    }

    // A plain socket in the joining namespace, bound to the port only, receives
    // what the host as a whole is a member of.
    bool Arrives(const std::string &group)
    {
        TestSocket receiver(AF_INET);
        // Lets the bind succeed beside other UDP sockets on the same port that set this option
        // too.
        const int on = 1;
        ::setsockopt(receiver.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (!BindToPort(receiver.fd, AF_INET, Port))
            return false;
        // The receiver is already bound when the datagram leaves, so it waits in the socket's
        // queue until it is read. For a group that is not joined, the answer comes only after the
        // 300 ms wait runs out.
        return SendFrom(network->peer, 0, TestNetwork::PeerAddress, group, Port, "hello")
            && Receive(receiver.fd, 300) == "hello";
    }

    Settings settings;
    std::unique_ptr<CMembershipSession> session;
    std::vector<std::string> warnings;
    std::vector<std::string> logged;
};

TEST_F(JoinGroupsKernelTest, JoinedGroupsAreListedAndReceiveTraffic)
{
    settings.multicast.groups = {"239.1.2.3", "239.1.2.4"};
    Join();

    const auto joined = Joined();
    EXPECT_EQ(joined.count("239.1.2.3"), 1u);
    EXPECT_EQ(joined.count("239.1.2.4"), 1u);
    EXPECT_TRUE(Arrives("239.1.2.3"));
    EXPECT_FALSE(Arrives("239.1.2.9")) << "a group that was not joined must not be delivered";

    // The kernel's table is read afresh below, so this sees what closing the sockets did and not
    // what the session believes.
    session.reset();
    EXPECT_EQ(Joined().count("239.1.2.3"), 0u) << "closing the client drops its memberships";
}

TEST_F(JoinGroupsKernelTest, SecondJoinLeavesExactlyOneMembershipPerGroup)
{
    settings.multicast.groups = {"239.1.3.1", "239.1.3.2"};
    Join();
    Join();
    const auto joined = Joined();
    // The value is the kernel's user count: a second join that kept the first one's socket open
    // would show 2 here.
    EXPECT_EQ(joined.at("239.1.3.1"), 1);
    EXPECT_EQ(joined.at("239.1.3.2"), 1);
}

TEST_F(JoinGroupsKernelTest, FiftyGroupsAreAllJoinedPastThePerSocketLimit)
{
    // Linux allows 20 memberships per socket by default, so 50 groups need at least three sockets.
    for (int i = 1; i <= 50; ++i)
        settings.multicast.groups.push_back("239.2.0." + std::to_string(i));
    Join();
    const auto joined = Joined();
    for (const auto &group : settings.multicast.groups)
        EXPECT_EQ(joined.count(group), 1u) << group;
    EXPECT_GT(session->Client()->SocketCount(), 1u);
    EXPECT_TRUE(Arrives("239.2.0.50"));
}

TEST_F(JoinGroupsKernelTest, WildcardBindAddressJoinsThroughTheRoute)
{
    settings.multicast.bindAddress = "0.0.0.0";
    settings.multicast.groups = {"239.1.4.1"};
    Join();
    // Only the joining device is looked at, so this also shows that the route led the join to that
    // interface.
    EXPECT_EQ(Joined().count("239.1.4.1"), 1u);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(JoinGroupsKernelTest, AddressNoInterfaceHasIsTheHandledRefusal)
{
    settings.multicast.groups = {"239.1.5.1"};
    Join();
    // Without a membership to begin with, the count of 0 at the end would prove nothing.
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
    // Taken after the first join, because the sockets that one opens are part of the normal state.
    const size_t before = OpenDescriptorCount();
    for (int i = 0; i < 1000; ++i)
        Join();
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(Joined().at("239.1.6.1"), 1);
}

TEST_F(JoinGroupsKernelTest, TableReaderAgreesWithTheKernelsFile)
{
    ListOf(30, 16);
    Join();
    std::map<std::string, std::map<std::string, int>> parsed;
    // Picked up from the table's rows, since the versions are looked up by device index and not by
    // name.
    unsigned joiner = 0;
    for (const KernelGroup &group : ParseIgmpTable(ReadIgmpTable())) {
        parsed[group.device][group.group.ToString()] = group.users;
        if (group.device == TestNetwork::JoinerDevice)
            joiner = group.deviceIndex;
    }
    const std::string version = ReadIgmpVersions({joiner})[joiner];
    // Compares every device, group and user count, not just those of the joining device.
    EXPECT_EQ(parsed, IgmpMemberships());
    EXPECT_EQ(parsed[TestNetwork::JoinerDevice].size(), 31u) << "the 30 groups and all-hosts";
    EXPECT_EQ(version, "V3") << "the kernel's default";
    EXPECT_EQ(session->Rows().at(0).version, "V3");
}

// One way of joining before the interface is remade. The name becomes the test's suffix, so it
// must be unique and hold only characters that are valid in a test name.
struct RemadeCase {
    const char *name;
    const char *bindAddress;
    size_t groups;
};

class InterfaceRemadeTest : public JoinGroupsKernelTest, public ::testing::WithParamInterface<RemadeCase> {};

TEST_P(InterfaceRemadeTest, GroupsAreJoinedAgainAndReceiveTraffic)
{
    settings.multicast.bindAddress = GetParam().bindAddress;
    ListOf(GetParam().groups, 10);
    Join();
    ASSERT_TRUE(AllJoined());

    ASSERT_TRUE(network->RemakeLink()) << network->skipReason;
    // Makes sure there is something to repair; otherwise the wait below could succeed at once on
    // memberships that were never lost.
    ASSERT_FALSE(AllJoined()) << "the kernel dropped the memberships with the interface";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntil([&] { return AllJoined(); }, std::chrono::seconds(10)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("rejoin_ms", static_cast<int>(took.count()));
    // Exactly one such line means that the whole list came back in a single repair, without
    // partial or repeated ones.
    EXPECT_EQ(Count("Network change: joined " + std::to_string(GetParam().groups) + " groups again"), 1u);
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(Arrives(settings.multicast.groups.back()));
    EXPECT_EQ(session->StatusText(),
              std::to_string(GetParam().groups) + " of " + std::to_string(GetParam().groups) + " groups joined");
}

INSTANTIATE_TEST_SUITE_P(Binds, InterfaceRemadeTest,
                         ::testing::Values(RemadeCase{"BindAddress", TestNetwork::JoinerAddress, 50},
                                           RemadeCase{"Wildcard", "0.0.0.0", 50},
                                           RemadeCase{"ThousandGroups", TestNetwork::JoinerAddress, 1000}),
                         [](const auto &info) { return std::string(info.param.name); });

// An address on lo that changes every 200 ms is nothing the memberships
// depend on: it must not postpone their repair.
TEST_F(JoinGroupsKernelTest, UnrelatedChurnDoesNotHoldUpARepair)
{
    ListOf(1000, 17);
    Join();
    ASSERT_TRUE(AllJoined());
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        const std::string lo = "ip -n " + network->joiner + " addr %s 198.51.100.7/32 dev lo >/dev/null 2>&1";
        // On the clock: the period holds however long `ip` takes.
        Schedule period(std::chrono::milliseconds(200));
        // Adds and deletes in turn, starting with an add, and waits out the period after each
        // command.
        for (bool add = true; !stop; add = !add, period.Next()) {
            char command[256];
            std::snprintf(command, sizeof command, lo.c_str(), add ? "add" : "del");
            [[maybe_unused]] const int ignored = std::system(command);
        }
    });
    // Let the churn run before the loss, too.
    RunUntil([] { return false; }, std::chrono::milliseconds(600));
    ASSERT_TRUE(network->RemakeLink()) << network->skipReason;
    const auto start = std::chrono::steady_clock::now();
    // The result is held until the churn thread has been joined, since a failed assertion returns
    // at once and destroying a joinable thread ends the program. The time is taken before the
    // join, so the thread's last command does not count.
    const bool back = RunUntil([&] { return AllJoined(); }, std::chrono::seconds(30));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    stop = true;
    churn.join();
    ASSERT_TRUE(back) << Joined().size() << " groups held";
    std::printf("1000 groups back after %lld ms under unrelated churn\n", static_cast<long long>(took.count()));
    RecordProperty("repair_ms", static_cast<int>(took.count()));
    EXPECT_EQ(Count("Network change: joined 1000 groups again"), 1u);
}

TEST_F(JoinGroupsKernelTest, AddressRemovedAndAddedBackCostsNothing)
{
    ListOf(50, 11);
    Join();
    const auto before = Joined();
    const std::string dev = std::string(" dev ") + TestNetwork::JoinerDevice;
    ASSERT_EQ(std::system((std::string("ip addr del ") + TestNetwork::JoinerAddress + "/24" + dev).c_str()), 0);
    // The session is not run between the two commands, so by the time it handles the changes the
    // address is back. The memberships belong to the interface, which stayed up throughout.
    ASSERT_EQ(std::system((std::string("ip addr add ") + TestNetwork::JoinerAddress + "/24" + dev).c_str()), 0);
    // Let the change settle and the check run.
    RunUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(Joined(), before);
    EXPECT_EQ(Count("Network change"), 0u);
    EXPECT_EQ(Count("Waiting"), 0u);
}

TEST_F(JoinGroupsKernelTest, BindAddressThatAppearsLaterIsJoinedThen)
{
    ListOf(20, 12);
    const std::string dev = std::string(" dev ") + TestNetwork::JoinerDevice;
    ASSERT_EQ(std::system((std::string("ip addr del ") + TestNetwork::JoinerAddress + "/24" + dev).c_str()), 0);
    session->Join(settings, JoinOrigin::Startup);
    // This one warning comes from the start-up join; the same count after the repair shows that
    // the repair added none.
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(Count("Waiting for 192.0.2.1"), 1u);

    ASSERT_EQ(std::system((std::string("ip addr add ") + TestNetwork::JoinerAddress + "/24" + dev).c_str()), 0);
    ASSERT_TRUE(RunUntil([&] { return AllJoined(); }, std::chrono::seconds(10)));
    EXPECT_EQ(Count("Network change: joined 20 groups again"), 1u);
    EXPECT_EQ(warnings.size(), 1u) << "the program's own join opens no box";
    EXPECT_TRUE(Arrives(settings.multicast.groups[3]));
}

TEST_F(JoinGroupsKernelTest, BadEntryInTheMiddleStopsNothing)
{
    ListOf(1000, 13);
    // One line no form takes, and one plain line the kernel refuses.
    settings.multicast.groups[499] = "239.13.1.300";
    settings.multicast.groups[699] = "192.0.2.77";
    const JoinReport report = Join();
    EXPECT_EQ(report.joined, 998u);
    ASSERT_EQ(report.refused.size(), 2u);
    EXPECT_EQ(report.refused[0].line, 500u);
    EXPECT_EQ(report.refused[0].text, "239.13.1.300");
    // Only the beginning is compared; the rest of the sentence may change without breaking the
    // test.
    EXPECT_EQ(report.refused[0].reason.rfind("\"239.13.1.300\" is not a group address; a line holds", 0), 0u)
        << report.refused[0].reason;
    EXPECT_EQ(report.refused[1].line, 700u);
    EXPECT_EQ(report.refused[1].reason, "192.0.2.77 is not a multicast group; the system refuses to join it");
    const auto joined = Joined();
    // The neighbours of the first bad entry and the very last group show that joining went on past
    // both refusals.
    EXPECT_EQ(joined.count(settings.multicast.groups[498]), 1u);
    EXPECT_EQ(joined.count(settings.multicast.groups[500]), 1u);
    EXPECT_EQ(joined.count(settings.multicast.groups[999]), 1u);
    // The total leaves out the refused lines: 1000 entries less 2 gives 998 of 998.
    EXPECT_EQ(session->StatusText(), "998 of 998 groups joined \u2013 2 lines refused");
    EXPECT_EQ(Count("Joined 998 groups on 192.0.2.1"), 1u);
    EXPECT_EQ(Count("Refused line 500 \"239.13.1.300\""), 1u);
    EXPECT_EQ(Count("Refused line 700 \"192.0.2.77\""), 1u);
    EXPECT_EQ(Count("Refused line"), 2u) << "each refused line once";
}

TEST_F(JoinGroupsKernelTest, RejoinsInARowLoseNoDatagram)
{
    ListOf(1000, 14);
    Join();
    TestSocket receiver(AF_INET);
    // The size is 4 MiB. SO_RCVBUFFORCE may exceed the system's maximum for receive buffers, which
    // a privileged process is allowed to do.
    const int on = 1, size = 4 << 20;
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ASSERT_TRUE(BindToPort(receiver.fd, AF_INET, Port));

    // Two flags, because the drainer has to outlast the sender: one ends the sending, the other
    // says that nothing more will come.
    std::atomic<bool> stop = false, senderDone = false;
    std::atomic<int> sent = 0, received = 0;
    // Drained all along: on a busy machine the rejoins take long enough for
    // the datagrams to outgrow any receive buffer, which would read as loss.
    std::thread drainer([&] {
        for (;;) {
            // The drainer leaves only when a 300 ms wait brought nothing and the sender is
            // finished, so the queue is empty by then.
            if (Receive(receiver.fd, 300) == "x")
                ++received;
            else if (senderDone)
                return;
        }
    });
    std::thread sender([&] {
        // A network namespace is entered per thread, so the joins on the test's own thread stay in
        // theirs.
        ScopedNetns inPeer(network->peer);
        TestSocket out(AF_INET);
        in_addr interface{};
        ::inet_pton(AF_INET, TestNetwork::PeerAddress, &interface);
        ::setsockopt(out.fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        // A thousand a second, spread over every group.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; !stop; ++i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(Port);
            ::inet_pton(AF_INET, settings.multicast.groups[static_cast<size_t>(i) % 1000].c_str(), &to.sin_addr);
            // Only datagrams the kernel accepted are counted, so the total is exactly what has to
            // arrive.
            if (::sendto(out.fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 1) {
                ++sent;
                sent.notify_all();
            }
            // Each deadline is computed from the start, so a slow send does not shift the later
            // ones and the rate holds.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
        }
    });
    // The joins run while datagrams flow, before and after them too.
    const auto waitForSent = [&](int count) {
        // Waiting returns once the value differs from the one passed in, so the counter is read
        // again until it reaches the target.
        for (int now = sent; now < count; now = sent)
            sent.wait(now);
    };
    waitForSent(50);
    for (int i = 0; i < 10; ++i) {
        Join();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The target is fixed at the call: 50 more datagrams than had been sent after the last join.
    waitForSent(sent + 50);
    stop = true;
    // The sender is joined before the drainer is told, which fixes the sent total and keeps the
    // drainer from leaving while datagrams are still going out.
    sender.join();
    senderDone = true;
    drainer.join();
    EXPECT_EQ(received.load(), sent.load()) << "datagrams lost during ten rejoins";
}

TEST_F(JoinGroupsKernelTest, OpenFileLimitEndsInAClearReportNotACrash)
{
    ListOf(5000, 15);
    // The lowered limit applies to a whole process, so a child takes it and the test program keeps
    // its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes say which check failed; the parent cannot see the child's expectations.
        const rlimit low{200, 200};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            ::_exit(10);
        CMembershipSession::Environment environment = CMembershipSession::Environment::System();
        // A session of the child's own, joined under the low limit. The fixture's session has
        // joined nothing, so the memberships counted below are this one's.
        CMembershipSession own(std::move(environment));
        const JoinReport report = own.Join(settings, JoinOrigin::User);
        // At 20 groups a socket, 5000 groups would need 250 sockets, more than 200 descriptors
        // allow. The join must therefore stop short, yet still get a useful number in.
        if (report.joined < 1000 || report.joined >= 5000)
            ::_exit(11);
        // All groups beyond the limit share one refusal that names the limit, not one entry each.
        if (report.refused.size() != 1
            || report.refused[0].reason.find("open-file limit of 200") == std::string::npos)
            ::_exit(12);
        const auto joined = IgmpMemberships()[TestNetwork::JoinerDevice];
        // The table may hold more than was reported, because all-hosts is listed too, but never
        // less.
        if (joined.size() < report.joined)
            ::_exit(13);
        // The headroom is still there for the toolkit.
        int pipe[2];
        if (::pipe(pipe) != 0)
            ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
