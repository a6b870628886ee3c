// Parsing and counting of captured headers, on packets built by the test.
#include <gtest/gtest.h>

#include "Frames.h"
#include "GroupLine.h"
#include "TrafficCounter.h"

namespace {

// Times in these tests are in nanoseconds, so a multiple of this is a whole second.
constexpr int64_t Second = 1000000000;

// Bad and duplicate lines may be passed on purpose: the parser drops what it cannot read, and the
// watched entries are built from what is left.
CTrafficCounter CounterFor(const std::vector<std::string> &lines)
{
    return CTrafficCounter(CWatchedGroups(ParseGroupList(lines)));
}

// The stats of the entry for `group` (and `source`, for a source-specific
// one): empty ones for a watched entry without datagrams, null for none.
const TrafficStats *StatsOf(const CTrafficCounter &counter, const std::string &group, const std::string &source = "")
{
    // Static, so that the pointer handed out for a watched entry without datagrams stays valid
    // after the return.
    static const TrafficStats none;
    const CWatchedGroups &groups = counter.Groups();
    for (size_t i = 0; i < groups.Size(); ++i) {
        const WatchedGroup g = groups.At(i);
        if (g.group.ToString() == group && g.hasSource == !source.empty()
            && (source.empty() || g.source.ToString() == source))
            return counter.Find(i) ? counter.Find(i) : &none;
    }
    return nullptr;
}

TEST(TrafficCounterTest, ParsesOnlyFirstUdpHeadersOfEitherFamily)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
        size_t cut; // bytes captured, 0: all
        bool parsed;
        uint16_t port;
        uint32_t payload;
    };
    // IPv4 takes 20 bytes plus options and UDP 8: 28 bytes are enough for a plain packet and 20 +
    // 12 + 8 = 40 for one with 12 bytes of options, while 26 and 30 are too few. IPv6 needs 40 + 8
    // = 48, so 44 fails. 0x2000 is the more-fragments flag at offset 0, where the UDP header still
    // is; 185 is a non-zero offset, where there is none. Bytes of 0x50 put 5 in the version bits.
    const std::vector<Case> cases = {
        {"IPv4 UDP", frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 100), 0, true, 5000, 100},
        {"IPv4 UDP cut to its headers", frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 1300), 28, true, 5000, 1300},
        {"IPv4 with options", frames::Ipv4("192.0.2.2", "239.1.1.1", 6000, 10, 17, 0, 12), 40, true, 6000, 10},
        {"IPv4 first fragment", frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 100, 17, 0x2000), 0, true, 5000, 100},
        {"IPv4 later fragment", frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 100, 17, 185), 0, false, 0, 0},
        {"IPv4 TCP", frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 100, 6), 0, false, 0, 0},
        {"IPv4 header cut in the UDP header", frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 100), 26, false, 0, 0},
        {"IPv4 with options cut", frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 100, 17, 0, 12), 30, false, 0, 0},
        {"IPv6 UDP", frames::Ipv6("2001:db8::2", "ff3e::1", 7000, 64), 48, true, 7000, 64},
        {"IPv6 ICMPv6", frames::Ipv6("2001:db8::2", "ff3e::1", 7000, 64, 58), 0, false, 0, 0},
        {"IPv6 cut", frames::Ipv6("2001:db8::2", "ff3e::1", 7000, 64), 44, false, 0, 0},
        {"neither version", std::vector<uint8_t>(60, 0x50), 0, false, 0, 0},
        {"empty", {}, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UdpHeaders headers;
        const size_t length = c.cut ? c.cut : c.packet.size();
        ASSERT_EQ(ParseUdpHeaders(c.packet.data(), length, headers), c.parsed);
        // Nothing is expected of `headers` after a refusal, so its fields are compared for parsed
        // packets only.
        if (!c.parsed)
            continue;
        EXPECT_EQ(headers.port, c.port);
        // The size comes from a length in the headers and not from the bytes at hand: the packet
        // cut to 28 bytes still reports 1300.
        EXPECT_EQ(headers.payloadBytes, c.payload);
    }
}

TEST(TrafficCounterTest, CountsPerGroupAndPerSourceOfSourceSpecificLines)
{
    // The word after the group does not make the first line differ from the last one, so these two
    // are duplicates.
    CTrafficCounter counter = CounterFor({"239.1.1.1 video", "192.0.2.2@232.1.1.1", "239.2.0.0-239.2.0.3", "ff3e::10",
                                          "[2001:db8::2]@[ff3e::20]", "# a comment", "not a group", "239.1.1.1"});
    // The result of Count tells whether an entry took the datagram. Times rise by 1 ns per call,
    // so that lastPacketNs below points to one exact datagram.
    const auto feed = [&](const std::vector<uint8_t> &packet, int64_t at) {
        return counter.Count(packet.data(), packet.size(), at);
    };
    const int64_t t0 = 1000 * Second;
    EXPECT_TRUE(feed(frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 100), t0));
    EXPECT_TRUE(feed(frames::Ipv4("192.0.2.9", "239.1.1.1", 5000, 50), t0 + 1));
    EXPECT_TRUE(feed(frames::Ipv4("192.0.2.2", "232.1.1.1", 5001, 10), t0 + 2));
    EXPECT_FALSE(feed(frames::Ipv4("192.0.2.3", "232.1.1.1", 5001, 10), t0 + 3)) << "a source the line does not name";
    EXPECT_TRUE(feed(frames::Ipv4("192.0.2.2", "239.2.0.3", 5002, 1), t0 + 4));
    EXPECT_FALSE(feed(frames::Ipv4("192.0.2.2", "239.2.0.4", 5002, 1), t0 + 5)) << "past the range";
    EXPECT_TRUE(feed(frames::Ipv6("2001:db8::3", "ff3e::10", 5003, 7), t0 + 6));
    EXPECT_TRUE(feed(frames::Ipv6("2001:db8::2", "ff3e::20", 5003, 7), t0 + 7));
    EXPECT_FALSE(feed(frames::Ipv6("2001:db8::3", "ff3e::20", 5003, 7), t0 + 8));
    EXPECT_FALSE(feed(frames::Ipv4("192.0.2.2", "239.1.1.1", 5000, 100, 6), t0 + 9)) << "not UDP";

    // The duplicate line is counted once, the range is one entry per group.
    EXPECT_EQ(counter.Groups().Watched(), 1u + 1 + 4 + 1 + 1);
    // The refused datagrams at t0 + 3, 5, 8 and 9: a wrong source twice, a group past the range,
    // and a packet that is not UDP. A packet whose headers are refused therefore counts here too.
    EXPECT_EQ(counter.Unmatched(), 4u);

    const TrafficStats *plain = StatsOf(counter, "239.1.1.1");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->packets, 2u);
    // Payload without headers, 100 + 50. The TCP packet sent to this group at t0 + 9 adds nothing,
    // and the last packet time stays at t0 + 1.
    EXPECT_EQ(plain->bytes, 150u);
    EXPECT_EQ(plain->lastPacketNs, t0 + 1);
    EXPECT_EQ(plain->lastPort, 5000);
    ASSERT_EQ(plain->sources.size(), 2u);
    EXPECT_EQ(plain->sources[0].ToString(), "192.0.2.2");
    EXPECT_EQ(plain->sources[1].ToString(), "192.0.2.9");

    EXPECT_EQ(StatsOf(counter, "232.1.1.1", "192.0.2.2")->packets, 1u);
    // This group got nothing, but the range gives it an entry, so the helper returns zero counts
    // and not null.
    EXPECT_EQ(StatsOf(counter, "239.2.0.0")->packets, 0u);
    EXPECT_EQ(StatsOf(counter, "239.2.0.3")->packets, 1u);
    EXPECT_EQ(StatsOf(counter, "ff3e::10")->packets, 1u);
    EXPECT_EQ(StatsOf(counter, "ff3e::20", "2001:db8::2")->packets, 1u);
    EXPECT_EQ(StatsOf(counter, "ff3e::20", "2001:db8::2")->sources.size(), 1u);
}

TEST(TrafficCounterTest, AnySourceAndSourceSpecificLinesOfOneGroupBothCount)
{
    CTrafficCounter counter = CounterFor({"239.5.5.5", "192.0.2.2@239.5.5.5"});
    const auto from2 = frames::Ipv4("192.0.2.2", "239.5.5.5", 1, 1);
    const auto from3 = frames::Ipv4("192.0.2.3", "239.5.5.5", 1, 1);
    counter.Count(from2.data(), from2.size(), Second);
    counter.Count(from3.data(), from3.size(), Second);
    EXPECT_EQ(StatsOf(counter, "239.5.5.5")->packets, 2u);
    EXPECT_EQ(StatsOf(counter, "239.5.5.5", "192.0.2.2")->packets, 1u);
    EXPECT_EQ(counter.Unmatched(), 0u);
}

TEST(TrafficCounterTest, ListsEightSourcesAndCountsTheRest)
{
    CTrafficCounter counter = CounterFor({"239.1.1.1"});
    // By the second round the first eight sources are in the list and must be recognised, not
    // entered again.
    for (int round = 0; round < 2; ++round)
        for (int i = 1; i <= 11; ++i) {
            const auto packet = frames::Ipv4("192.0.2." + std::to_string(i), "239.1.1.1", 1, 1);
            counter.Count(packet.data(), packet.size(), Second);
        }
    // Back to back from one source, listed or not: each datagram of an
    // unlisted one counts again.
    for (const char *source : {"192.0.2.11", "192.0.2.11", "192.0.2.3", "192.0.2.3", "192.0.2.12", "192.0.2.12"}) {
        const auto packet = frames::Ipv4(source, "239.1.1.1", 1, 1);
        counter.Count(packet.data(), packet.size(), Second);
    }
    ASSERT_TRUE(counter.Find(0));
    const TrafficStats &stats = *counter.Find(0);
    // 2 rounds of 11 and the 6 above. Of these, sources 9, 10 and 11 came twice in the rounds (6),
    // then 11 twice and 12 twice (4), which makes the 10 in moreSources. It counts datagrams:
    // distinct unlisted sources would be 4.
    EXPECT_EQ(stats.packets, 28u);
    ASSERT_EQ(stats.sources.size(), TrafficStats::MaxSources);
    // The list fills in order of arrival and later sources push nobody out, so the eighth stays
    // last.
    EXPECT_EQ(stats.sources.back().ToString(), "192.0.2.8");
    // 9 to 12 each time they come: the list is full, so they are not known.
    EXPECT_EQ(stats.moreSources, 10u);
}

TEST(TrafficCounterTest, RateCoversTheLastFiveWholeSecondsOrTheTimeSinceTheFirstPacket)
{
    CTrafficCounter counter = CounterFor({"239.1.1.1"});
    const auto packet = frames::Ipv4("192.0.2.2", "239.1.1.1", 1, 100);
    // 10 packets in each of the seconds 100 to 109.
    for (int64_t second = 100; second < 110; ++second)
        for (int i = 0; i < 10; ++i)
            counter.Count(packet.data(), packet.size(), second * Second + i * 1000);
    ASSERT_TRUE(counter.Find(0));
    const TrafficStats &stats = *counter.Find(0);
    struct Case {
        int64_t now;
        double packetRate;
    };
    // Half a second into `now`: the seconds before it count, not the one under way.
    for (const Case c : {Case{109, 10.0}, Case{110, 10.0}, Case{112, 6.0},
                         Case{114, 2.0}, Case{115, 0.0}, Case{200, 0.0}}) {
        SCOPED_TRACE(c.now);
        // At 112.5 s the window is the seconds 107 to 111, of which 107 to 109 hold 30 packets: 30
        // / 5 = 6. At 114.5 s second 109 alone is left, 10 / 5 = 2, and at 115.5 s nothing is. The
        // divisor stays five after the stream has stopped, so the rate fades out in steps.
        EXPECT_DOUBLE_EQ(stats.PacketRate(c.now * Second + Second / 2), c.packetRate);
    }
    // Exactly at 109 s, second 109 is the one under way and is left out: 104 to 108 hold 50
    // packets of 100 bytes, 5000 / 5 = 1000.
    EXPECT_DOUBLE_EQ(stats.ByteRate(109 * Second), 1000.0);

    // Stamped late (a datagram of the second before read after the next
    // one's): counted in its own second; one from before the window only in
    // the totals.
    CTrafficCounter late = CounterFor({"239.1.1.1"});
    for (int64_t second = 100; second < 105; ++second)
        for (int i = 0; i < 10; ++i)
            late.Count(packet.data(), packet.size(), second * Second + i * 1000);
    // Second 104 already has its packets when these come, so the counter must go back to second
    // 103, which ends up with 15.
    for (int i = 0; i < 5; ++i)
        late.Count(packet.data(), packet.size(), 103 * Second + 900'000'000);
    late.Count(packet.data(), packet.size(), 90 * Second);
    EXPECT_EQ(late.Find(0)->packets, 56u);
    // (50 + 5) / 5 = 11 for the seconds 100 to 104. The packet stamped 90 s is among the 56 above
    // but not in this sum.
    EXPECT_DOUBLE_EQ(late.Find(0)->PacketRate(105 * Second + Second / 2), 11.0);
    // The window is now 103 to 107: (15 + 10) / 5 = 5. It would read 4 if the late packets were
    // missing.
    EXPECT_DOUBLE_EQ(late.Find(0)->PacketRate(108 * Second + Second / 2), 5.0);
}

TEST(TrafficCounterTest, SteadyStreamReadsItsRateWithinOnePercent)
{
    struct Case {
        double perSecond;
        int64_t startNs; // an odd phase against the whole seconds
        int64_t jitterNs;
    };
    for (const Case c : {Case{20, 1000 * Second + 370'000'000, 0}, Case{20, 77 * Second + 999'000'000, 3'000'000},
                         Case{1000, 5 * Second + 123'456'789, 100'000}, Case{1, 42 * Second + 500'000'000, 0}}) {
        SCOPED_TRACE(c.perSecond);
        CTrafficCounter counter = CounterFor({"239.1.1.1"});
        const auto packet = frames::Ipv4("192.0.2.2", "239.1.1.1", 1, 100);
        const auto period = static_cast<int64_t>(Second / c.perSecond);
        const int64_t end = c.startNs + 30 * Second;
        int64_t nextCheck = c.startNs + 2 * Second;
        double worstStart = 0, worstSteady = 0;
        // Each time is worked out from the start, and the jitter is not part of `at`, so lateness
        // cannot add up.
        for (int64_t i = 0, at = c.startNs; at < end; ++i, at = c.startNs + i * period) {
            // Jitter that averages out: every other datagram a little late.
            counter.Count(packet.data(), packet.size(), at + (i % 2 ? c.jitterNs : 0));
            // Checks start 2 s into the stream and are 250 ms apart. At one datagram a second `at`
            // outruns `nextCheck`, so there each datagram from the third on is checked.
            if (at < nextCheck)
                continue;
            const double error = std::abs(counter.Find(0)->PacketRate(at) / c.perSecond - 1);
            (at - c.startNs >= (TrafficStats::RateSeconds + 1) * Second ? worstSteady : worstStart) =
                std::max(at - c.startNs >= (TrafficStats::RateSeconds + 1) * Second ? worstSteady : worstStart, error);
            nextCheck += Second / 4;
        }
        // The bound for the start, further down, is looser: 0.05 + 0.01 = 0.06 at 20 a second,
        // 0.011 at 1000.
        EXPECT_LE(worstSteady, 0.01);
        // While shorter than the window: over the time since the first
        // datagram, so no climb from zero; off by at most one datagram a second.
        EXPECT_LE(worstStart, 1.0 / c.perSecond + 0.01);
    }
}

TEST(TrafficCounterTest, KeepsCountsOfGroupsBothListsHold)
{
    CTrafficCounter old = CounterFor({"239.1.1.1", "239.1.1.2", "192.0.2.2@232.1.1.1"});
    for (const char *group : {"239.1.1.1", "239.1.1.2", "232.1.1.1"}) {
        const auto packet = frames::Ipv4("192.0.2.2", group, 1, 1);
        old.Count(packet.data(), packet.size(), Second);
    }
    CTrafficCounter next = CounterFor({"239.1.1.3", "239.1.1.1", "232.1.1.1"});
    next.KeepCounts(old);
    EXPECT_EQ(StatsOf(next, "239.1.1.1")->packets, 1u);
    EXPECT_EQ(StatsOf(next, "239.1.1.3")->packets, 0u);
    // The any-source line of that group is another entry than the source-specific one.
    EXPECT_EQ(StatsOf(next, "232.1.1.1")->packets, 0u);
}

} // namespace
