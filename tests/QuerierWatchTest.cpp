// Reading membership queries and deciding when a querier has gone missing,
// on queries built by the test and with the time given by the test.
#include <gtest/gtest.h>

#include "Frames.h"
#include "QuerierWatch.h"

namespace {

// The watch counts time in nanoseconds, so the tests below multiply whole seconds by this.
constexpr int64_t Second = 1000000000;

// Small codes are the value itself. From 128 (8 bits) or 32768 (16 bits) up, the code is a tiny
// floating-point number: value = (mantissa with a leading 1 bit) << (exponent + 3). So 0x8f has
// exponent 0 and mantissa 15, giving 31 << 3 = 248, and 0xffff gives 8191 << 10 = 8387584. The
// cases sit on both sides of each switch, where the two readings must meet: 127 and 128, 32767 and
// 32768.
TEST(QuerierWatchTest, CodesDecodeAsTheProtocolsDefineThem)
{
    struct Case {
        uint16_t code;
        // Picks the 16-bit decoder. The same number can mean different things in the two: 1000 is
        // a plain value here but does not fit the 8-bit code.
        bool wide;
        uint32_t value;
    };
    for (const Case c : {Case{0, false, 0}, Case{100, false, 100}, Case{127, false, 127}, Case{128, false, 128},
                         Case{0x8f, false, 248}, Case{0xff, false, 31744}, Case{1000, true, 1000},
                         Case{32767, true, 32767}, Case{0x8000, true, 32768}, Case{0xffff, true, 8387584}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.wide ? DecodeCode16(c.code) : DecodeCode8(static_cast<uint8_t>(c.code)), c.value);
    }
}

// IGMP packets are given with their IPv4 header, from which the parser must take the querier's
// address. MLD packets start at the ICMPv6 message, so their source is passed in separately.
TEST(QuerierWatchTest, QueriesOfEveryVersionAreRecognised)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
        bool v6;
        // When this is false the remaining fields are not compared, as the loop goes on to the
        // next case.
        bool parsed;
        int version;
        bool general;
        // In milliseconds for both protocols, though IGMP sends tenths of a second: code 100
        // becomes 10000, and the coded 0x8f becomes 248 tenths, or 24800. An IGMPv1 query carries
        // 0 and is expected to read as 10000.
        uint32_t maxResponseMs;
        // This and the interval are 0 for the older versions, whose queries have no such fields.
        uint32_t robustness;
        uint32_t interval;
    };
    // The rejected packets start as well-formed queries and get one change each, a report's type
    // in the first byte or a cut in length, so that nothing else can be the reason for refusing
    // them.
    std::vector<uint8_t> report = frames::IgmpQuery(2, 100);
    report[0] = 0x16;
    std::vector<uint8_t> mldReport = frames::MldQuery(2, 1000);
    mldReport[0] = 143;
    std::vector<uint8_t> mldShort = frames::MldQuery(1, 1);
    // An MLDv1 message is 24 bytes long; at 20 its group address is cut off.
    mldShort.resize(20);
    const std::vector<Case> cases = {
        {"IGMPv1", frames::WithIpv4Header("192.0.2.2", frames::IgmpQuery(1, 0)), false, true, 1, true, 10000, 0, 0},
        {"IGMPv2", frames::WithIpv4Header("192.0.2.2", frames::IgmpQuery(2, 100)), false, true, 2, true, 10000, 0, 0},
        {"IGMPv2 group-specific", frames::WithIpv4Header("192.0.2.2", frames::IgmpQuery(2, 10, "239.1.1.1")), false,
         true, 2, false, 1000, 0, 0},
        {"IGMPv3", frames::WithIpv4Header("192.0.2.2", frames::IgmpQuery(3, 100, "0.0.0.0", 3, 60)), false, true, 3,
         true, 10000, 3, 60},
        {"IGMPv3 with coded interval", frames::WithIpv4Header("192.0.2.2", frames::IgmpQuery(3, 0x8f, "0.0.0.0", 2, 0x8f)),
         false, true, 3, true, 24800, 2, 248},
        {"IGMP report", frames::WithIpv4Header("192.0.2.2", report), false, false, 0, false, 0, 0, 0},
        {"IGMP cut short", frames::WithIpv4Header("192.0.2.2", {0x11, 100, 0}), false, false, 0, false, 0, 0, 0},
        {"MLDv1", frames::MldQuery(1, 10000), true, true, 1, true, 10000, 0, 0},
        {"MLDv2", frames::MldQuery(2, 10000, "::", 2, 125), true, true, 2, true, 10000, 2, 125},
        {"MLDv2 group-specific", frames::MldQuery(2, 1000, "ff3e::1"), true, true, 2, false, 1000, 2, 125},
        {"MLD report", mldReport, true, false, 0, false, 0, 0, 0},
        {"MLD cut short", mldShort, true, false, 0, false, 0, 0, 0},
    };
    // The loopback address ::1 stands in as MLD source, and must come out again as the querier.
    const AddressKey source = AddressKey::From(GroupAddress::FromV6(in6addr_loopback));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QueryInfo query;
        const bool parsed = c.v6 ? ParseMldQuery(c.packet.data(), c.packet.size(), source, query)
                                 : ParseIgmpQuery(c.packet.data(), c.packet.size(), query);
        ASSERT_EQ(parsed, c.parsed);
        if (!parsed)
            continue;
        EXPECT_EQ(query.version, c.version);
        EXPECT_EQ(query.general, c.general);
        EXPECT_EQ(query.maxResponseMs, c.maxResponseMs);
        EXPECT_EQ(query.robustness, c.robustness);
        EXPECT_EQ(query.intervalSeconds, c.interval);
        EXPECT_EQ(query.querier.ToString(), c.v6 ? "::1" : "192.0.2.2");
    }
}

QueryInfo Query(int family, int version, uint32_t robustness = 0, uint32_t interval = 0, uint32_t responseMs = 10000)
{
    QueryInfo query;
    query.family = family;
    query.version = version;
    query.general = true;
    query.robustness = robustness;
    query.intervalSeconds = interval;
    query.maxResponseMs = responseMs;
    query.querier = AddressKey::From(GroupAddress::FromV4(in_addr{htonl(0xc0000202)}));
    return query;
}

// One run along a made-up time line: silence, one report for each family, queries that must not
// count, the return, and silence again. The steps build on each other's state, so their order
// matters.
TEST(QuerierWatchTest, MissingAfterTheMembershipIntervalOnceThenBack)
{
    CQuerierWatch watch;
    const int64_t t0 = 1000 * Second;
    watch.Watch(AF_INET, {"eth0"}, t0);
    watch.Watch(AF_INET6, {"eth0"}, t0);
    EXPECT_TRUE(watch.OnQuery("eth0", Query(AF_INET, 2), t0).empty());
    // 2 x 125 s + 10 s with the defaults and an IGMPv2 querier.
    EXPECT_TRUE(watch.Check(t0 + 260 * Second).empty());
    // The limit itself still counts as in time; one nanosecond more makes the querier missing. The
    // MLD side never had a query, so its time runs from the start of watching with the default
    // values, which gives the same 260 s.
    const auto missing = watch.Check(t0 + 260 * Second + 1);
    ASSERT_EQ(missing.size(), 2u) << "the MLD side has not had a query since watching began either";
    for (const QuerierEvent &event : missing) {
        EXPECT_EQ(event.kind, QuerierEvent::Kind::Missing);
        EXPECT_EQ(event.interface, "eth0");
    }
    // Events are expected in the order in which the interfaces were first watched, IGMP before
    // MLD.
    EXPECT_EQ(QuerierEventText(missing[0]), "No IGMP querier seen on eth0 for 4 min 20 s: switches with IGMP "
                                            "snooping may stop forwarding these groups");
    EXPECT_EQ(QuerierEventText(missing[1]), "No MLD querier seen on eth0 for 4 min 20 s: switches with MLD "
                                            "snooping may stop forwarding these groups");
    EXPECT_TRUE(watch.Check(t0 + 1000 * Second).empty()) << "said once per interface";

    EXPECT_TRUE(watch.OnQuery("eth1", Query(AF_INET, 3), t0 + 1001 * Second).empty()) << "not a watched interface";
    // A group-specific query must not end the missing state, or the next general query would give
    // no event of the return.
    QueryInfo specific = Query(AF_INET, 3);
    specific.general = false;
    EXPECT_TRUE(watch.OnQuery("eth0", specific, t0 + 1001 * Second).empty()) << "only general queries count";
    const auto back = watch.OnQuery("eth0", Query(AF_INET, 3, 2, 125, 10000), t0 + 1002 * Second);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(QuerierEventText(back[0]), "IGMP querier 192.0.2.2 (IGMPv3) seen again on eth0");
    // A query from a querier that is present gives no event but moves its deadline on. The later
    // check finds one event and not two, because the MLD side has been missing since its first
    // report and is not reported again.
    EXPECT_TRUE(watch.OnQuery("eth0", Query(AF_INET, 3), t0 + 1003 * Second).empty());
    // Missing again after another silence.
    EXPECT_EQ(watch.Check(t0 + 1003 * Second + 261 * Second).size(), 1u);
}

// The limit is robustness x interval + response time, with the default taken for whatever the
// query leaves at 0. The cases give 2 x 125 + 5 = 255 s, 3 x 60 + 10 = 190 s and 2 x 30 + 1 = 61
// s.
TEST(QuerierWatchTest, LimitTakesTheQuerysOwnValues)
{
    struct Case {
        const char *name;
        QueryInfo query;
        int64_t limitSeconds;
    };
    const std::vector<Case> cases = {
        {"IGMPv2: the default interval, its response time", Query(AF_INET, 2, 0, 0, 5000), 255},
        {"IGMPv3 with its own interval and robustness", Query(AF_INET, 3, 3, 60, 10000), 190},
        {"MLDv2 with robustness 0 means the default", Query(AF_INET6, 2, 0, 30, 1000), 61},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CQuerierWatch watch;
        watch.Watch(c.query.family, {"eth0"}, 0);
        watch.OnQuery("eth0", c.query, 0);
        EXPECT_EQ(watch.LimitNs(watch.Interfaces()[0]), c.limitSeconds * Second);
    }
    // Without a query the limit comes from the defaults alone: interval 1 s, response time 500 ms,
    // robustness 2, so 2 x 1 + 0.5 = 2.5 s.
    CQuerierWatch shortened(QuerierDefaults{1, 500, 2});
    shortened.Watch(AF_INET, {"eth0"}, 0);
    EXPECT_EQ(shortened.LimitNs(shortened.Interfaces()[0]), 2 * Second + Second / 2);
}

// Queriers that announce no interval: the spacing of their general queries
// stands for it once two have come, and the warning follows it.
TEST(QuerierWatchTest, AnUnannouncedIntervalIsTheSpacingOfTheQueries)
{
    struct Case {
        const char *name;
        QueryInfo query;
        // Arrival times of the same query, counted from the start of watching.
        std::vector<int64_t> queriesMs;
        // What the watch should hold as interval afterwards; 0 while neither an announcement nor a
        // second query has given one.
        uint32_t interval;
        int64_t limitMs; // after the last query
    };
    // The limits follow from the interval in use: 2 x 125 + 1 = 251 s by default, 2 x 3 + 1 = 7 s
    // when measured, and 2 x 20 + 1 = 41 s when announced, although those queries came 3 s apart.
    // A spacing of 200 ms counts as 1 s, since rounding it to 0 would mean no interval known.
    const std::vector<Case> cases = {
        {"IGMPv2, one query: the default", Query(AF_INET, 2, 0, 0, 1000), {0}, 0, 251000},
        {"IGMPv2 every 3 s", Query(AF_INET, 2, 0, 0, 1000), {0, 3000, 6000}, 3, 7000},
        {"MLDv1 every 4.6 s rounds to 5 s", Query(AF_INET6, 1, 0, 0, 1000), {0, 4600}, 5, 11000},
        {"IGMPv1 twice within a second counts 1 s", Query(AF_INET, 1, 0, 0, 10000), {0, 200}, 1, 12000},
        {"IGMPv3 keeps its announced interval", Query(AF_INET, 3, 2, 20, 1000), {0, 3000}, 20, 41000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CQuerierWatch watch;
        watch.Watch(c.query.family, {"eth0"}, 0);
        for (const int64_t ms : c.queriesMs)
            watch.OnQuery("eth0", c.query, ms * 1000000);
        const CQuerierWatch::Interface &entry = watch.Interfaces()[0];
        EXPECT_EQ(entry.last.intervalSeconds, c.interval);
        EXPECT_EQ(watch.LimitNs(entry), c.limitMs * 1000000);
        // The silence is counted from the last query, not from the first or from the start of
        // watching.
        const int64_t last = c.queriesMs.back() * 1000000;
        EXPECT_TRUE(watch.Check(last + c.limitMs * 1000000).empty());
        EXPECT_EQ(watch.Check(last + c.limitMs * 1000000 + 1).size(), 1u);
    }
    // A v2 query after a measured spacing is measured again, not reset to the default.
    CQuerierWatch watch;
    watch.Watch(AF_INET, {"eth0"}, 0);
    for (const int64_t s : {0, 3, 6, 16})
        watch.OnQuery("eth0", Query(AF_INET, 2, 0, 0, 1000), s * Second);
    // The latest gap alone decides: 16 - 6 = 10 s. An average over the gaps 3, 3 and 10 would give
    // about 5 s, and keeping the first measurement 3 s.
    EXPECT_EQ(watch.Interfaces()[0].last.intervalSeconds, 10u);
}

// A new list for a family replaces the old one, but names in both keep their entry with its last
// query and start time. Otherwise each change of the list would restart the wait for a missing
// querier. The second list is in another order and names eth0 twice, which must still give one
// entry for it.
TEST(QuerierWatchTest, InterfacesThatStayKeepTheirState)
{
    CQuerierWatch watch;
    watch.Watch(AF_INET, {"eth0", "eth1"}, 0);
    watch.OnQuery("eth0", Query(AF_INET, 2), 5 * Second);
    watch.Watch(AF_INET, {"eth1", "eth0", "eth2", "eth0"}, 100 * Second);
    ASSERT_EQ(watch.Interfaces().size(), 3u);
    for (const auto &entry : watch.Interfaces()) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.seen, entry.name == "eth0");
        // The interface that joined later has its own start, so it is not reported as missing for
        // a time when it was not watched.
        EXPECT_EQ(entry.watchedSinceNs, entry.name == "eth2" ? 100 * Second : 0);
    }
    // An empty list ends the watch for that family and forgets its entries.
    watch.Watch(AF_INET, {}, 200 * Second);
    EXPECT_TRUE(watch.Interfaces().empty());
}

// A zero part is left out unless the whole duration is zero, and minutes are not turned into
// hours: 3725 = 62 x 60 + 5.
TEST(QuerierWatchTest, DurationsReadAsMinutesAndSeconds)
{
    struct Case {
        int64_t seconds;
        const char *text;
    };
    for (const Case c : {Case{0, "0 s"}, Case{45, "45 s"}, Case{60, "1 min"}, Case{260, "4 min 20 s"},
                         Case{3725, "62 min 5 s"}})
        EXPECT_EQ(DurationText(c.seconds), c.text);
}

} // namespace
