/*
 * Drives a CMembershipSession through joins, reloads and network changes against fakes, so neither
 * the host's network nor its clock plays a part. The fixture's environment callbacks read the
 * kernel tables out of the same fake that records the socket calls, which closes the loop between
 * what a join asks for and what the session later finds held. A test sets settings and faults
 * first, then calls Join or Reload, and compares the fake's records with the report, log, rows and
 * status text. A network change takes two steps: a batch of messages arrives at a made-up time,
 * and OnDeadline at a later one runs the check. A few tests at the end work on the plan, its
 * states and text shortening without a session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

#include <arpa/inet.h>
#include <net/if.h>

#include "FakeNetlinkApi.h"
#include "FakeSessionEnvironment.h"
#include "FakeSocketApi.h"
#include "MembershipSession.h"
#include "MetricsFile.h"
#include "NetworkWatcher.h"
#include "Settings.h"
#include "SocketError.h"
#include "UdpClient.h"

namespace {

using namespace std::chrono_literals;

// A check that was not due, or that found nothing to join or to say.
bool NeitherJoinedNorLogged(SettledCheck check)
{
    return check == SettledCheck::NotDue || check == SettledCheck::Unchanged;
}

class JoinGroupsTest : public ::testing::Test {
protected:
    void SetUp() override { CreateSession(); }

    void CreateSession()
    {
        // The old session has to be gone before the new one is built. Assigning straight over it
        // would construct the new session first, and the closes of the old one would then fall
        // among the calls of the new.
        session.reset();
        CMembershipSession::Environment environment;
        environment.sockets = &api;
        environment.netlink = &netlink;
        // The tables are made afresh at each call from what the fake holds at that moment. A test
        // can therefore take a group away from the kernel by erasing it from api.memberships,
        // without the session's sockets hearing of it.
        environment.readKernelGroups = [this](int family) {
            if (!kernelTableReadable)
                return std::vector<KernelGroup>{};
            return family == AF_INET ? ParseIgmpTable(api.IgmpTable()) : ParseIgmp6Groups(api.Igmp6Table());
        };
        // The argument is ignored and the versions come from the IPv4 table alone. That is why
        // rows of IPv4 groups show a version such as V3 and rows of IPv6 groups show an empty one.
        environment.readIgmpVersions = [this](const std::unordered_set<unsigned> &) {
            return ParseIgmpVersions(api.IgmpTable());
        };
        // The clock stands still at its epoch, so a group found missing here is missing since time
        // zero. That value must still count as a time and not as "not missing"; the last test of
        // the document checks this on GroupState itself.
        environment.wallClock = [] { return std::chrono::system_clock::time_point{}; };
        // Text and severity are pushed together so that one index serves both vectors. A test that
        // clears one and goes on to compare them has to clear the other too.
        environment.log = [this](const std::string &text, LogSeverity severity) {
            logged.push_back(text);
            severities.push_back(severity);
        };
        // This is the channel for message boxes, kept apart from the log so that tests can tell a
        // join that may open a box from one the session starts by itself, which may not.
        environment.warn = [this](const std::string &text) { warnings.push_back(text); };
        session = std::make_unique<CMembershipSession>(std::move(environment));
    }

    // The settings are handed over at each call, so a change to them has no effect until the next
    // Join or Reload. Some socket errors leave this call as ESocketLayerError, and then there is
    // no report to look at.
    JoinReport Join(JoinOrigin origin = JoinOrigin::User) { return session->Join(settings, origin); }

    // The device the fake's tables list every membership on.
    static constexpr unsigned Device = 2;

    // One batch of routing messages arrives at `at`, each about the device
    // that holds the memberships: its link, the address 192.0.2.1 on it, the
    // multicast route over it; other types bare.
    void Arrive(CMembershipSession::TimePoint at, std::initializer_list<uint16_t> types)
    {
        std::vector<char> batch;
        for (const uint16_t type : types) {
            std::vector<char> message;
            // A new link is reported as up and running and a deleted one with no flags, so that
            // the message agrees with the event its type stands for.
            if (type == RTM_NEWLINK || type == RTM_DELLINK)
                message = FakeNetlinkApi::LinkMessage(type, Device, type == RTM_NEWLINK ? IFF_UP | IFF_RUNNING : 0);
            else if (type == RTM_NEWADDR || type == RTM_DELADDR)
                message = FakeNetlinkApi::AddressMessage(type, FakeNetlinkApi::Ip("192.0.2.1"), Device, 24);
            else if (type == RTM_NEWROUTE || type == RTM_DELROUTE)
                message = FakeNetlinkApi::RouteMessage(type, AF_INET, FakeNetlinkApi::Ip("224.0.0.0"), 4, {Device});
            else
                message = FakeNetlinkApi::Batch({type});
            // The messages are laid end to end in one buffer, as a routing socket delivers several
            // in one read. The session sees them as a single arrival with a single time.
            batch.insert(batch.end(), message.begin(), message.end());
        }
        // The batch is queued before the session is told to read, since the reading takes it from
        // the fake. The call may set a deadline but joins nothing; a test has to call OnDeadline
        // for that.
        netlink.batches.push_back(std::move(batch));
        session->OnWatchReadable(at);
    }

    // One batch of these messages arrives at `at`.
    void ArriveMessages(CMembershipSession::TimePoint at, std::initializer_list<std::vector<char>> messages)
    {
        netlink.batches.push_back(FakeNetlinkApi::Batch(messages));
        session->OnWatchReadable(at);
    }

    // Null once LeaveAll has run, while a failed join still leaves a client in place.
    CUdpClient *Client() const { return session->Client(); }

    // The socket of each group of the last join, -1 for none.
    std::vector<int> Descriptors() const
    {
        std::vector<int> fds;
        for (const GroupState &state : session->Plan().states)
            fds.push_back(state.fd);
        return fds;
    }

    // Holds both the faults a test sets and the record of calls. Assigning a fresh FakeSocketApi
    // resets the two together, which the tests with a table of cases do at the start of each case.
    FakeSocketApi api;
    FakeNetlinkApi netlink;
    bool kernelTableReadable = true;
    Settings settings;
    // Declared after api and netlink, whose addresses its environment holds, so that it is
    // destroyed before them and can still close its sockets on the fake.
    std::unique_ptr<CMembershipSession> session;
    std::vector<std::string> warnings;
    std::vector<std::string> logged;
    // Of each logged line, in the same order.
    std::vector<LogSeverity> severities;
    // The origin of all times given to the session. Deadlines are compared with times the test
    // itself passes in, so no test has to sleep.
    const CMembershipSession::TimePoint t0{};
};

TEST_F(JoinGroupsTest, DefaultRecordBindsToTheWildcardAndJoinsItsGroup)
{
    const JoinReport report = Join();

    ASSERT_EQ(api.created.size(), 1u);
    const int fd = api.created[0];
    EXPECT_TRUE(api.broadcastOn.count(fd));
    EXPECT_EQ(api.bound[fd], "0.0.0.0:0");
    ASSERT_EQ(api.memberships.size(), 1u);
    EXPECT_EQ(api.memberships[0].group, "224.0.1.75");
    EXPECT_EQ(api.memberships[0].interface, "0.0.0.0");
    EXPECT_EQ(report.joined, 1u);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(logged, std::vector<std::string>{"Joined 1 group on 0.0.0.0"});
    EXPECT_EQ(session->StatusText(), "1 of 1 group joined");
}

TEST_F(JoinGroupsTest, EveryPlainEntryIsRequestedAsItStands)
{
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = {"239.1.1.1", "239.1.1.1", "not an address", "", "192.0.2.7", "224.1 studio"};
    const JoinReport report = Join();

    std::vector<std::string> groups;
    for (const auto &m : api.memberships) {
        groups.push_back(m.group);
        EXPECT_EQ(m.interface, "192.0.2.1");
        // Plain lines keep the older IPv4 request with an interface address. Other forms of line
        // use other options, as the test of each form shows.
        EXPECT_EQ(m.option, IP_ADD_MEMBERSHIP);
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"239.1.1.1", "239.1.1.1", "224.0.0.1"}));
    // A line no form takes is refused without a request, and so is a plain
    // line that names no multicast group, with the reason --check gives; an
    // empty one is no entry.
    ASSERT_EQ(report.refused.size(), 2u);
    EXPECT_EQ(report.refused[0].line, 3u);
    EXPECT_EQ(report.refused[0].text, "not an address");
    EXPECT_EQ(report.refused[0].reason, "\"not\" is not a group address; " + std::string(GroupLineForms));
    EXPECT_EQ(report.refused[1].line, 5u);
    EXPECT_EQ(report.refused[1].reason, "192.0.2.7 is not a multicast group; the system refuses to join it");
    // Of the six lines the empty one gets no state, which leaves five: two for the repeated group,
    // two refused lines and "224.1 studio". The sixth line is therefore the row at index 4.
    EXPECT_EQ(session->Plan().states.size(), 5u);
    // The same group twice is one group; the lines that name none count apart.
    EXPECT_EQ(session->StatusText(), "2 of 2 groups joined \u2013 2 lines refused");
    EXPECT_EQ(session->Rows().at(4).label, "studio");
    EXPECT_EQ(session->Rows().at(4).group, "224.0.0.1");
}

// The numbers follow the rules of inet_addr. A part may be hexadecimal or octal, so 0357 is 239,
// and the last part fills all bytes that are left: 239.65535 puts 65535 into three bytes and gives
// 0xef00ffff, which is 239.0.255.255. In the same way 224.1 is 224.0.0.1.
TEST_F(JoinGroupsTest, PlainRequestsAreTheBytesInetAddrGives)
{
    // What a stored list always sent: inet_addr of the unchanged line, and of
    // the bind address for the interface, lenient forms included.
    const struct {
        std::string line;
        uint32_t group; // host order
    } cases[] = {
        {"0xef010203", 0xef010203},
        {"0357.1.2.3 A", 0xef010203},
        {"239.1.1.1\r", 0xef010101},
        {"224.1", 0xe0000001},
        {"239.65535", 0xef00ffff},
    };
    const std::string bind = "192.0.2.1";
    std::vector<std::string> lines;
    for (const auto &c : cases)
        lines.push_back(c.line);
    settings.multicast.bindAddress = bind;
    settings.multicast.groups = lines;
    Join();
    const JoinPlan &plan = session->Plan();
    // The sizes are asserted, not just expected, because the loop below indexes both lists by the
    // number of the case.
    ASSERT_EQ(plan.lines.size(), std::size(cases));
    ASSERT_EQ(api.memberships.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        in_addr expected{};
        // The table is written in host order and s_addr holds network order. Without htonl the
        // expected text would have its bytes reversed on a little-endian machine.
        expected.s_addr = htonl(cases[i].group);
        EXPECT_EQ(plan.lines[i].kind, GroupLineKind::Plain);
        EXPECT_EQ(plan.lines[i].lineNumber, i + 1);
        EXPECT_EQ(plan.TextOf(plan.lines[i]), cases[i].line);
        EXPECT_EQ(api.memberships[i].group, ::inet_ntoa(expected));
        EXPECT_EQ(api.memberships[i].interface, bind);
    }
}

// A host stays in a group as long as one of its sockets holds a membership. Joining on the new
// socket first thus carries the membership across the change, while closing first would leave the
// group for a moment and lose what is sent in between.
TEST_F(JoinGroupsTest, SecondJoinJoinsOnTheNewSocketBeforeClosingTheOld)
{
    settings.multicast.groups = {"239.0.0.1", "239.0.0.2"};
    Join();
    const int first = api.created.at(0);
    // Dropping the record of the first join lets the comparison below cover the whole sequence of
    // the second, so an extra or misplaced call fails it as well.
    api.events.clear();
    Join();

    ASSERT_EQ(api.created.size(), 2u);
    const int second = api.created[1];
    const std::string s = std::to_string(second);
    EXPECT_EQ(api.events, (std::vector<std::string>{"socket " + s, "join " + s + " 239.0.0.1",
                                                    "join " + s + " 239.0.0.2",
                                                    "close " + std::to_string(first)}));
    EXPECT_EQ(api.open, std::set<int>{second});
    session.reset();
    EXPECT_TRUE(api.open.empty()) << "the session's end closes every socket";
}

TEST_F(JoinGroupsTest, EmptyBindAddressBindsNothingAndNamesInterfaceNone)
{
    settings.multicast.bindAddress = "";
    Join();
    ASSERT_EQ(api.created.size(), 1u);
    EXPECT_TRUE(api.bound.empty());
    ASSERT_EQ(api.memberships.size(), 1u);
    // This is INADDR_NONE written as dotted text, the value inet_addr returns for text it cannot
    // convert. It reaches the request unchanged.
    EXPECT_EQ(api.memberships[0].interface, "255.255.255.255");
}

TEST_F(JoinGroupsTest, EmptyListWithEmptyBindAddressCreatesNoSocket)
{
    settings.multicast.bindAddress = "";
    settings.multicast.groups.clear();
    Join();
    ASSERT_NE(Client(), nullptr);
    // With nothing to bind and nothing to join no step needs a descriptor, yet the client object
    // exists, so callers need not treat this case as a failed join.
    EXPECT_FALSE(Client()->HasSocket());
    EXPECT_TRUE(api.created.empty());
}

TEST_F(JoinGroupsTest, EmptyListWithBindAddressBindsButJoinsNothing)
{
    settings.multicast.groups.clear();
    Join();
    // The bind alone is reason enough to make the socket. This is the difference from the case
    // above, where the bind address is missing too and no socket is created.
    ASSERT_EQ(api.created.size(), 1u);
    EXPECT_EQ(api.bound.size(), 1u);
    EXPECT_TRUE(api.memberships.empty());
    EXPECT_EQ(session->StatusText(), "0 of 0 groups joined");
}

TEST_F(JoinGroupsTest, RefusedBindIsReportedOnceWithTheSystemsReasonAndJoinsNothing)
{
    settings.multicast.groups = {"239.0.0.1"};
    // The first join succeeds so that there are memberships to lose. The test can then show that a
    // refused bind does not leave the groups of the previous socket in place.
    Join();
    settings.multicast.bindAddress = "192.0.2.99";
    // EADDRNOTAVAIL is the bind error that does not leave Join as an exception: it becomes a
    // warning and a log line, and the session waits for the address. EADDRINUSE, in a later test,
    // is thrown.
    api.bindError = EADDRNOTAVAIL;
    logged.clear();
    Join();

    const std::string text = "Failed to bind to 192.0.2.99 address: Cannot assign requested address";
    EXPECT_EQ(warnings, std::vector<std::string>{text});
    // More lines may follow the first one, because a join refused for this reason also logs that
    // it waits for the address.
    ASSERT_GE(logged.size(), 1u);
    EXPECT_EQ(logged[0], text);
    EXPECT_TRUE(api.memberships.empty()) << "the previous socket's memberships are gone as well";
    EXPECT_NE(Client(), nullptr);
    EXPECT_EQ(api.open.size(), 1u);
    EXPECT_EQ(session->StatusText(), "0 of 1 group joined \u2013 1 missing");
}

// Each line of a join says how much it matters, so that the journal and
// the log window need not read it from the text.
TEST_F(JoinGroupsTest, EveryLineCarriesItsSeverity)
{
    using S = LogSeverity;
    struct Line {
        // Only the beginning of a line is compared, so that the system's reason after it need not
        // be repeated in the table.
        const char *opening;
        LogSeverity severity;
    };
    struct Case {
        const char *name;
        std::vector<std::string> groups;
        std::string bindAddress;
        std::function<void(FakeSocketApi &)> fault;
        std::vector<Line> lines; // all of the join's lines, in order
    };
    // The same count line differs in severity between two cases. Where the kernel refuses a group,
    // "Joined 1 of 2" is Info, because the refusal has a warning of its own. Where a group is
    // silently missing from the kernel's table no other line tells of it, so the count line itself
    // is the warning.
    const Case cases[] = {
        {"all held", {"239.0.9.1", "239.0.9.2"}, "0.0.0.0", nullptr, {{"Joined 2 groups on 0.0.0.0", S::Info}}},
        {"refused line", {"239.0.9.1", "feed"}, "0.0.0.0", nullptr,
         {{"Joined 1 group on 0.0.0.0", S::Info}, {"Refused line 2 \"feed\": ", S::Warning}}},
        {"refused by the kernel", {"239.0.9.1", "239.0.9.2"}, "0.0.0.0",
         [](FakeSocketApi &api) { api.refusedGroups["239.0.9.2"] = ENODEV; },
         {{"Joined 1 of 2 groups on 0.0.0.0", S::Info}, {"Refused line 2 \"239.0.9.2\": ", S::Warning}}},
        {"missing", {"239.0.9.1", "239.0.9.2"}, "0.0.0.0",
         [](FakeSocketApi &api) { api.unlistedGroups = {"239.0.9.2"}; },
         {{"Joined 1 of 2 groups on 0.0.0.0", S::Warning}}},
        {"bind address not there", {"239.0.9.1"}, "192.0.2.77",
         [](FakeSocketApi &api) { api.bindError = EADDRNOTAVAIL; },
         {{"Failed to bind to 192.0.2.77 address: ", S::Error}, {"Waiting for 192.0.2.77 ", S::Warning}}},
        {"no socket", {"239.0.9.1"}, "0.0.0.0", [](FakeSocketApi &api) { api.socketError = EMFILE; },
         {{"Could not join groups on 0.0.0.0: ", S::Error}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        api = FakeSocketApi();
        if (c.fault)
            c.fault(api);
        settings.multicast.groups = c.groups;
        settings.multicast.bindAddress = c.bindAddress;
        CreateSession();
        // Cleared after the session is built and not before, since building one can log too, for
        // instance when the routing socket cannot be opened.
        logged.clear();
        severities.clear();
        try {
            Join();
        } catch (const ESocketLayerError &) {
        }
        // The number of lines is settled before the loop, which uses the same index for the log
        // and for the expected lines.
        ASSERT_EQ(logged.size(), c.lines.size()) << ::testing::PrintToString(logged);
        ASSERT_EQ(severities.size(), logged.size());
        for (size_t i = 0; i < logged.size(); ++i) {
            EXPECT_EQ(logged[i].rfind(c.lines[i].opening, 0), 0u) << logged[i];
            EXPECT_EQ(severities[i], c.lines[i].severity) << logged[i];
        }
    }
}

TEST_F(JoinGroupsTest, OtherErrorsLeaveTheJoinWithTheirOwnTextAndAreLogged)
{
    struct Case {
        const char *name;
        std::string bindAddress;
        int socketError, broadcastError, bindError;
        std::string text;
    };
    const Case cases[] = {
        {"not an address", "10.0.0.300", 0, 0, 0, "10.0.0.300 is not a valid IP address."},
        // The parser would stop at the NUL and bind 192.0.2.1.
        {"a NUL inside", std::string("192.0.2.1\0 more", 15), 0, 0, 0, "192.0.2.1\\x00 more is not a valid IP address."},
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
            // Reached only if Join returned. Without it a case that throws nothing would skip the
            // check of the text and pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ESocketLayerError &error) {
            EXPECT_EQ(error.what(), c.text);
        }
        // The exception carries the text to the caller, so the warning channel stays silent. A box
        // from there as well would tell the user the same thing twice.
        EXPECT_TRUE(warnings.empty());
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("Could not join groups on " + c.bindAddress), std::string::npos) << logged[0];
        EXPECT_EQ(logged[0].find('\n'), std::string::npos) << "one line per message";
        EXPECT_NE(Client(), nullptr);
        EXPECT_TRUE(api.memberships.empty());
    }
}

TEST_F(JoinGroupsTest, RefusedEntryStopsNothingAndIsReportedWithItsLine)
{
    settings.multicast.groups = {"239.0.0.1", "239.0.0.2", "239.0.0.3"};
    // ENODEV is error 19 on Linux, the number the reason below starts with. The fault applies to
    // this one address, so the entries before and after it show whether the join goes on.
    api.refusedGroups["239.0.0.2"] = ENODEV;
    const JoinReport report = Join();

    EXPECT_EQ(api.GroupsOn(api.created.at(0)), (std::vector<std::string>{"239.0.0.1", "239.0.0.3"}));
    EXPECT_EQ(report.joined, 2u);
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].line, 2u);
    EXPECT_EQ(report.refused[0].text, "239.0.0.2");
    EXPECT_EQ(report.refused[0].reason, "Socket Error # 19 No such device.");
    // The count comes first and the refusals follow, each with the line number of the list and the
    // text of the line, so a user can find the entry without counting groups.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "Joined 2 of 3 groups on 0.0.0.0",
                          "Refused line 2 \"239.0.0.2\": Socket Error # 19 No such device."}));
    // The separator is the caller's choice: a newline puts each refusal on a line of its own,
    // while "; " in later tests keeps the whole text on one line.
    EXPECT_EQ(RefusalText(report, "\n"),
              "1 entry was refused:\nline 2 \"239.0.0.2\": Socket Error # 19 No such device.");
    EXPECT_EQ(session->StatusText(), "2 of 3 groups joined \u2013 1 refused");

    const std::vector<MembershipRow> rows = session->Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].state, "joined");
    // The bind address is the wildcard and the test lists no addresses, so the device name and the
    // version can only have come from the kernel's table.
    EXPECT_EQ(rows[0].interface, "eth0");
    EXPECT_EQ(rows[0].version, "V3");
    EXPECT_EQ(rows[1].state, "refused: Socket Error # 19 No such device.");
    EXPECT_EQ(rows[1].line, 2u);
}

TEST_F(JoinGroupsTest, ManyRefusalsListTenThenCountTheRest)
{
    for (int i = 1; i <= 30; ++i) {
        settings.multicast.groups.push_back("239.0.1." + std::to_string(i));
        if (i % 2 == 0)
            api.refusedGroups["239.0.1." + std::to_string(i)] = EINVAL;
    }
    const JoinReport report = Join();
    ASSERT_EQ(report.refused.size(), 15u);
    const std::string text = RefusalText(report, "\n");
    EXPECT_EQ(text.rfind("15 entries were refused:\nline 3 \"239.0.1.2\": Socket Error # 22 Invalid argument.", 0), 0u)
        << text;
    EXPECT_NE(text.find("line 21 \"239.0.1.20\""), std::string::npos);
    EXPECT_EQ(text.find("line 23 "), std::string::npos) << "only ten are listed";
    EXPECT_EQ(text.substr(text.size() - 11), "\nand 5 more") << text;
}

TEST_F(JoinGroupsTest, FullSocketGetsASecondOneSetUpLikeIt)
{
    settings.multicast.bindAddress = "192.0.2.1";
    // Five groups join the default one, which makes six, and two to a socket need three sockets.
    // They are filled in the order of the list, and each further socket repeats the broadcast
    // option and the bind of the first, as the loop below checks.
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
    session.reset();
    EXPECT_TRUE(api.open.empty());
}

TEST_F(JoinGroupsTest, SocketThatTakesNoMembershipAtAllNamesBothLimits)
{
    // With no room at all even a new socket refuses. The first refusal looks like a full socket
    // and makes the client open a second; when that one refuses its very first group, a further
    // socket cannot help and the entry is refused. Without this stop the client would go on
    // opening sockets.
    api.membershipsPerSocket = 0;
    const JoinReport report = Join();
    ASSERT_EQ(report.refused.size(), 1u);
    // Number 105 is ENOBUFS on Linux. Both limits can be behind a refused membership, so the
    // reason names both sysctls.
    EXPECT_NE(report.refused[0].reason.find("Socket Error # 105"), std::string::npos);
    EXPECT_NE(report.refused[0].reason.find("net.ipv4.igmp_max_memberships"), std::string::npos);
    EXPECT_NE(report.refused[0].reason.find("net.core.optmem_max"), std::string::npos);
    EXPECT_EQ(api.created.size(), 2u);
    EXPECT_EQ(api.open.size(), 1u) << "the second socket closes at once";
}

TEST_F(JoinGroupsTest, OpenFileLimitStopsTheJoinAndKeepsWhatIsJoined)
{
    // Room for three sockets of two groups each below the reserve.
    api.membershipsPerSocket = 2;
    // Descriptors count up from FirstFd, so the three numbers from FirstFd to FirstFd + 2 stay
    // clear of the reserve and the next one would cut into it.
    api.openFileLimit = FakeSocketApi::FirstFd + CUdpClient::ReservedDescriptors + 3;
    settings.multicast.groups.clear();
    for (int i = 1; i <= 10; ++i)
        settings.multicast.groups.push_back("239.0.2." + std::to_string(i));
    JoinReport report = Join();

    EXPECT_EQ(report.joined, 6u);
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].line, 7u);
    EXPECT_EQ(report.refused[0].reason,
              "Cannot open a further socket: the open-file limit of " + std::to_string(api.openFileLimit)
                  + " is reached; 3 later entries were not requested.");
    EXPECT_EQ(api.open.size(), 3u);
    EXPECT_EQ(session->Rows().at(9).state, "not requested");

    // A rejoin at the limit lets the old sockets go rather than lose groups.
    report = Join();
    // This is the exception to joining on the new socket before closing the old one. With three
    // sockets still open there would be no room for a single new one, and keeping that order would
    // cost all the groups.
    EXPECT_EQ(report.joined, 6u);
    EXPECT_EQ(api.open.size(), 3u);
    EXPECT_EQ(api.memberships.size(), 6u);
}

TEST_F(JoinGroupsTest, ChangesSettleForASecondBeforeTheCheck)
{
    settings.multicast.groups = {"239.0.3.1", "239.0.3.2"};
    Join();
    logged.clear();
    EXPECT_EQ(session->WatchDescriptor(), FakeNetlinkApi::Descriptor);
    // Only these two bits are compared, so the session may subscribe to further message groups
    // without breaking the test.
    EXPECT_EQ(netlink.subscribed & (RTMGRP_LINK | RTMGRP_IPV4_IFADDR), unsigned(RTMGRP_LINK | RTMGRP_IPV4_IFADDR));

    // Messages that are no change of links, addresses or routes start nothing.
    Arrive(t0, {RTM_NEWNEIGH, NLMSG_DONE});
    EXPECT_FALSE(session->NextDeadline());

    // The interface goes with its memberships; each further message waits anew.
    api.memberships.clear();
    Arrive(t0, {RTM_DELADDR, RTM_DELLINK});
    // A link or address message starts a quiet wait of one second, and the check is due when it
    // ends.
    EXPECT_EQ(session->NextDeadline(), t0 + 1s);
    Arrive(t0 + 600ms, {RTM_NEWLINK});
    // The wait starts anew from the later message: 600 ms plus one second is 1600 ms. The call at
    // 1500 ms below is therefore past the first deadline and still too early, and it must leave
    // the groups alone.
    EXPECT_EQ(session->NextDeadline(), t0 + 1600ms);
    EXPECT_EQ(session->OnDeadline(t0 + 1500ms), SettledCheck::NotDue);
    EXPECT_TRUE(api.memberships.empty()) << "not yet settled";
    EXPECT_TRUE(logged.empty());

    EXPECT_EQ(session->OnDeadline(t0 + 1600ms), SettledCheck::Rejoined) << "joined again";
    EXPECT_FALSE(session->NextDeadline());
    EXPECT_EQ(api.memberships.size(), 2u);
    EXPECT_EQ(logged, std::vector<std::string>{"Network change: joined 2 groups again"});
    EXPECT_EQ(session->StatusText(), "2 of 2 groups joined");

    // A change that cost nothing joins nothing.
    const size_t sockets = api.created.size();
    // The memberships are still held this time. The check runs when due, finds the list complete
    // and must neither open a socket nor write a line; otherwise each harmless address change
    // would cost a full rejoin.
    Arrive(t0 + 5s, {RTM_NEWADDR});
    EXPECT_EQ(session->OnDeadline(t0 + 6s), SettledCheck::Unchanged) << "neither joined nor logged";
    EXPECT_EQ(api.created.size(), sockets);
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(JoinGroupsTest, ListOfRefusedLinesIsNotJoinedAgainOnEveryChange)
{
    settings.multicast.groups = {"239.1.1.1,239.1.1.2", "# typed by hand"};
    Join();
    // This refusal is for the second list below. The first list does not name the group, so its
    // own check is not affected.
    api.refusedGroups["239.0.7.1"] = ENETUNREACH;
    const size_t sockets = api.created.size();
    Arrive(t0, {RTM_NEWLINK});
    session->OnDeadline(t0 + 1s);
    EXPECT_EQ(api.created.size(), sockets) << "no join can mend a line no form takes";

    // Nothing joined for the network's sake is tried again.
    settings.multicast.groups = {"239.0.7.1"};
    Join();
    // A refusal by the kernel is another matter than a line that cannot be read: ENETUNREACH may
    // go away with a new route. Such an entry is asked for again after a change, even though
    // nothing was joined before.
    EXPECT_EQ(session->LastReport()->joined, 0u);
    api.refusedGroups.clear();
    Arrive(t0 + 2s, {RTM_NEWROUTE});
    session->OnDeadline(t0 + 3s);
    EXPECT_EQ(api.memberships.size(), 1u);
}

TEST_F(JoinGroupsTest, MissingGroupShowsSinceWhenInTheRows)
{
    settings.multicast.groups = {"239.0.4.1", "239.0.4.2"};
    Join();
    // The membership is removed behind the session's back, as the kernel does when it drops a
    // group. Refresh reads the tables again and marks the group missing, but does not join it.
    std::erase_if(api.memberships, [](const auto &m) { return m.group == "239.0.4.2"; });
    session->Refresh();
    EXPECT_EQ(session->StatusText(), "1 of 2 groups joined \u2013 1 missing");
    EXPECT_EQ(session->Rows().at(1).state.rfind("missing since ", 0), 0u) << session->Rows().at(1).state;
}

TEST_F(JoinGroupsTest, MetricsCountTheGroupsAsTheRowsShowThem)
{
    settings.multicast.groups = {"239.0.4.1", "239.0.4.2", "not a group"};
    Join();
    std::erase_if(api.memberships, [](const auto &m) { return m.group == "239.0.4.2"; });
    session->Refresh();
    const MembershipCounts counts = CountMemberships(*session);
    MembershipCounts shown;
    // The conditional yields one of the three counters itself, so the increment goes to exactly
    // one of them per row. Whatever is neither joined nor missing counts as refused, and so the
    // line that is no group at all has to turn up under refused in the metrics too.
    for (const MembershipRow &row : session->Rows())
        ++(row.state == "joined" ? shown.joined : row.state.starts_with("missing") ? shown.missing : shown.refused);
    EXPECT_EQ(std::tie(counts.joined, counts.missing, counts.refused), std::make_tuple(1u, 1u, 1u));
    EXPECT_EQ(std::tie(counts.joined, counts.missing, counts.refused), std::tie(shown.joined, shown.missing, shown.refused));
}

TEST_F(JoinGroupsTest, WaitsForTheBindAddressAndJoinsWhenItAppears)
{
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = {"239.0.5.1"};
    api.bindError = EADDRNOTAVAIL;
    Join(JoinOrigin::Startup);
    EXPECT_EQ(warnings.size(), 1u) << "the start-up join keeps its box";
    EXPECT_TRUE(session->WaitingForAddress());
    const auto waiting = std::count_if(logged.begin(), logged.end(),
                                       [](const std::string &t) { return t.rfind("Waiting for 192.0.2.1", 0) == 0; });
    EXPECT_EQ(waiting, 1);

    // Changes that do not bring the address wait on, silently.
    const size_t loggedBefore = logged.size();
    Arrive(t0, {RTM_NEWLINK});
    // While an address is awaited, a link message need not start a wait, so the call may answer
    // NotDue as well as Unchanged. The test accepts both and relies on the log and the binds to
    // show that nothing happened.
    EXPECT_TRUE(NeitherJoinedNorLogged(session->OnDeadline(t0 + 1s))) << "the wait was logged already";
    EXPECT_EQ(logged.size(), loggedBefore);
    EXPECT_EQ(api.bound.size(), 0u);

    // Both halves are needed for the address to appear: the list is what the session looks the
    // address up in, and clearing the fault lets the bind on it succeed.
    netlink.addresses = {{"eth0", "192.0.2.1", Device}};
    api.bindError = 0;
    Arrive(t0 + 2s, {RTM_NEWADDR});
    EXPECT_EQ(session->OnDeadline(t0 + 3s), SettledCheck::Rejoined);
    EXPECT_EQ(api.memberships.size(), 1u);
    EXPECT_EQ(logged.back(), "Network change: joined 1 group again");
    EXPECT_EQ(warnings.size(), 1u) << "the program's own joins open no box";
    EXPECT_FALSE(session->WaitingForAddress());
    EXPECT_EQ(session->Rows().at(0).interface, "eth0");
}

TEST_F(JoinGroupsTest, BindAddressGoneAfterAJoinIsLoggedOnceAtTheCheck)
{
    netlink.addresses = {{"eth0", "192.0.2.1", 2}};
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = {"239.0.5.2"};
    Join();
    logged.clear();

    // The fake would still accept a bind here, since no bind error is set. That the session waits
    // must follow from the list of addresses and not from a failed attempt.
    netlink.addresses.clear();
    Arrive(t0, {RTM_DELADDR});
    EXPECT_EQ(session->OnDeadline(t0 + 1s), SettledCheck::Waiting) << "the wait is logged";
    EXPECT_EQ(logged, std::vector<std::string>{
                          "Waiting for 192.0.2.1 to appear on an interface; the groups are joined then"});
    Arrive(t0 + 2s, {RTM_NEWLINK});
    EXPECT_TRUE(NeitherJoinedNorLogged(session->OnDeadline(t0 + 3s))) << "and only once";
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(JoinGroupsTest, OwnJoinsLogTheirErrorsAndThrowNothing)
{
    // A join the session starts after a network change has no caller to catch an exception.
    // OnDeadline must turn the error into the same log line a user's join writes, and neither
    // throw nor open a box.
    settings.multicast.groups = {"239.0.6.1"};
    Join();
    api.memberships.clear();
    api.socketError = EMFILE;
    logged.clear();
    Arrive(t0, {RTM_DELLINK});
    SettledCheck joined = SettledCheck::NotDue;
    EXPECT_NO_THROW(joined = session->OnDeadline(t0 + 1s));
    // Out of descriptors, the old client is let go before the new one fails.
    EXPECT_EQ(joined, SettledCheck::Rejoined) << "the failed join was logged";
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Could not join groups on 0.0.0.0: Cannot allocate socket.");
    EXPECT_TRUE(warnings.empty());
}

TEST_F(JoinGroupsTest, WithoutARoutingSocketJoinsStillWork)
{
    // The fault is set before the session is built because the routing socket is opened then.
    // Without a watch the descriptor is -1 and joins on request must work all the same.
    netlink.openError = EPERM;
    CreateSession();
    EXPECT_EQ(session->WatchDescriptor(), -1);
    EXPECT_EQ(logged, std::vector<std::string>{"Network changes are not watched: Operation not permitted"});
    Join();
    EXPECT_EQ(api.memberships.size(), 1u);
}

// What the fake recorded for each membership, as "fd option source@group on interface".
std::vector<std::string> Requests(const FakeSocketApi &api)
{
    std::vector<std::string> requests;
    for (const auto &m : api.memberships) {
        // A request with an option outside these four shows as "?", so it fails a comparison
        // visibly instead of passing as one of the known kinds.
        const char *option = m.option == IP_ADD_MEMBERSHIP            ? "IP_ADD_MEMBERSHIP"
                             : m.option == IP_ADD_SOURCE_MEMBERSHIP   ? "IP_ADD_SOURCE_MEMBERSHIP"
                             : m.option == MCAST_JOIN_GROUP           ? "MCAST_JOIN_GROUP"
                             : m.option == MCAST_JOIN_SOURCE_GROUP    ? "MCAST_JOIN_SOURCE_GROUP"
                                                                      : "?";
        requests.push_back(std::to_string(m.fd) + " " + option + " " + (m.source.empty() ? "" : m.source + "@")
                           + m.group + " on " + m.interface);
    }
    return requests;
}

TEST_F(JoinGroupsTest, EachFormGoesOnSocketsOfItsOwnKindWithItsRequest)
{
    // Links the bind address to a device index. The IPv6 requests need it, as they name their
    // interface by index and not by address.
    netlink.addresses = {{"eth0", "192.0.2.1", Device}};
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = {"239.1.1.1",
                                 "192.0.2.9@232.1.1.1 feed A",
                                 "ff3e::8000:1",
                                 "[2001:db8::5]@[ff3e::8000:2]  studio",
                                 "198.51.100.4@232.1.1.1",
                                 "239.1.1.2"};
    const JoinReport report = Join();

    ASSERT_EQ(report.joined, 6u);
    ASSERT_EQ(api.created.size(), 4u) << "any-source and source-specific, for each family";
    const int plain = api.created[0], ssm = api.created[1], v6 = api.created[2], ssm6 = api.created[3];
    const auto fd = [](int n) { return std::to_string(n) + " "; };
    EXPECT_EQ(Requests(api), (std::vector<std::string>{
                                 fd(plain) + "IP_ADD_MEMBERSHIP 239.1.1.1 on 192.0.2.1",
                                 fd(ssm) + "IP_ADD_SOURCE_MEMBERSHIP 192.0.2.9@232.1.1.1 on 192.0.2.1",
                                 fd(v6) + "MCAST_JOIN_GROUP ff3e::8000:1 on 2",
                                 fd(ssm6) + "MCAST_JOIN_SOURCE_GROUP 2001:db8::5@ff3e::8000:2 on 2",
                                 fd(ssm) + "IP_ADD_SOURCE_MEMBERSHIP 198.51.100.4@232.1.1.1 on 192.0.2.1",
                                 fd(plain) + "IP_ADD_MEMBERSHIP 239.1.1.2 on 192.0.2.1",
                             }));
    // IPv4 sockets are set up like the first; IPv6 ones take no IPv4 address.
    EXPECT_EQ(api.bound[ssm], "192.0.2.1:0");
    EXPECT_TRUE(api.broadcastOn.count(ssm));
    EXPECT_EQ(api.ipv6, (std::set<int>{v6, ssm6}));
    EXPECT_FALSE(api.bound.count(v6) || api.bound.count(ssm6));
    EXPECT_EQ(Descriptors(), (std::vector<int>{plain, ssm, v6, ssm6, ssm, plain}));

    const std::vector<MembershipRow> rows = session->Rows();
    ASSERT_EQ(rows.size(), 6u);
    const auto cells = [](const MembershipRow &r) {
        return std::to_string(r.line) + "|" + r.family + "|" + r.source + "|" + r.group + "|" + r.interface + "|"
            + r.state + "|" + r.version + "|" + r.label;
    };
    EXPECT_EQ(cells(rows[0]), "1|IPv4||239.1.1.1|eth0|joined|V3|");
    EXPECT_EQ(cells(rows[1]), "2|IPv4|192.0.2.9|232.1.1.1|eth0|joined|V3|feed A");
    EXPECT_EQ(cells(rows[2]), "3|IPv6||ff3e::8000:1|eth0|joined||");
    EXPECT_EQ(cells(rows[3]), "4|IPv6|2001:db8::5|ff3e::8000:2|eth0|joined||studio");
    EXPECT_EQ(cells(rows[4]), "5|IPv4|198.51.100.4|232.1.1.1|eth0|joined|V3|");
    EXPECT_EQ(cells(rows[5]), "6|IPv4||239.1.1.2|eth0|joined|V3|");
    EXPECT_EQ(session->StatusText(), "6 of 6 groups joined");
    // The sources come from the sockets' own filters, read once per socket
    // and group: 232.1.1.1 on the IPv4 source socket serves lines 2 and 5,
    // ff3e::8000:2 on the IPv6 one line 4.
    EXPECT_EQ(api.filterReads, 2);

    session.reset();
    EXPECT_TRUE(api.open.empty());
}

TEST_F(JoinGroupsTest, WildcardLetsTheKernelChooseTheIPv6Interface)
{
    // The index 7 differs on purpose from the zero expected below. A session that took the
    // interface from the list of addresses would send " on 7" and fail.
    netlink.addresses = {{"eth0", "192.0.2.1", 7}};
    settings.multicast.groups = {"ff3e::1", "2001:db8::5@ff3e::2"};
    for (const char *bind : {"0.0.0.0", ""}) {
        SCOPED_TRACE(bind);
        settings.multicast.bindAddress = bind;
        Join();
        const std::vector<std::string> requests = Requests(api);
        // Two requests in the second round as well, because the second join closes the sockets of
        // the first and their memberships go with them.
        ASSERT_EQ(requests.size(), 2u);
        // The last five characters are " on 0". Interface index 0 leaves the choice of the
        // interface to the kernel.
        for (const std::string &request : requests)
            EXPECT_EQ(request.substr(request.size() - 5), " on 0") << request;
        // The kernel's table tells where the group went, for the view and the filter.
        EXPECT_EQ(session->Rows().at(1).interface, "eth0");
        EXPECT_EQ(session->Rows().at(1).state, "joined");
    }
}

TEST_F(JoinGroupsTest, RangesExpandInOrderOneEntryPerGroup)
{
    settings.multicast.groups = {"239.1.1.254/31 pair", "# next: three from one source",
                                 "192.0.2.9@232.1.1.255-232.1.2.1"};
    const JoinReport report = Join();
    std::vector<std::string> groups;
    for (const auto &m : api.memberships)
        groups.push_back((m.source.empty() ? "" : m.source + "@") + m.group);
    EXPECT_EQ(groups, (std::vector<std::string>{"239.1.1.254", "239.1.1.255", "192.0.2.9@232.1.1.255",
                                                "192.0.2.9@232.1.2.0", "192.0.2.9@232.1.2.1"}));
    EXPECT_EQ(report.joined, 5u);
    EXPECT_EQ(session->StatusText(), "5 of 5 groups joined");
    const std::vector<MembershipRow> rows = session->Rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].line, 1u);
    EXPECT_EQ(rows[1].group, "239.1.1.255");
    EXPECT_EQ(rows[1].label, "pair");
    EXPECT_EQ(rows[4].line, 3u);
    EXPECT_EQ(rows[4].group, "232.1.2.1");
    EXPECT_EQ(rows[4].source, "192.0.2.9");
}

TEST_F(JoinGroupsTest, RefusedLinesAreReportedLikeKernelRefusals)
{
    // A /15 in IPv4 leaves 17 free bits, which is 131072 groups and over the limit of 65536. The
    // second line mixes the two families. The third is a good range of four groups, one of which
    // the fake refuses.
    settings.multicast.groups = {"239.0.0.0/15", "192.0.2.1@ff3e::1", "239.2.2.0/30"};
    api.refusedGroups["239.2.2.2"] = ENODEV;
    const JoinReport report = Join();
    EXPECT_EQ(report.joined, 3u);
    ASSERT_EQ(report.refused.size(), 3u);
    EXPECT_EQ(report.refused[0].line, 1u);
    EXPECT_EQ(report.refused[0].text, "239.0.0.0/15");
    EXPECT_EQ(report.refused[0].reason,
              "the range \"239.0.0.0/15\" holds 131072 groups; a range may hold at most 65536");
    EXPECT_EQ(report.refused[1].line, 2u);
    EXPECT_NE(report.refused[1].reason.find("must both be IPv4 or both IPv6"), std::string::npos);
    // A group of a range is named, as the line's text names them all.
    EXPECT_EQ(report.refused[2].line, 3u);
    EXPECT_EQ(report.refused[2].reason, "239.2.2.2: Socket Error # 19 No such device.");
    // Groups and lines are counted apart: the four groups are those of the one readable range, and
    // the two unreadable lines add nothing to that number.
    EXPECT_EQ(session->StatusText(), "3 of 4 groups joined \u2013 1 refused, 2 lines refused");
    const std::vector<MembershipRow> rows = session->Rows();
    EXPECT_EQ(rows.at(0).group, "239.0.0.0/15") << "a refused line shows as typed";
    EXPECT_EQ(rows.at(0).family, "");
    EXPECT_EQ(rows.at(0).state, "refused: " + report.refused[0].reason);
    EXPECT_EQ(rows.at(4).state, "refused: " + report.refused[2].reason);
    EXPECT_EQ(RefusalText(report, "; ").rfind("3 entries were refused: line 1 \"239.0.0.0/15\": the range", 0), 0u)
        << RefusalText(report, "; ");
}

TEST_F(JoinGroupsTest, FullSocketsOfEveryKindGetFurtherOnes)
{
    settings.multicast.groups.clear();
    api.membershipsPerSocket = 2;
    api.sourcesPerGroup = 2;
    api.memberships6PerSocket = 2;
    // Three groups from one source: two per IPv4 socket.
    settings.multicast.groups.push_back("192.0.2.9@232.1.1.1-232.1.1.3");
    // Three sources of one group: two sources per group and socket.
    for (const char *source : {"198.51.100.1", "198.51.100.2", "198.51.100.3"})
        settings.multicast.groups.push_back(std::string(source) + "@232.9.9.9");
    // IPv6 sockets run out of option memory (ENOMEM), not of a count.
    for (const char *group : {"ff3e::1", "ff3e::2", "ff3e::3"})
        settings.multicast.groups.push_back(group);
    const JoinReport report = Join();

    EXPECT_EQ(report.joined, 9u);
    EXPECT_TRUE(report.refused.empty()) << RefusalText(report, "; ");
    const std::vector<int> d = Descriptors();
    EXPECT_EQ(d[0], d[1]);
    EXPECT_NE(d[1], d[2]);
    EXPECT_EQ(d[3], d[2]) << "232.9.9.9 is the second group of that socket";
    EXPECT_EQ(d[4], d[2]);
    EXPECT_NE(d[5], d[4]) << "a third source needs a further socket";
    EXPECT_EQ(d[6], d[7]);
    EXPECT_NE(d[7], d[8]);
    EXPECT_EQ(api.ipv6.count(d[8]), 1u);
    EXPECT_EQ(session->StatusText(), "9 of 9 groups joined");

    // A fresh socket that takes not even one names the limits of its kind.
    api.memberships6PerSocket = 0;
    api.membershipsPerSocket = 0;
    settings.multicast.groups = {"ff3e::1", "192.0.2.9@232.1.1.1"};
    const JoinReport none = Join();
    ASSERT_EQ(none.refused.size(), 2u) << RefusalText(none, "; ");
    // Number 12 is ENOMEM, which a full IPv6 socket gives as well. It counts as a refusal only
    // because the socket was new, and the reason names the limits that hold for the kind of socket
    // in question.
    EXPECT_EQ(none.refused[0].reason,
              "Socket Error # 12 Cannot allocate memory. The system allows no further IPv6 group memberships; "
              "see the sysctls net.core.optmem_max and net.ipv6.mld_max_msf.");
    EXPECT_NE(none.refused[1].reason.find("net.ipv4.igmp_max_msf"), std::string::npos) << none.refused[1].reason;
}

TEST_F(JoinGroupsTest, SourceStateComesFromTheSocketsOwnFilter)
{
    // Three lines, three kinds of socket: the plain one, the IPv4 one with a source and the IPv6
    // one with a source, created in that order. The test needs the index of the last one below.
    settings.multicast.groups = {"239.5.5.5", "192.0.2.9@239.5.5.5", "2001:db8::9@ff3e::5"};
    Join();
    EXPECT_EQ(session->StatusText(), "3 of 3 groups joined");

    // The group stays in the kernel's table through the plain line, but the
    // socket no longer admits the source.
    std::erase_if(api.memberships, [](const auto &m) { return !m.source.empty(); });
    // The IPv6 group stays in the kernel's table too, but admitted for another source on the same
    // socket. Looking only at the group would call the line joined; the filter has to be compared
    // source by source.
    api.memberships.push_back({api.created.at(2), "ff3e::5", "0", "2001:db8::10", MCAST_JOIN_SOURCE_GROUP});
    session->Refresh();
    EXPECT_EQ(session->StatusText(), "1 of 3 groups joined \u2013 2 missing");
    const std::vector<MembershipRow> rows = session->Rows();
    EXPECT_EQ(rows[0].state, "joined");
    EXPECT_EQ(rows[1].state.rfind("missing since ", 0), 0u) << rows[1].state;
    EXPECT_EQ(rows[2].state.rfind("missing since ", 0), 0u) << "another source is not this one";
}

TEST_F(JoinGroupsTest, HostWithoutIPv6RefusesOnlyItsIPv6Lines)
{
    // Number 97 is EAFNOSUPPORT. The IPv6 line comes first on purpose, so the IPv4 group shows
    // that the join went on after a whole kind of socket could not be opened.
    api.socket6Error = EAFNOSUPPORT;
    settings.multicast.groups = {"ff3e::1", "239.1.1.1"};
    const JoinReport report = Join();
    EXPECT_EQ(report.joined, 1u);
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].line, 1u);
    EXPECT_EQ(report.refused[0].reason,
              "Socket Error # 97 Address family not supported by protocol. IPv6 sockets cannot be opened on this host.");
}

} // namespace

namespace {

// Where each event stands in the fake's record of calls; -1 when absent.
std::ptrdiff_t IndexOf(const std::vector<std::string> &events, const std::string &event)
{
    const auto found = std::find(events.begin(), events.end(), event);
    return found == events.end() ? -1 : found - events.begin();
}

TEST_F(JoinGroupsTest, CountsJoinedOnlyWhatTheKernelLists)
{
    settings.multicast.groups = {"239.0.8.1", "239.0.8.2", "239.0.8.3"};
    // The fake accepts the request for this group but leaves it out of the table. The report
    // counts accepted requests and says three; the log and the status count what the table lists
    // and say two.
    api.unlistedGroups = {"239.0.8.2"};
    const JoinReport report = Join();
    EXPECT_EQ(report.joined, 3u) << "every request was answered";
    EXPECT_EQ(logged, std::vector<std::string>{"Joined 2 of 3 groups on 0.0.0.0"});
    EXPECT_EQ(session->StatusText(), "2 of 3 groups joined \u2013 1 missing");

    // The check after a change finds it missing and joins again; the log
    // says what the kernel holds after that, not what was asked for.
    logged.clear();
    Arrive(t0, {RTM_NEWLINK});
    EXPECT_EQ(session->OnDeadline(t0 + 1s), SettledCheck::Rejoined);
    EXPECT_EQ(logged, std::vector<std::string>{"Network change: joined 2 of 3 groups again"});
    api.unlistedGroups.clear();
    Arrive(t0 + 2s, {RTM_NEWLINK});
    EXPECT_EQ(session->OnDeadline(t0 + 3s), SettledCheck::Rejoined);
    EXPECT_EQ(logged.back(), "Network change: joined 3 groups again");
}

// The device comes back under its index holding nothing, while the old
// sockets keep their records: closing them after the new join would take
// the new memberships along, so the records go first.
TEST_F(JoinGroupsTest, RecordsOfAReturnedDeviceGoBeforeTheRejoin)
{
    netlink.addresses = {{"eth0", "192.0.2.1", 2}};
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = {"239.0.9.1", "192.0.2.5@232.0.9.2", "ff3e::9:3", "2001:db8::5@ff3e::9:4"};
    Join();
    ASSERT_EQ(session->StatusText(), "4 of 4 groups joined");
    const std::vector<int> old = api.created;
    ASSERT_EQ(old, (std::vector<int>{100, 101, 102, 103})) << "one socket per kind, in the order of the lines";
    // From here on the device lists nothing, while the four old sockets still hold the records of
    // their memberships.
    api.DeviceReturns();
    api.events.clear();
    logged.clear();

    Arrive(t0, {RTM_DELLINK, RTM_NEWLINK});
    EXPECT_EQ(session->OnDeadline(t0 + 1s), SettledCheck::Rejoined);
    EXPECT_EQ(logged, std::vector<std::string>{"Network change: joined 4 groups again"});
    EXPECT_EQ(session->StatusText(), "4 of 4 groups joined");
    // The list of created sockets is not cleared, so the entry after the four old ones is the
    // first socket of the rejoin.
    const std::ptrdiff_t firstNewSocket = IndexOf(api.events, "socket " + std::to_string(api.created[old.size()]));
    ASSERT_GE(firstNewSocket, 0);
    for (const std::string leave : {"leave 100 239.0.9.1", "leave 101 192.0.2.5@232.0.9.2", "leave 102 ff3e::9:3",
                                    "leave 103 2001:db8::5@ff3e::9:4"}) {
        const std::ptrdiff_t at = IndexOf(api.events, leave);
        // An absent call gives -1, which would also satisfy the comparison on the next line, so
        // its presence is checked first.
        EXPECT_GE(at, 0) << leave;
        EXPECT_LT(at, firstNewSocket) << leave << " must come before the new join";
    }
}

TEST_F(JoinGroupsTest, HeldMembershipsStayUntilTheNewOnesAreMade)
{
    settings.multicast.groups = {"239.0.10.1", "239.0.10.2"};
    Join();
    const int old = api.created.back();
    // Only the second is gone from the device.
    for (auto &m : api.memberships)
        m.listed = m.group != "239.0.10.2";
    api.events.clear();
    Arrive(t0, {RTM_NEWROUTE});
    EXPECT_EQ(session->OnDeadline(t0 + 1s), SettledCheck::Rejoined);
    EXPECT_EQ(IndexOf(api.events, "leave " + std::to_string(old) + " 239.0.10.1"), -1)
        << "a held membership is not given up before the new join";
    // Only the record of the missing group is given up ahead of the join. The other one goes when
    // the old socket closes, by which time the new socket has joined the group, so the host does
    // not leave it.
    EXPECT_GE(IndexOf(api.events, "leave " + std::to_string(old) + " 239.0.10.2"), 0);
    const int fresh = api.created.back();
    EXPECT_LT(IndexOf(api.events, "join " + std::to_string(fresh) + " 239.0.10.1"),
              IndexOf(api.events, "close " + std::to_string(old)));
    EXPECT_EQ(session->StatusText(), "2 of 2 groups joined");
}

} // namespace

namespace {

std::vector<std::string> Closes(const std::vector<std::string> &events)
{
    std::vector<std::string> closes;
    for (const std::string &event : events)
        if (event.rfind("close ", 0) == 0)
            closes.push_back(event);
    return closes;
}

// Expects the descriptors in the order they were created and gives the closes in reverse.
std::vector<std::string> ClosesNewestFirst(std::vector<int> fds)
{
    std::vector<std::string> closes;
    for (auto fd = fds.rbegin(); fd != fds.rend(); ++fd)
        closes.push_back("close " + std::to_string(*fd));
    return closes;
}

// The kernel searches a device's groups from the newest; leaving newest
// first keeps every search short, on exit and after a rejoin alike.
// A list of `count` single groups 239.1.x.y, with `changed` of them (every
// 97th from the 5th) replaced by 239.2.x.y.
std::vector<std::string> SingleGroups(size_t count, size_t changed = 0)
{
    std::vector<std::string> groups;
    for (size_t i = 0; i < count; ++i) {
        // With three changed groups the indexes are 5, 102 and 199, each 97 after the last. The
        // test for i >= 5 keeps the unsigned subtraction from wrapping around.
        const bool other = changed > 0 && i >= 5 && (i - 5) % 97 == 0 && (i - 5) / 97 < changed;
        // Counting in steps of 250 keeps the last byte between 0 and 249, so index 999 becomes
        // 239.1.3.249.
        groups.push_back((other ? "239.2." : "239.1.") + std::to_string(i / 250) + "." + std::to_string(i % 250));
    }
    return groups;
}

TEST_F(JoinGroupsTest, ReloadTouchesOnlyTheSocketsOfTheGroupsThatChanged)
{
    struct Case {
        const char *name;
        std::vector<std::string> before, after;
        size_t left, joined; // memberships given up and asked for
    };
    // A list with something of each sort: a repeated group, a line that is refused, a range, two
    // sources of one group and an IPv6 group. Reading it a second time unchanged must match all of
    // them to what is held.
    std::vector<std::string> withExtras = SingleGroups(1000);
    withExtras.insert(withExtras.end(), {"239.1.0.1 the same group again", "feed", "239.3.0.0/26",
                                         "192.0.2.9@232.1.1.1", "192.0.2.10@232.1.1.1", "ff3e::8000:1"});
    std::vector<std::string> withoutFirst = SingleGroups(100);
    withoutFirst.erase(withoutFirst.begin());
    const Case cases[] = {
        {"unchanged list", withExtras, withExtras, 0, 0},
        {"three lines changed", SingleGroups(1000), SingleGroups(1000, 3), 3, 3},
        {"lines only moved, labels and comments changed", {"239.1.0.1", "239.1.0.2", "239.1.0.3"},
         {"# feeds", "239.1.0.3 third", "239.1.0.1 first", "239.1.0.2"}, 0, 0},
        {"a range grown by a few groups", {"239.4.0.0/25"}, {"239.4.0.0/25", "239.4.0.128-239.4.0.131"}, 0, 4},
        {"one group left", SingleGroups(100), withoutFirst, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        api = FakeSocketApi();
        CreateSession();
        settings.multicast.bindAddress = "192.0.2.1";
        settings.multicast.groups = c.before;
        Join();
        // The sockets of the groups only the old list has, and the newest, where a new group may go.
        const std::set<std::string> after(c.after.begin(), c.after.end());
        std::set<int> mayTouch{api.created.back()};
        for (const FakeSocketApi::Membership &m : api.memberships)
            if (after.count(m.group) == 0)
                mayTouch.insert(m.fd);
        const std::vector<int> created = api.created;
        const std::string statusBefore = session->StatusText();
        const size_t membershipsBefore = api.memberships.size();
        // Cleared after the first join, so that the counts and events below belong to the reload
        // alone.
        api.callsOn.clear();
        api.events.clear();
        settings.multicast.groups = c.after;
        session->Reload(settings);

        EXPECT_EQ(api.created, created) << "no socket made";
        size_t leaves = 0, joins = 0;
        for (const std::string &event : api.events) {
            leaves += event.starts_with("leave ") ? 1 : 0;
            joins += event.starts_with("join ") ? 1 : 0;
            EXPECT_FALSE(event.starts_with("close ")) << event;
        }
        EXPECT_EQ(leaves, c.left);
        EXPECT_EQ(joins, c.joined);
        size_t calls = 0;
        for (const auto &[fd, count] : api.callsOn) {
            EXPECT_TRUE(mayTouch.count(fd)) << "socket " << fd << " touched " << count << " times";
            calls += count;
        }
        // A full socket is asked once before the next one with room is.
        EXPECT_LE(calls, c.left + c.joined + (c.joined > 0 ? 1 : 0));
        if (c.left + c.joined == 0) {
            EXPECT_EQ(calls, 0u) << "an unchanged list makes no call on a membership socket";
        }

        // The kernel holds the new list, and the session says so.
        std::set<std::string> held, wanted;
        for (const FakeSocketApi::Membership &m : api.memberships)
            held.insert(m.group);
        // The expected groups come from the new plan. A refused line has a state as well but names
        // no group, so it is left out.
        for (const GroupState &state : session->Plan().states)
            if (session->Plan().LineOf(state).kind != GroupLineKind::Refused)
                wanted.insert(session->Plan().GroupOf(state).ToString());
        EXPECT_EQ(held, wanted);
        const JoinReport *report = session->LastReport();
        ASSERT_NE(report, nullptr);
        // After a reload the report counts all that is held, not just what this reload asked for.
        // In the unchanged case it asks for nothing and still has to report the full number.
        EXPECT_EQ(report->joined, api.memberships.size());
        if (c.before == c.after) {
            EXPECT_EQ(session->StatusText(), statusBefore);
            EXPECT_EQ(api.memberships.size(), membershipsBefore);
        }
        // A group that stayed is not joined again, so its descriptor and held mark have to be
        // carried over from the old plan to the new one. Without them a later reload could not
        // tell which socket to leave the group on.
        for (const GroupState &state : session->Plan().states)
            if (state.outcome == GroupState::Outcome::Joined) {
                EXPECT_TRUE(state.held) << session->Plan().GroupOf(state).ToString();
                EXPECT_GE(state.fd, FakeSocketApi::FirstFd);
            }
    }
}

TEST_F(JoinGroupsTest, ReloadOnNewSocketsWhenTheBindAddressChangedOrTheLastJoinFailed)
{
    struct Case {
        const char *name;
        std::string bindBefore, bindAfter;
        int bindError; // of the first join
        bool freshSockets;
    };
    // Sockets can be kept only if they are bound to the address now wanted. Another address rules
    // that out, and so does a refused bind before, even though the address in the settings is the
    // same.
    const Case cases[] = {
        {"same bind address", "192.0.2.1", "192.0.2.1", 0, false},
        {"other bind address", "192.0.2.1", "192.0.2.7", 0, true},
        {"bind refused before", "192.0.2.1", "192.0.2.1", EADDRNOTAVAIL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        api = FakeSocketApi();
        CreateSession();
        settings.multicast.bindAddress = c.bindBefore;
        settings.multicast.groups = SingleGroups(50);
        api.bindError = c.bindError;
        Join();
        api.bindError = 0;
        const std::vector<int> created = api.created;
        settings.multicast.bindAddress = c.bindAfter;
        // One of the 50 lines differs, the one at index 5, so the reload has something to do in
        // the case that keeps its sockets too.
        settings.multicast.groups = SingleGroups(50, 1);
        session->Reload(settings);
        EXPECT_EQ(api.created.size() > created.size(), c.freshSockets);
        std::set<std::string> held;
        for (const FakeSocketApi::Membership &m : api.memberships)
            held.insert(m.group);
        EXPECT_EQ(held, std::set<std::string>(settings.multicast.groups.begin(), settings.multicast.groups.end()));
        // The old sockets go together or not at all: closed in the two cases that need new ones,
        // and open in the first.
        for (const int fd : created)
            EXPECT_EQ(api.open.count(fd) == 0, c.freshSockets) << fd;
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), "Joined 50 groups on " + c.bindAfter);
    }
}

TEST_F(JoinGroupsTest, ReloadsInARowFillTheRoomTheyLeaveBeforeMakingSockets)
{
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = SingleGroups(1000);
    Join();
    const size_t sockets = api.open.size();
    // Each reload swaps a tenth of the list for groups never listed before.
    for (int round = 0; round < 10; ++round) {
        for (size_t i = static_cast<size_t>(round); i < settings.multicast.groups.size(); i += 10)
            settings.multicast.groups[i] = "239." + std::to_string(10 + round) + "." + std::to_string(i / 250) + "."
                + std::to_string(i % 250);
        session->Reload(settings);
        EXPECT_EQ(session->StatusText(), "1000 of 1000 groups joined");
    }
    EXPECT_EQ(api.open.size(), sockets) << "the sockets stay as full as the kernel allows";
    EXPECT_EQ(api.memberships.size(), 1000u);
}

TEST_F(JoinGroupsTest, SocketsCloseNewestFirst)
{
    // Two ranges of 64 with other kinds between them make sockets of different kinds in mixed
    // order. The expected order is the reverse over all of them, not within each kind.
    settings.multicast.groups = {"239.0.11.0/26", "192.0.2.5@232.0.11.1", "ff3e::11:1", "239.0.12.0/26"};
    Join();
    const std::vector<int> first = api.created;
    ASSERT_GE(first.size(), 8u);
    api.events.clear();
    Join();
    EXPECT_EQ(Closes(api.events), ClosesNewestFirst(first)) << "the old client after a rejoin";

    // The list of created sockets runs on over both joins. Skipping the first join's share leaves
    // the sockets that are open now.
    const std::vector<int> second(api.created.begin() + static_cast<std::ptrdiff_t>(first.size()), api.created.end());
    api.events.clear();
    session.reset();
    EXPECT_EQ(Closes(api.events), ClosesNewestFirst(second)) << "on exit";
    EXPECT_TRUE(api.open.empty());
}

// A program that is ending gives up its memberships before anything else;
// the rows stay readable and no network change joins again.
TEST_F(JoinGroupsTest, LeaveAllClosesNewestFirstAndJoinsNothingAgain)
{
    settings.multicast.groups = {"239.0.13.0/26", "ff3e::13:1"};
    Join();
    const std::vector<int> created = api.created;
    ASSERT_GE(created.size(), 4u);
    api.events.clear();
    session->LeaveAll();
    EXPECT_EQ(Closes(api.events), ClosesNewestFirst(created));
    EXPECT_TRUE(api.open.empty());
    EXPECT_TRUE(api.memberships.empty());
    EXPECT_EQ(Client(), nullptr);
    // The 64 groups of the /26 and the IPv6 one. The rows come from the plan, which outlives the
    // client.
    EXPECT_EQ(session->Rows().size(), 65u);

    Arrive(t0, {RTM_DELLINK, RTM_NEWLINK});
    // The session may or may not set a deadline after leaving. If it does, the check is run, since
    // what matters is that it makes no socket.
    if (const auto due = session->NextDeadline())
        session->OnDeadline(*due);
    EXPECT_EQ(api.created.size(), created.size()) << "no socket made again";
    EXPECT_TRUE(api.memberships.empty());
}

TEST_F(JoinGroupsTest, RangeRefusedForOneReasonIsOneEntry)
{
    settings.multicast.groups = {"239.0.13.0/24 studio", "239.0.14.1", "239.0.15.0/30"};
    // Refuses each request with the same error, so that whole ranges fail for one reason.
    api.membershipError = ENODEV;
    api.refusedGroups.clear();
    const JoinReport report = Join();
    ASSERT_EQ(report.refused.size(), 3u) << RefusalText(report, "\n");
    EXPECT_EQ(report.refused[0].line, 1u);
    EXPECT_EQ(report.refused[0].reason,
              "239.0.13.0 to 239.0.13.255 (256 groups): Socket Error # 19 No such device.");
    EXPECT_EQ(report.refused[1].reason, "Socket Error # 19 No such device.");
    EXPECT_EQ(report.refused[2].reason, "239.0.15.0 to 239.0.15.3 (4 groups): Socket Error # 19 No such device.");
    const auto &states = session->Plan().states;
    // The range of 256, the single group and the range of 4 make 261. Each group keeps its own
    // refused state even where the report has a single entry for them all.
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const GroupState &state) { return state.outcome == GroupState::Outcome::Refused; }),
              261);
    EXPECT_EQ(states[0].refusal, 0u);
    EXPECT_EQ(states[255].refusal, 0u) << "the groups of the range share their entry";
    EXPECT_EQ(states[256].refusal, 1u);

    // Where the reason changes inside a range, the runs stay apart.
    api.membershipError = 0;
    api.refusedGroups = {{"239.0.15.1", EINVAL}, {"239.0.15.2", EINVAL}};
    settings.multicast.groups = {"239.0.15.0/30"};
    const JoinReport mixed = Join();
    // The first and last group of the four are joined, and the two between fail alike, so they
    // form one run. The reason names the run's own ends and size, not those of the whole line.
    ASSERT_EQ(mixed.refused.size(), 1u);
    EXPECT_EQ(mixed.refused[0].reason, "239.0.15.1 to 239.0.15.2 (2 groups): Socket Error # 22 Invalid argument.");
    EXPECT_EQ(mixed.joined, 2u);
}

TEST_F(JoinGroupsTest, StopEndsTheJoinBetweenTwoRequests)
{
    for (const JoinOrigin origin : {JoinOrigin::Startup, JoinOrigin::User}) {
        SCOPED_TRACE(static_cast<int>(origin));
        int asked = 0;
        session.reset();
        CMembershipSession::Environment environment = FakeSessionEnvironment(api, netlink, logged);
        // The stop arrives while the join is under way.
        environment.stopRequested = [&] { return ++asked > 3; };
        session = std::make_unique<CMembershipSession>(std::move(environment));
        logged.clear();
        // The /16 stands for 65536 groups, far more than can have been requested by the fourth
        // time the session asks whether to stop. A join that did not ask on the way would run to
        // the end and miss the bound below.
        settings.multicast.groups = {"239.16.0.0/16"};
        const JoinReport report = Join(origin);
        EXPECT_TRUE(report.stopped);
        EXPECT_GT(report.joined, 0u);
        EXPECT_LT(report.joined, 1000u) << "requests go on only a few dozen past the stop";
        EXPECT_EQ(api.memberships.size(), report.joined) << "what was joined is kept";
        EXPECT_EQ(logged, std::vector<std::string>{"Join stopped: " + std::to_string(report.joined)
                                                   + " of 65536 groups requested"});
        // The last group was never reached. It must show as not requested, and not as refused or
        // missing, since the system was not asked about it.
        EXPECT_EQ(session->Plan().states.back().outcome, GroupState::Outcome::NotRequested);
    }
}

} // namespace

namespace {

TEST(ShortTextTest, CutsAtACharacterAndSaysTheLength)
{
    const struct {
        std::string text;
        // The limit is in bytes and holds for the kept text only; the mark and the length come on
        // top. A text of exactly this size is returned unchanged, so 80 bytes stay whole and 81
        // are cut to 80.
        size_t most;
        std::string expected;
    } cases[] = {
        {"239.1.1.1", 80, "239.1.1.1"},
        {std::string(80, 'x'), 80, std::string(80, 'x')},
        {std::string(81, 'x'), 80, std::string(80, 'x') + "\u2026 (81 bytes)"},
        // "ä" is two bytes; the cut would fall between them.
        {"ab\u00e4cd", 3, "ab\u2026 (6 bytes)"},
        {"ab\u00e4cd", 4, "ab\u00e4\u2026 (6 bytes)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShortText(c.text, c.most), c.expected) << c.text;
}

// One megabyte on one line must not make a reason, the log or a box a
// megabyte long.
TEST_F(JoinGroupsTest, HugeLineIsReportedInShort)
{
    settings.multicast.groups = {"239.0.17.1", std::string(1 << 20, 'x')};
    const JoinReport report = Join();
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].text.size(), size_t{1} << 20) << "the report keeps the line as it is";
    EXPECT_LT(report.refused[0].reason.size(), 1000u);
    EXPECT_EQ(report.refused[0].reason.rfind("\"" + std::string(80, 'x') + "\u2026 (1048576 bytes)\" is not a group", 0), 0u);
    // The text for a box shortens the line as well, because the report hands it the full megabyte.
    EXPECT_LT(RefusalText(report, "\n").size(), 2000u);
    for (const std::string &line : logged)
        EXPECT_LT(line.size(), 2000u);
}

} // namespace

namespace {

// Routing messages about what no membership depends on do not postpone
// the check; those that matter do, but never past the bound.
TEST_F(JoinGroupsTest, OnlyChangesThatMatterStartTheWaitAndItIsBounded)
{
    netlink.addresses = {{"eth0", "192.0.2.1", Device}};
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = {"239.0.18.1", "198.51.100.9@232.0.18.2"};
    Join();
    logged.clear();
    using F = FakeNetlinkApi;
    // The index of a link on which the list has no membership. Messages about it must not matter
    // unless they touch the bind address or a route the groups depend on.
    const unsigned spare = 9;
    const struct {
        const char *what;
        std::vector<char> message;
        bool matters;
    } cases[] = {
        {"another link", F::LinkMessage(RTM_NEWLINK, spare, IFF_UP | IFF_RUNNING), false},
        {"the joining link", F::LinkMessage(RTM_DELLINK, Device, 0), true},
        {"an address on another link", F::AddressMessage(RTM_NEWADDR, F::Ip("198.51.100.7"), spare, 32), false},
        {"an IPv6 address on the joining link", F::AddressMessage(RTM_NEWADDR, F::Ip("2001:db8::1"), Device, 64), true},
        {"the bind address on another link", F::AddressMessage(RTM_NEWADDR, F::Ip("192.0.2.1"), spare, 24), true},
        {"a unicast route elsewhere", F::RouteMessage(RTM_NEWROUTE, AF_INET, F::Ip("203.0.113.0"), 24, {spare}), false},
        {"the multicast route", F::RouteMessage(RTM_DELROUTE, AF_INET, F::Ip("224.0.0.0"), 4, {spare}), true},
        {"a route to a source", F::RouteMessage(RTM_NEWROUTE, AF_INET, F::Ip("198.51.100.0"), 24, {spare}), true},
        {"a default route, which covers the source", F::RouteMessage(RTM_NEWROUTE, AF_INET, {}, 0, {spare}), true},
        {"an IPv6 unicast route elsewhere", F::RouteMessage(RTM_NEWROUTE, AF_INET6, F::Ip("2001:db8:1::"), 48, {spare}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ArriveMessages(t0, {c.message});
        EXPECT_EQ(session->NextDeadline().has_value(), c.matters);
        // Runs whatever check the case has started, so that the next one begins without a deadline
        // and its own message alone decides.
        session->OnDeadline(t0 + 10s);
        EXPECT_FALSE(session->NextDeadline());
    }

    // A change that matters, then one every 200 ms: the check runs at the
    // bound after the first, not when the burst ends.
    ArriveMessages(t0, {F::LinkMessage(RTM_NEWLINK, Device, IFF_UP | IFF_RUNNING)});
    // Each message matters and comes 200 ms after the last, so the quiet second never passes. Only
    // the bound counted from the first message can end the wait; otherwise a busy link could put
    // off the rejoin for as long as it stays busy.
    for (auto at = t0 + 200ms; at < t0 + 8s; at += 200ms)
        ArriveMessages(at, {F::AddressMessage(RTM_NEWADDR, F::Ip("2001:db8::1"), Device, 64)});
    EXPECT_EQ(session->NextDeadline(), t0 + CMembershipSession::SettleLimit);

    // Unrelated churn after a change that matters leaves the quiet wait alone.
    session->OnDeadline(t0 + 10s);
    const auto later = t0 + 20s;
    ArriveMessages(later, {F::LinkMessage(RTM_NEWLINK, Device, IFF_UP | IFF_RUNNING)});
    for (auto at = later + 200ms; at < later + 3s; at += 200ms)
        ArriveMessages(at, {F::AddressMessage(RTM_NEWADDR, F::Ip("198.51.100.7"), spare, 32)});
    // The messages about the spare link go on for nearly three seconds, yet the deadline stays
    // where the first message put it, one settling time after that message.
    EXPECT_EQ(session->NextDeadline(), later + CMembershipSession::SettleTime);
}

TEST_F(JoinGroupsTest, WhileTheBindAddressIsAwaitedOnlyItMatters)
{
    settings.multicast.bindAddress = "192.0.2.1";
    settings.multicast.groups = {"239.0.19.1"};
    api.bindError = EADDRNOTAVAIL;
    Join(JoinOrigin::Startup);
    ASSERT_TRUE(session->WaitingForAddress());
    using F = FakeNetlinkApi;
    // A new link and an address on it, but not the address awaited. A join could not succeed yet,
    // so no check is scheduled.
    ArriveMessages(t0, {F::LinkMessage(RTM_NEWLINK, 4, IFF_UP | IFF_RUNNING),
                        F::AddressMessage(RTM_NEWADDR, F::Ip("192.0.2.7"), 4, 24)});
    EXPECT_FALSE(session->NextDeadline());
    ArriveMessages(t0 + 1s, {F::AddressMessage(RTM_NEWADDR, F::Ip("192.0.2.1"), 4, 24)});
    EXPECT_EQ(session->NextDeadline(), t0 + 2s);
    // Lost messages may have told of anything.
    session->OnDeadline(t0 + 2s);
    // A routing socket reports ENOBUFS when messages were lost because its buffer was full. The
    // session cannot know what they said, so it has to schedule a check as if the awaited address
    // had been among them.
    netlink.receiveFaults = {ENOBUFS};
    ArriveMessages(t0 + 3s, {});
    EXPECT_EQ(session->NextDeadline(), t0 + 4s);
}

} // namespace

namespace {

// The window reads the tables on another thread and applies them later:
// what was read before a join must not undo what the join found.
TEST_F(JoinGroupsTest, TablesReadBeforeAJoinDoNotApplyAfterIt)
{
    settings.multicast.groups = {"239.0.20.1"};
    Join();
    // The reader and the count of joins are taken together. The count goes back in with the tables
    // and tells the session which join they belong to.
    const auto read = session->TableReader();
    const uint64_t joins = session->JoinCount();
    std::erase_if(api.memberships, [](const auto &m) { return m.group == "239.0.20.1"; });
    const KernelTables gone = read();
    settings.multicast.groups = {"239.0.20.1", "239.0.20.2"};
    Join();
    ASSERT_EQ(session->StatusText(), "2 of 2 groups joined");
    // The tables lack the first group, but the count passed with them is one join old, so they are
    // dropped. Applied, they would show a group as missing that the second join holds.
    session->ApplyTables(gone, joins);
    EXPECT_EQ(session->StatusText(), "2 of 2 groups joined") << "read before the join";

    std::erase_if(api.memberships, [](const auto &m) { return m.group == "239.0.20.2"; });
    // The same kind of tables with the current count are taken, which shows that it was the old
    // count and not their content that kept the others out.
    session->ApplyTables(read(), session->JoinCount());
    EXPECT_EQ(session->StatusText(), "1 of 2 groups joined \u2013 1 missing");
}

} // namespace

namespace {

// The plan keeps each line's text once for all lines; the views it hands
// out must be the parser's own text, label and reason.
TEST(JoinPlanTest, KeepsEachLinesTextLabelAndReasonAsTheParserSawThem)
{
    const std::vector<std::string> lines = {
        "239.1.1.1",
        "239.1.1.2 studio A  ",
        "",
        "# a comment",
        "192.0.2.5@232.1.1.1\tfeed\t",
        "239.0.0.0/30 range label\r",
        "ff3e::1 six\v",
        "not a group at all",
        "10.0.0.1 unicast",
        "239.1.1.3 Gr\u00fc\u00dfe",
        "239.1.1.4 " + std::string(1000, 'L'),
        "239.1.1.5 the label repeats 239.1.1.5 the label repeats",
    };
    const JoinPlan plan = PlanJoin(lines);
    ASSERT_EQ(plan.lines.size(), lines.size() - 2) << "blank and comment lines are no part of the plan";
    size_t textSize = 0;
    for (const PlannedLine &line : plan.lines) {
        // Line numbers start at 1 and count blank and comment lines too, so the number leads back
        // to the right place in the list although the plan has fewer lines.
        const std::string &text = lines.at(line.lineNumber - 1);
        SCOPED_TRACE(text);
        const GroupLine parsed = ParseGroupLine(text, line.lineNumber);
        const std::string plainRefusal = PlainLineRefusal(parsed);
        EXPECT_EQ(plan.TextOf(line), text);
        EXPECT_EQ(plan.LabelOf(line), parsed.label);
        EXPECT_EQ(plan.ReasonOf(line), parsed.kind == GroupLineKind::Refused ? parsed.reason : plainRefusal);
        EXPECT_EQ(line.kind, plainRefusal.empty() ? parsed.kind : GroupLineKind::Refused);
        if (line.kind != GroupLineKind::Refused) {
            EXPECT_EQ(line.count, parsed.count);
            EXPECT_EQ(line.hasSource, parsed.hasSource);
            EXPECT_EQ(line.source, parsed.source);
            // The last group of the line is compared, which for the /30 is the fourth one, so a
            // plan that keeps just the first address and a count must step through the range as
            // the parser does.
            EXPECT_EQ(line.GroupAt(line.count - 1), parsed.GroupAt(parsed.count - 1));
        }
        textSize += text.size();
    }
    EXPECT_EQ(plan.texts.size(), textSize) << "a label is a part of its line's text, not a copy";
    // One state for each line and four for the /30, which makes 13. The two refused lines have one
    // each, so that they can appear as rows.
    EXPECT_EQ(plan.states.size(), 1u + 1 + 1 + 4 + 1 + 1 + 1 + 1 + 1 + 1);
}

TEST(JoinPlanTest, MissingTimeIsKeptToTheSecondAndForgottenWithTheJoin)
{
    using namespace std::chrono_literals;
    const GroupState::TimePoint epoch{};
    // Times are cut to whole seconds, so 1500 ms becomes 1 s, and a time before the epoch is
    // raised to it. The epoch itself stays a time of its own, different from not being missing at
    // all.
    const struct {
        GroupState::TimePoint when;
        GroupState::TimePoint kept;
    } cases[] = {
        {epoch, epoch},
        {epoch + 1500ms, epoch + 1s},
        {epoch + 1767225600s, epoch + 1767225600s},
        {epoch - 5s, epoch},
    };
    for (const auto &c : cases) {
        GroupState state;
        state.line = 7;
        // The largest index a group can have, as a range holds at most 65536 groups. Line and
        // index tell which group the state belongs to, so Forget has to keep them while it drops
        // what the last join found.
        state.index = 65535;
        EXPECT_FALSE(state.MissingSince());
        state.SetMissingSince(c.when);
        EXPECT_EQ(state.MissingSince(), c.kept);
        state.Forget();
        EXPECT_FALSE(state.MissingSince());
        EXPECT_EQ(state.line, 7u);
        EXPECT_EQ(state.index, 65535u);
        state.SetMissingSince(c.when);
        state.ClearMissing();
        EXPECT_FALSE(state.MissingSince());
    }
}

} // namespace
