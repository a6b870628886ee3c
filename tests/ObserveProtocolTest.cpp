// The helper's line protocol, and the client reading it from a stand-in
// helper (a shell that prints recorded report lines).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <chrono>

#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <cstring>

#include "JoinGroups.h"
#include "ObserveClient.h"
#include "ObserveProtocol.h"
#include "ObserveReading.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

// The format separates fields by a tab and ends a message with a line break, so a tab, line break
// or backslash inside a field has to be written as an escape and undone on reading.
TEST(ObserveProtocolTest, FieldsSurviveTheRoundTrip)
{
    // The second row holds a backslash followed by t, which would come back as a tab if the
    // backslash were not escaped as well. Empty fields count too: a trailing one must not be
    // dropped, and a single empty field must come back as one field, not as an empty list.
    const std::vector<std::vector<std::string>> cases = {
        {"group", "239.1.1.1 camera\tone"},
        {"group", "back\\slash\\t not a tab", ""},
        {"interface", "eth0"},
        {"a\nb", "\\", "\t\t", "\\n"},
        {""},
    };
    for (const auto &fields : cases) {
        const std::string line = observe::JoinFields(fields);
        // A line break left in the text would split the message in two for a reader that takes it
        // line by line.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(observe::SplitFields(line), fields) << line;
    }
    // A round trip alone would pass with any encoding the two functions agree on. This fixes the
    // written form: a real tab between the fields, a backslash and t for the tab inside one.
    EXPECT_EQ(observe::JoinFields({"group", "a\tb"}), "group\ta\\tb");
}

// The group message a list's line becomes, read back as the helper reads it.
observe::GroupMessage SentAndRead(const std::string &text)
{
    // The comment line in front takes number 1 and plans nothing, so the text under test is the
    // one planned line and carries number 2.
    const JoinPlan plan = PlanJoin({"# first", text});
    EXPECT_EQ(plan.lines.size(), 1u) << text;
    std::string message;
    // AppendGroup writes no line break of its own, which is why the bound below is compared with
    // the size plus one.
    observe::AppendGroup(message, plan.lines.at(0), plan.LabelOf(plan.lines.at(0)));
    EXPECT_EQ(message.find('\n'), std::string::npos);
    // The bound is computed from the planned line and its label without looking at the message. It
    // must not be below the real size, and with INET6_ADDRSTRLEN at 46 it may exceed it by at most
    // 2 * 46 + 20 = 112 bytes.
    const size_t bound = observe::GroupMessageBound(plan.lines.at(0), plan.LabelOf(plan.lines.at(0)));
    EXPECT_GE(bound, message.size() + 1) << "with its line break";
    EXPECT_LE(bound, message.size() + 2 * INET6_ADDRSTRLEN + 20) << "not far above it";
    return observe::ParseGroup(observe::SplitFields(message));
}

// Each row takes two paths: through the plan into a group message and back, then through an
// observe request built from the same text. Both must end in the same typed line.
TEST(ObserveProtocolTest, EveryPlannedFormRoundTripsAsAGroupMessage)
{
    // An empty `source` stands for any source, `count` is the number of consecutive groups
    // starting at `group`, and `shown` is the text the reader gives the line.
    struct Case {
        const char *line;
        const char *group, *source;
        uint32_t count;
        const char *label;
        const char *shown;
    };
    // A /16 leaves 16 bits free, so it counts 65536 groups; 250 to 255 counts 6. In 239.1 the last
    // part fills the remaining 24 bits, giving 239.0.0.1. The last row has addresses that cannot
    // be shortened and a label in which each character needs an escape, which puts the most strain
    // on the size bound.
    const Case cases[] = {
        {"239.1.1.1", "239.1.1.1", "", 1, "", "239.1.1.1"},
        {"239.1 plain, as inet_addr reads it", "239.0.0.1", "", 1, "plain, as inet_addr reads it", "239.0.0.1"},
        {"192.0.2.1@232.1.1.1 feed\twith tab", "232.1.1.1", "192.0.2.1", 1, "feed\twith tab", "192.0.2.1@232.1.1.1"},
        {"239.1.0.0/16 all \\ of them", "239.1.0.0", "", 65536, "all \\ of them", "239.1.0.0-239.1.255.255"},
        {"10.0.0.1@232.9.9.250-232.9.9.255", "232.9.9.250", "10.0.0.1", 6, "", "10.0.0.1@232.9.9.250-232.9.9.255"},
        {"ff3e::1234 six", "ff3e::1234", "", 1, "six", "ff3e::1234"},
        {"[2001:db8::1]@[ff3e::1]", "ff3e::1", "2001:db8::1", 1, "", "2001:db8::1@ff3e::1"},
        {"[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]@[ff3e:ffff:ffff:ffff:ffff:ffff:ffff:ffff] \\\t\\",
         "ff3e:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 1, "\\\t\\",
         "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff@ff3e:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const observe::GroupMessage read = SentAndRead(c.line);
        ASSERT_EQ(read.refusal, "");
        EXPECT_EQ(read.line.kind, GroupLineKind::Group);
        // SentAndRead puts one line in front, so a 1 here would mean the number was counted among
        // planned lines.
        EXPECT_EQ(read.line.lineNumber, 2u) << "the list's own line number";
        EXPECT_EQ(read.line.group, *GroupAddress::FromString(c.group));
        EXPECT_EQ(read.line.family, read.line.group.family);
        EXPECT_EQ(read.line.hasSource, *c.source != '\0');
        // A row without a source has no address to compare; the check of hasSource above covers
        // it.
        if (*c.source) {
            EXPECT_EQ(read.line.source, *GroupAddress::FromString(c.source));
        }
        EXPECT_EQ(read.line.count, c.count);
        EXPECT_EQ(read.line.label, c.label);
        EXPECT_EQ(read.line.text, c.shown);

        // A look at the wire names its line the same way.
        const auto look = observe::ParseObserve(
            observe::SplitFields(observe::FormatObserve(9, ParseGroupLine(c.line, 2), "eth0", 3)));
        // The request is split and parsed like a group message, but its id, interface and seconds
        // come back as text, while the group part is already checked and typed.
        ASSERT_TRUE(look);
        EXPECT_EQ(look->id, "9");
        EXPECT_EQ(look->interface, "eth0");
        EXPECT_EQ(look->seconds, "3");
        EXPECT_EQ(look->group.refusal, "");
        EXPECT_EQ(look->group.line.group, read.line.group);
        EXPECT_EQ(look->group.line.source, read.line.source);
        EXPECT_EQ(look->group.line.count, c.count);
        EXPECT_EQ(look->group.line.text, c.shown);
    }
}

// The fields after the name are line number, family, first group, count, source and label. The
// reader checks them itself and does not rely on the sender having planned them.
TEST(ObserveProtocolTest, GroupMessagesTheHelperMustNotTakeAreRefusedWithTheReason)
{
    // As a faulty or hostile parent might write them: the helper holds a
    // capability, so nothing but multicast groups may reach its capture.
    struct Case {
        // Kept as separate fields so that a row can also have too few or too many of them.
        std::vector<std::string> fields;
        const char *refusal;
    };
    const std::vector<Case> cases = {
        {{"group", "1", "4", "10.88.0.2", "1", "", ""}, "it is no multicast group"},
        {{"group", "1", "4", "255.255.255.255", "1", "", ""}, "it is no multicast group"},
        {{"group", "1", "4", "127.0.0.1", "1", "", ""}, "it is no multicast group"},
        {{"group", "1", "4", "0.0.0.0", "1", "", ""}, "it is no multicast group"},
        {{"group", "1", "6", "::1", "1", "", ""}, "it is no multicast group"},
        {{"group", "1", "6", "fe80::1", "1", "", ""}, "it is no multicast group"},
        {{"group", "1", "4", "223.255.255.255", "2", "", ""}, "it holds addresses that are not multicast groups"},
        {{"group", "1", "4", "239.255.255.255", "2", "", ""}, "it holds addresses that are not multicast groups"},
        {{"group", "1", "4", "239.255.0.1", "65536", "", ""}, "it holds addresses that are not multicast groups"},
        {{"group", "1", "4", "255.255.255.255", "65536", "", ""}, "it holds addresses that are not multicast groups"},
        {{"group", "1", "4", "239.1.0.0", "65537", "", ""}, "its count of groups is malformed or too large"},
        {{"group", "1", "4", "239.1.0.0", "0", "", ""}, "its count of groups is malformed or too large"},
        {{"group", "1", "4", "239.1.0.0", "-1", "", ""}, "its count of groups is malformed or too large"},
        {{"group", "1", "6", "ff3e::1", "2", "", ""}, "its count of groups is malformed or too large"},
        {{"group", "1", "4", "232.1.1.1", "1", "232.1.1.2", ""}, "its source is no unicast address"},
        {{"group", "1", "4", "232.1.1.1", "1", "0.0.0.0", ""}, "its source is no unicast address"},
        {{"group", "1", "6", "ff3e::1", "1", "::", ""}, "its source is no unicast address"},
        {{"group", "1", "4", "232.1.1.1", "1", "2001:db8::1", ""}, "its source is no IPv4 address"},
        {{"group", "1", "6", "ff3e::1", "1", "192.0.2.1", ""}, "its source is no IPv6 address"},
        {{"group", "1", "4", "ff3e::1", "1", "", ""}, "its group is no IPv4 address"},
        {{"group", "1", "6", "239.1.1.1", "1", "", ""}, "its group is no IPv6 address"},
        {{"group", "1", "4", std::string("239.1.1.1\0junk", 14), "1", "", ""}, "its group is no IPv4 address"},
        {{"group", "1", "4", "239.1.1.1 ", "1", "", ""}, "its group is no IPv4 address"},
        {{"group", "1", "4", "[239.1.1.1]", "1", "", ""}, "its group is no IPv4 address"},
        {{"group", "1", "4", "239.1", "1", "", ""}, "its group is no IPv4 address"},
        {{"group", "1", "5", "239.1.1.1", "1", "", ""}, "its family is neither 4 nor 6"},
        {{"group", "0", "4", "239.1.1.1", "1", "", ""}, "its line number is malformed"},
        {{"group", "4294967296", "4", "239.1.1.1", "1", "", ""}, "its line number is malformed"},
        {{"group", "", "4", "239.1.1.1", "1", "", ""}, "its line number is malformed"},
        {{"group", "239.1.1.1 camera"}, "it is no group message"},
        {{"group", "1", "4", "239.1.1.1", "1", ""}, "it is no group message"},
        {{"group", "1", "4", "239.1.1.1", "1", "", "", ""}, "it is no group message"},
    };
    for (const Case &c : cases) {
        // The fields go through the written line instead of straight into ParseGroup, so the rows
        // meet the same splitting as real input.
        const std::string line = observe::JoinFields(c.fields);
        SCOPED_TRACE(line);
        const observe::GroupMessage read = observe::ParseGroup(observe::SplitFields(line));
        EXPECT_EQ(read.refusal, c.refusal);
        // The kind says so as well, so code that looks at the kind and not at the reason does not
        // take the line for a group.
        EXPECT_EQ(read.line.kind, GroupLineKind::Refused);
    }
    // The ends of what may be taken.
    EXPECT_EQ(observe::ParseGroup({"group", "4294967295", "4", "239.255.0.0", "65536", "", ""}).refusal, "");
    // The lowest IPv4 group is accepted. The loopback address, refused above as a group, passes as
    // a source because it is unicast.
    EXPECT_EQ(observe::ParseGroup({"group", "1", "4", "224.0.0.0", "1", "127.0.0.1", ""}).refusal, "");
    // A link-local group is accepted too: the scope of an IPv6 group is no reason to refuse it.
    EXPECT_EQ(observe::ParseGroup({"group", "1", "6", "ff02::1", "1", "", ""}).refusal, "");
}

// KeyOf parses both addresses and returns an empty optional if one cannot be read, so callers have
// to check it before using text that came from outside.
TEST(ObserveProtocolTest, TrafficIsKeptUnderTheTypedGroupAndSource)
{
    // One group however its address is written; a source or another
    // interface is another key; a report naming no address is none.
    EXPECT_EQ(observe::KeyOf("eth0", "ff3e:0:0::1", ""), observe::KeyOf("eth0", "ff3e::1", ""));
    EXPECT_NE(observe::KeyOf("eth0", "232.1.1.1", "192.0.2.1"), observe::KeyOf("eth0", "232.1.1.1", ""));
    EXPECT_NE(observe::KeyOf("eth0", "232.1.1.1", ""), observe::KeyOf("eth1", "232.1.1.1", ""));
    // The last two pairs hold addresses that are valid alone but of different families, in both
    // directions. Group and source must share one family to form a key.
    for (const auto &[group, source] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"camera", ""}, {"239.1.1.1", "somewhere"}, {"239.1.1.1", "2001:db8::1"}, {"ff3e::1", "192.0.2.1"}})
        EXPECT_FALSE(observe::KeyOf("eth0", group, source)) << group << " " << source;

    // A map of them walks an interface's groups in ascending order, each
    // group's any-source report first.
    std::map<observe::TrafficKey, int> traffic;
    // The rows are out of order on purpose, and the numbers 2, 9 and 10 sort differently as text
    // than as addresses.
    const char *const written[][2] = {{"239.1.1.10", ""}, {"239.1.1.2", "192.0.2.9"}, {"239.1.1.2", ""},
                                      {"239.1.1.2", "192.0.2.10"}, {"ff3e::1", ""}};
    // The value stored is the row's index, which the expected order below refers to. The limit is
    // the number of rows, so a new row needs it raised.
    for (int i = 0; i < 5; ++i)
        traffic[*observe::KeyOf("eth0", written[i][0], written[i][1])] = i;
    std::vector<int> order;
    for (const auto &[key, i] : traffic)
        order.push_back(i);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 0, 4}));
}

TEST(ObserveProtocolTest, ReportsRoundTripAndBrokenOnesAreRefused)
{
    // The time in nanoseconds is above 2^53, so reading it by way of a double would change its
    // last digits and fail the comparison. The rates 2.5 and 250 have exact binary values and can
    // be compared directly.
    observe::TrafficReport traffic{"eth0", "239.1.1.1", "", 12, 1200, 2.5, 250, 1700000000123456789, 5000,
                                   {"192.0.2.2", "192.0.2.3"}, 4};
    EXPECT_EQ(observe::ParseTraffic(observe::SplitFields(observe::FormatTraffic(traffic))), traffic);
    // The second form has a source of its own and no list of senders. The empty list must come
    // back empty, not as a list with one empty string.
    traffic.source = "192.0.2.2";
    traffic.sources = {};
    EXPECT_EQ(observe::ParseTraffic(observe::SplitFields(observe::FormatTraffic(traffic))), traffic);

    const observe::QuerierReport querier{"eth0", AF_INET6, "fe80::1", "MLDv2", 125, 1700000000000000000};
    EXPECT_EQ(observe::ParseQuerier(observe::SplitFields(observe::FormatQuerier(querier))), querier);

    // An observation with and without a query, and ones that are broken.
    Observation seen;
    // The numbers differ from one another, so two counters swapped between writing and reading
    // would show up below.
    seen.packets = 2931;
    seen.ports = {5000, 5002};
    seen.sources = {"192.0.2.7", "2001:db8::1"};
    seen.moreSources = 12;
    seen.otherPackets = 40;
    seen.otherSources = {"192.0.2.9"};
    seen.otherMoreSources = 3;
    // The query is added to the same observation in the second pass, so the other fields are
    // checked both with the query's fields empty and with them filled.
    for (const bool withQuery : {false, true}) {
        SCOPED_TRACE(withQuery);
        if (withQuery) {
            QueryInfo query;
            query.family = AF_INET6;
            query.version = 2;
            query.general = true;
            uint8_t bytes[16];
            ::inet_pton(AF_INET6, "fe80::1", bytes);
            // The key is made from the 16 raw address bytes, so the round trip has to turn it into
            // text and back into an equal key.
            query.querier = AddressKey::FromV6(bytes);
            query.intervalSeconds = 125;
            seen.query = query;
        }
        const auto back = observe::ParseObservation(observe::SplitFields(observe::FormatObservation(77, seen)));
        ASSERT_TRUE(back);
        // The id returns as a number beside the observation, which lets the client match an answer
        // to the request it belongs to.
        EXPECT_EQ(back->first, 77u);
        EXPECT_EQ(back->second.packets, seen.packets);
        EXPECT_EQ(back->second.ports, seen.ports);
        EXPECT_EQ(back->second.sources, seen.sources);
        EXPECT_EQ(back->second.moreSources, 12u);
        EXPECT_EQ(back->second.otherPackets, 40u);
        EXPECT_EQ(back->second.otherSources, seen.otherSources);
        EXPECT_EQ(back->second.otherMoreSources, 3u);
        // Absence has to survive as well: empty query fields must give no query, not one filled
        // with zeros.
        ASSERT_EQ(back->second.query.has_value(), withQuery);
        if (withQuery) {
            EXPECT_EQ(back->second.query->querier, seen.query->querier);
            EXPECT_EQ(back->second.query->version, 2);
            EXPECT_EQ(back->second.query->intervalSeconds, 125u);
        }
    }
    // In order: a field too few, an id that is no number, a port above 65535, a querier that is no
    // address, and a count that is no number. One bad field refuses the whole report; nothing is
    // taken from it in part.
    for (const char *line : {"observation\t1\t0\t5\t5000\t\t\t\t\t0\t0\t\t", "observation\tx\t0\t5\t\t\t\t\t\t\t0\t0\t\t0",
                             "observation\t1\t0\t5\t70000\t\t\t\t\t\t0\t0\t\t0",
                             "observation\t1\t0\t5\t\t\t4\t3\tnot an address\t125\t0\t0\t\t0",
                             "observation\t1\t0\t5\t5000\t\t\t\t\t\tmany\t0\t\t0"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(observe::ParseObservation(observe::SplitFields(line)));
    }
    // A look that failed is still a valid report: error 1, no packets, and the lists and the query
    // left empty.
    EXPECT_TRUE(observe::ParseObservation(observe::SplitFields("observation\t1\t1\t0\t\t\t\t\t\t\t0\t0\t\t0")));

    // The first traffic line ends with an empty count, and -1 must not wrap into a huge unsigned
    // one. The querier lines have a family that is neither 4 nor 6, and a missing time.
    for (const std::string line : {"traffic\teth0\t239.1.1.1\t\t12\t1200\t2.5\t250\t17\t5000\t\t",
                                   "traffic\teth0\t239.1.1.1\t\tmany\t1200\t2.5\t250\t17\t5000\t\t0",
                                   "traffic\teth0\t239.1.1.1\t\t-1\t1200\t2.5\t250\t17\t5000\t\t0",
                                   "traffic\teth0\t239.1.1.1\t\t1\t1200\t2.5\t250\t17\t70000\t\t0",
                                   "traffic\t\t239.1.1.1\t\t1\t1200\t2.5\t250\t17\t5000\t\t0",
                                   "querier\teth0\t5\tfe80::1\tMLDv2\t125\t1",
                                   "querier\teth0\t6\tfe80::1\tMLDv2\t125"}) {
        SCOPED_TRACE(line);
        // Each line goes to both parsers, so this also shows that neither takes a message of the
        // other's kind.
        EXPECT_FALSE(observe::ParseTraffic(observe::SplitFields(line)));
        EXPECT_FALSE(observe::ParseQuerier(observe::SplitFields(line)));
    }
}

TEST(ObserveProtocolTest, ClientTakesReportsFromTheHelper)
{
    std::vector<std::pair<std::string, LogSeverity>> logged;
    // The callback may run while reports are being read, so `logged` is declared before the client
    // and outlives it.
    CObserveClient client([&](const std::string &line, LogSeverity severity) { logged.emplace_back(line, severity); });
    const std::string script =
        "printf 'ready\\n"
        "traffic\\tvm0\\t239.1.1.1\\t\\t3\\t300\\t0.6\\t60.0\\t99\\t5000\\t192.0.2.2\\t0\\n"
        "querier\\tvm0\\t4\\t192.0.2.2\\tIGMPv3\\t125\\t98\\n"
        "querier-missing\\tvm0\\t6\\t4\\tNo MLD querier seen on vm0 for 4 min 20 s: switches with MLD snooping may stop "
        "forwarding these groups\\n"
        "log\\t4\\tCannot watch the traffic on vm9: No such device\\n"
        "log\\t6\\tWatching the traffic of 3 groups and the queriers on vm0, vm1\\n"
        "log\\t3\\tan error\\n"
        "log\\t9\\tno such severity\\n"
        "nonsense\\n"
        "tick\\t100\\n'; "
        "while read -r line; do [ \"$line\" = apply ] && printf 'tick\\t101\\n'; done";
    ASSERT_TRUE(client.Start({"/bin/sh", "-c", script}));
    // Ticks counts the tick lines and ignores their number: tick 100 is the first. As it is the
    // last line printed, the reports before it have been taken once the count rises.
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Ticks() == 1; }));
    EXPECT_EQ(client.GetState(), CObserveClient::State::Running);
    ASSERT_EQ(client.Traffic().size(), 1u);
    const auto &traffic = client.Traffic().begin()->second;
    EXPECT_EQ(traffic.group, "239.1.1.1");
    EXPECT_EQ(traffic.packets, 3u);
    EXPECT_EQ(traffic.sources, std::vector<std::string>{"192.0.2.2"});
    ASSERT_EQ(client.Queriers().size(), 1u);
    EXPECT_EQ(client.Queriers().begin()->second.version, "IGMPv3");
    // The missing report is for family 6, so it is kept under the interface and AF_INET6 and
    // leaves the IPv4 querier on the same interface in place.
    ASSERT_EQ(client.MissingQueriers().size(), 1u);
    EXPECT_EQ(client.MissingQueriers().begin()->first, (std::pair<std::string, int>{"vm0", AF_INET6}));
    // One line comes from the missing querier and four from the log messages. The unknown message
    // `nonsense` logs nothing and does not stop the reading.
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[0].first.rfind("No MLD querier seen on vm0", 0), 0u);
    EXPECT_EQ(logged[0].second, LogSeverity::Warning);
    const std::vector<std::pair<std::string, LogSeverity>> rest(logged.begin() + 1, logged.end());
    // The numbers follow the syslog levels: 3 is an error, 4 a warning, 6 information. The 9 is
    // outside them and falls back to information, so the text is not lost.
    EXPECT_EQ(rest, (std::vector<std::pair<std::string, LogSeverity>>{
                        {"Cannot watch the traffic on vm9: No such device", LogSeverity::Warning},
                        {"Watching the traffic of 3 groups and the queriers on vm0, vm1", LogSeverity::Info},
                        {"an error", LogSeverity::Error},
                        {"no such severity", LogSeverity::Info}}));

    ASSERT_TRUE(client.SetGroups(PlanJoin({"239.1.1.1 with\ttab"}), {"vm0"}));
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Ticks() == 2; }));
    // A list that still watches the group on its interface keeps its report;
    // one that leaves out the group forgets it, since the
    // helper reports it no more.
    const uint64_t generation = client.TrafficGeneration();
    ASSERT_TRUE(client.SetGroups(PlanJoin({"239.1.0.0/16 range"}), {"vm1", "vm0"}));
    EXPECT_EQ(client.Traffic().size(), 1u);
    EXPECT_EQ(client.TrafficGeneration(), generation);
    ASSERT_TRUE(client.SetGroups(PlanJoin({"239.1.1.2"}), {"vm0"}));
    // Nothing has been read since SetGroups, so the client itself dropped the report, without
    // waiting for the helper.
    EXPECT_TRUE(client.Traffic().empty());
    // The generation moves when the kept traffic changes, so a caller can compare it instead of
    // the whole map.
    EXPECT_GT(client.TrafficGeneration(), generation);
    client.Stop();
    EXPECT_EQ(client.GetState(), CObserveClient::State::Stopped);
    EXPECT_EQ(client.Descriptor(), -1);
}

TEST(ObserveProtocolTest, HelperAskedToEndGoesWithoutBeingWaitedForAndIsNoFailure)
{
    // Ends a while after its input does, as the helper does when closing
    // its packet sockets: here once the test has made the file `release`.
    TempDir dir;
    // Passed after the script, the path becomes $0 in the shell and needs no quoting inside the
    // script text.
    const std::string release = dir.File("release");
    CObserveClient client([](const std::string &, LogSeverity) {});
    ASSERT_TRUE(client.Start({"/bin/sh", "-c",
                              "printf 'ready\\n'; cat >/dev/null; while [ ! -e \"$0\" ]; do sleep 0.01; done; exit 3",
                              release}));
    // Kept here because the client gives -1 for the process once it has been waited for.
    const pid_t helper = client.ProcessId();
    client.AskToEnd();
    // Signal 0 sends nothing and only asks whether the process exists. One that has ended but was
    // not waited for still exists, so the failing call further down proves that it was reaped.
    EXPECT_EQ(::kill(helper, 0), 0) << "not waited for";
    EXPECT_GE(client.Descriptor(), 0) << "its last reports can still be read";
    std::ofstream(release).put('x');
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Descriptor() < 0; }));
    // The script ends with status 3, yet this counts as stopped with no detail: after AskToEnd the
    // exit status is not treated as a failure.
    EXPECT_EQ(client.GetState(), CObserveClient::State::Stopped);
    EXPECT_EQ(client.Detail(), "");
    EXPECT_EQ(client.ProcessId(), -1);
    EXPECT_NE(::kill(helper, 0), 0) << "waited for once it ended";

    // Asked to end, then stopped: Stop waits for it.
    ASSERT_TRUE(client.Start({"/bin/sh", "-c", "cat >/dev/null; sleep 0.2"}));
    // The same client can start another helper after the first has ended.
    const pid_t second = client.ProcessId();
    client.AskToEnd();
    // The helper sleeps 0.2 s after its input closes, so the check two lines down would still find
    // it if Stop returned early.
    client.Stop();
    EXPECT_EQ(client.GetState(), CObserveClient::State::Stopped);
    EXPECT_NE(::kill(second, 0), 0);

    // A helper not asked to end that ends has ended by itself.
    ASSERT_TRUE(client.Start({"/bin/sh", "-c", "exit 0"}));
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Descriptor() < 0; }));
    // Status 0 makes no difference here: what separates Ended from Stopped is whether the client
    // had asked for the end.
    EXPECT_EQ(client.GetState(), CObserveClient::State::Ended);
}

TEST(ObserveProtocolTest, HelperWithoutPermissionOrThatEndsIsReported)
{
    struct Case {
        const char *name;
        std::vector<std::string> command;
        CObserveClient::State state;
        const char *detail;
    };
    // The first helper also exits with a failing status, but its own message decides the state and
    // supplies the detail. In the last one $$ is the shell's own process id, so it kills itself.
    const std::vector<Case> cases = {
        {"needs permission", {"/bin/sh", "-c", "printf 'needs-permission\\tno CAP_NET_RAW\\n'; exit 2"},
         CObserveClient::State::NeedsPermission, "no CAP_NET_RAW"},
        {"ends by itself", {"/bin/sh", "-c", "printf 'ready\\n'; exit 1"}, CObserveClient::State::Ended,
         "the observing helper ended with status 1"},
        {"killed", {"/bin/sh", "-c", "printf 'ready\\n'; kill -9 $$"}, CObserveClient::State::Ended,
         "the observing helper was ended by signal 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CObserveClient client([](const std::string &, LogSeverity) {});
        ASSERT_TRUE(client.Start(c.command));
        // Read only once the helper has gone, so that its last words and
        // the end of its output come in the same read.
        pollfd ended{client.Descriptor(), POLLRDHUP, 0};
        // POLLRDHUP is asked for without POLLIN, so the lines already waiting do not wake the
        // poll; the helper closing its end does.
        ASSERT_EQ(::poll(&ended, 1, 30000), 1);
        ASSERT_TRUE(ReadUntil(client, [&] { return client.Descriptor() < 0; }));
        EXPECT_EQ(client.GetState(), c.state);
        EXPECT_EQ(client.Detail(), c.detail);
        // With the helper gone there is nobody to take a list, and SetGroups says so by returning
        // false.
        EXPECT_FALSE(client.SetGroups(PlanJoin({"239.1.1.1"}), {"eth0"}));
    }
    CObserveClient missing([](const std::string &, LogSeverity) {});
    // A program that cannot be found makes Start itself fail, so no reading is needed to learn of
    // it, and the detail names the path.
    EXPECT_FALSE(missing.Start({"/nonexistent/velmora-observe"}));
    EXPECT_EQ(missing.GetState(), CObserveClient::State::Failed);
    EXPECT_NE(missing.Detail().find("/nonexistent/velmora-observe"), std::string::npos);
}

// A list far larger than the socket holds, to a helper that reads nothing
// yet: the send returns at once with the rest queued, Flush writes more as
// the helper reads, and the helper gets every line in order.
TEST(ObserveProtocolTest, TheClientSendsThePlannedGroupsTypedAndNothingElse)
{
    // Skipped and refused lines never reach the helper; each group line
    // goes as the join planned it, with its own line number.
    TempDir dir;
    const std::string got = dir.File("got");
    CObserveClient client([](const std::string &, LogSeverity) {});
    // Five lines are three groups, the interface and `apply`. The tick is printed after head has
    // finished, so the file is complete when it arrives, and cat then keeps the helper alive.
    ASSERT_TRUE(client.Start({"/bin/sh", "-c", "printf 'ready\\n'; head -n 5 >\"$0\"; printf 'tick\\t1\\n'; cat >/dev/null",
                              got}));
    // The first four lines are a comment, an empty line and two that name no group, so the groups
    // sent carry the numbers 5, 6 and 7.
    ASSERT_TRUE(client.SetGroups(PlanJoin({"# comment", "", "not a group", "10.0.0.1 a plain unicast line",
                                           "239.1.1.1 cam\tone", "192.0.2.1@232.1.0.0/31", "ff3e::1"}),
                                 {"vm0"}));
    ASSERT_TRUE(WaitFor(
        [&] {
            pollfd ready{client.Descriptor(), POLLIN, 0};
            ::poll(&ready, 1, 50);
            client.ReadReports();
            return client.Ticks() == 1;
        },
        10s));
    EXPECT_EQ(ReadFile(got), "group\t5\t4\t239.1.1.1\t1\t\tcam\\tone\n"
                             "group\t6\t4\t232.1.0.0\t2\t192.0.2.1\t\n"
                             "group\t7\t6\tff3e::1\t1\t\t\n"
                             "interface\tvm0\n"
                             "apply\n");
}

TEST(ObserveProtocolTest, SendsNeverWaitForTheHelper)
{
    TempDir dir;
    const std::string got = dir.File("got");
    const std::string go = dir.File("go");
    std::vector<std::string> groups;
    for (int i = 0; i < 65536; ++i)
        groups.push_back("239.9." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    CObserveClient client([](const std::string &, LogSeverity) {});
    // The script gets `got` as $0 and `go` as $1. It reads 65538 lines, the 65536 groups followed
    // by the interface and `apply`.
    ASSERT_TRUE(client.Start({"/bin/sh", "-c",
                              "printf 'ready\\n'; while [ ! -e \"$1\" ]; do sleep 0.05; done; "
                              "head -n 65538 >\"$0\"; printf 'tick\\t1\\n'; cat >/dev/null",
                              got, go}));
    // Returns although the helper reads nothing until `go` is there.
    ASSERT_TRUE(client.SetGroups(PlanJoin(groups), {"vm0"}));
    EXPECT_TRUE(client.WantsWrite()) << "about 1 MB cannot fit into the socket";
    WriteFile(go, "");
    ASSERT_TRUE(WaitFor(
        [&] {
            // POLLOUT is added only while something is queued. A socket with room is writable at
            // once, so asking for it with nothing to send would turn the wait into a busy loop.
            pollfd ready{client.Descriptor(), short(POLLIN | (client.WantsWrite() ? POLLOUT : 0)), 0};
            ::poll(&ready, 1, 50);
            // Each round writes what the socket takes now. Without this call the rest of the list
            // would stay queued and the tick would never come.
            client.Flush();
            client.ReadReports();
            return client.Ticks() == 1;
        },
        60s));
    EXPECT_FALSE(client.WantsWrite());
    const std::string text = ReadFile(got);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65538);
    // The first 24 bytes are exactly the first group's line, so nothing was written ahead of it.
    EXPECT_EQ(text.substr(0, 24), "group\t1\t4\t239.9.0.0\t1\t\t\n");
    // The last group is followed directly by the interface and `apply`, so the queued rest kept
    // its place ahead of the closing lines.
    EXPECT_NE(text.find("group\t65536\t4\t239.9.255.255\t1\t\t\ninterface\tvm0\napply\n"), std::string::npos);
}

// An installed helper this user may not run (mode 0750 for the group
// velmora) is found all the same, and starting it says it needs permission
// rather than that nothing is installed. No execute bit at all stops root too.
TEST(ObserveProtocolTest, HelperThatMayNotBeRunNeedsPermission)
{
    TempDir dir;
    // This folder stays empty but has to exist: the helper's path goes through bin/.. and would
    // not resolve without it.
    ASSERT_EQ(::mkdir(dir.File("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("libexec").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("libexec/velmora").c_str(), 0755), 0);
    const std::string helper = dir.File("libexec/velmora/velmora-observe");
    WriteFile(helper, "#!/bin/sh\nprintf 'ready\\n'\n");
    ASSERT_EQ(::chmod(helper.c_str(), 0640), 0);
    // No file velmora-headless is made, because the search needs just the folder in the program's
    // path. The helper is found by being there, whether or not it may be run.
    const std::string found = CObserveClient::HelperPath(dir.File("bin/velmora-headless"));
    EXPECT_EQ(found, dir.File("bin/../libexec/velmora/velmora-observe"));

    CObserveClient client([](const std::string &, LogSeverity) {});
    EXPECT_FALSE(client.Start({found}));
    // The same failed Start gives Failed for a path that does not exist; here the refused
    // execution gives NeedsPermission, so a user can be told what to change.
    EXPECT_EQ(client.GetState(), CObserveClient::State::NeedsPermission);
    EXPECT_NE(client.Detail().find(std::strerror(EACCES)), std::string::npos) << client.Detail();
    // A folder of that name is no helper.
    TempDir other;
    // Mode 0755 sets the execute bits on the folder, so a test of permissions alone would take it
    // for a program.
    ASSERT_EQ(::mkdir(other.File("velmora-observe").c_str(), 0755), 0);
    // An empty path is the answer when no helper is found.
    EXPECT_EQ(CObserveClient::HelperPath(other.File("velmora-headless")), "");
}

} // namespace
