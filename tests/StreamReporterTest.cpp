// The stream figures and log lines the helper writes, from datagrams fed
// to a counter as the capture hands them over.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "GroupLine.h"
#include "ObserveProtocol.h"
#include "StreamPackets.h"
#include "StreamReport.h"
#include "StreamReporter.h"
#include "TrafficCounter.h"

namespace {

constexpr int64_t Second = 1000000000;
constexpr int64_t T0 = 1000 * Second;

AddressKey V4(const char *text)
{
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    // inet_pton leaves the address in network order, so its bytes already lie in memory as 239, 1,
    // 1, 1 and need no swap.
    return AddressKey::FromV4(reinterpret_cast<const uint8_t *>(&a.s_addr));
}

// Plays the capture's part for one counter: Rtp and Plain fill in the headers by hand and deliver
// to the entries that match, and Report reads the figures out. Counter and reporter live as long
// as the Feed, so totals and the times of told lines carry over from one Report to the next.
class Feed {
public:
    explicit Feed(const std::vector<std::string> &list)
        : lines(ParseGroupList(list)), counter(CWatchedGroups(lines))
    {
        counter.WatchStreams(std::make_shared<const LineStreamOptions>(StreamOptionsOf(lines)));
        // firstPacketSeconds is reckoned from this join: a first datagram at T0 + 0.25 s reads
        // 0.25.
        counter.Streams().Joined(T0);
    }

    // RTP with seven TS packets of PID 0x100; the TS counters follow the
    // sequence numbers, so a lost datagram is a continuity error too.
    void Rtp(const char *group, const char *source, uint16_t sequence, int64_t timeNs, uint16_t port = 5000)
    {
        std::vector<uint8_t> data;
        streampackets::AppendRtp(data, {33, sequence, uint32_t(sequence) * 3000, 0x1234, 0});
        // Sequence 0 carries counters 0 to 6, 1 carries 7 to 13, and 2 starts at 14. Without 1, a
        // receiver sees 14 after 6: one error for the datagram, not seven.
        for (int i = 0; i < 7; ++i)
            streampackets::AppendTs(data, {0x100, uint8_t((sequence * 7 + i) & 0x0f)});
        UdpHeaders h;
        h.group = V4(group);
        h.source = V4(source);
        h.port = port;
        h.payloadBytes = uint32_t(data.size());
        // Every entry the datagram counts for, as the counter's own reading does.
        counter.Groups().ForEachMatch(h.group, h.source, [&](uint32_t entry) {
            counter.OnDatagram(entry, h, data.data(), data.size(), timeNs);
        });
    }
    // A datagram of no stream kind: 200 zero bytes.
    void Plain(const char *group, const char *source, int64_t timeNs)
    {
        const std::vector<uint8_t> data(200, 0);
        UdpHeaders h;
        h.group = V4(group);
        h.source = V4(source);
        h.port = 5000;
        h.payloadBytes = uint32_t(data.size());
        counter.Groups().ForEachMatch(h.group, h.source, [&](uint32_t entry) {
            counter.OnDatagram(entry, h, data.data(), data.size(), timeNs);
        });
    }
    // Sequence numbers first to last, without the ones in `drop`.
    void Run(const char *group, const char *source, uint16_t first, uint16_t last, std::set<uint16_t> drop,
             int64_t startNs)
    {
        // Stopping on last + 1 in 16 bits lets last be 65535, where s <= last would never end. A
        // dropped number keeps its 1 ms slot: without 200, 199 leaves at 199 ms and 201 at 201 ms.
        for (uint16_t s = first; s != uint16_t(last + 1); ++s)
            if (!drop.contains(s))
                Rtp(group, source, s, startNs + int64_t(s - first) * 1000000);
    }

    // `dropped` is the capture's total so far, not the number since the last call: 5 passed at two
    // reports is told as 5 packets, not 10.
    CStreamReporter::Output Report(int64_t nowNs, uint64_t dropped = 0)
    {
        CStreamReporter::Output out;
        reporter.Report("vm0", counter, dropped, nowNs, out);
        reporter.EndReport();
        return out;
    }

    // Members are built in this order, and the counter's groups are made from `lines`, so `lines`
    // must stay first.
    std::vector<GroupLine> lines;
    CTrafficCounter counter;
    CStreamReporter reporter;
};

std::vector<std::string> Texts(const CStreamReporter::Output &out)
{
    std::vector<std::string> texts;
    for (const auto &line : out.log)
        texts.push_back(line.text);
    return texts;
}

// Takes the group's first stream line, whatever its source. With none, the test is marked failed
// but runs on with an empty report; FAIL() would not compile here, as it returns void.
observe::StreamReport StreamOf(const CStreamReporter::Output &out, const std::string &group)
{
    for (const std::string &message : out.messages)
        if (auto report = observe::ParseStream(observe::SplitFields(message)); report && report->group == group)
            return *report;
    ADD_FAILURE() << "no stream line for " << group;
    return {};
}

TEST(StreamReporterTest, LossAndContinuityErrorsAreToldOncePerRise)
{
    Feed feed({"239.1.1.1 camera"});
    std::set<uint16_t> drop;
    for (uint16_t s = 1; s <= 37; ++s)
        drop.insert(uint16_t(s * 200)); // 37 single drops, spread
    feed.Run("239.1.1.1", "192.0.2.2", 0, 9999, drop, T0 + Second / 4);
    CStreamReporter::Output out = feed.Report(T0 + 12 * Second);
    // 37 of 10,000 is 0.37 %. The 9,963 datagrams that came carry 7 TS packets each, 69,741 in
    // all, and each of the 37 gaps breaks the counter once.
    EXPECT_EQ(Texts(out), (std::vector<std::string>{
                              "Loss on 239.1.1.1 from 192.0.2.2 (RTP ssrc 0x1234): 37 of 10,000 packets in the last 1 s "
                              "(0.37 %)",
                              "Continuity errors on 239.1.1.1 from 192.0.2.2 (MPEG-TS in RTP ssrc 0x1234): 37 in 69,741 "
                              "TS packets in the last 1 s"}));
    observe::StreamReport report = StreamOf(out, "239.1.1.1");
    EXPECT_EQ(report.kind, "rtp+ts");
    EXPECT_EQ(report.expected, 10000u);
    EXPECT_EQ(report.lost, 37u);
    EXPECT_EQ(report.continuityErrors, 37u);
    EXPECT_NEAR(report.firstPacketSeconds, 0.25, 1e-9);
    EXPECT_EQ(report.sources, 1u);

    // A rise within the next 10 s waits; after them it is told with the
    // counts since the last line, and the capture's drops meanwhile.
    feed.Run("239.1.1.1", "192.0.2.2", 10000, 10099, {10050}, T0 + 13 * Second);
    out = feed.Report(T0 + 14 * Second, 5);
    // The message is put together only when the check fails, so [0] is not read from an empty log.
    EXPECT_TRUE(out.log.empty()) << Texts(out)[0];
    EXPECT_EQ(StreamOf(out, "239.1.1.1").lost, 38u);
    // The last lines were told at 12 s, so 14 s is too early and 22 s just late enough. Their
    // counts start afresh: 99 of 100 datagrams came, with 99 * 7 = 693 TS packets. The stream
    // line's `lost` is a running total instead, 37 + 1 = 38.
    out = feed.Report(T0 + 22 * Second, 5);
    EXPECT_EQ(Texts(out), (std::vector<std::string>{
                              "Loss on 239.1.1.1 from 192.0.2.2 (RTP ssrc 0x1234): 1 of 100 packets in the last 10 s "
                              "(1.00 %); the capture on vm0 dropped 5 packets meanwhile, so some of this may be its own",
                              "Continuity errors on 239.1.1.1 from 192.0.2.2 (MPEG-TS in RTP ssrc 0x1234): 1 in 693 TS "
                              "packets in the last 10 s; the capture on vm0 dropped 5 packets meanwhile, so some of this "
                              "may be its own"}));
    // No rise, no line; no new datagrams, no stream line either.
    out = feed.Report(T0 + 40 * Second, 5);
    EXPECT_TRUE(out.log.empty());
    EXPECT_TRUE(std::none_of(out.messages.begin(), out.messages.end(),
                             [](const std::string &m) { return m.starts_with("stream"); }));
}

// A group's stream line goes out when what it says moved: each second for
// an RTP stream, but once for plain datagrams, until a new source comes.
TEST(StreamReporterTest, AStreamLineGoesOutWhenWhatItSaysMoved)
{
    Feed feed({"239.1.1.1", "239.2.2.2"});
    const auto groupsOf = [](const CStreamReporter::Output &out) {
        std::set<std::string> groups;
        for (const std::string &message : out.messages)
            if (auto report = observe::ParseStream(observe::SplitFields(message)))
                groups.insert(report->group);
        return groups;
    };
    uint16_t sequence = 0;
    for (int second = 1; second <= 3; ++second) {
        SCOPED_TRACE(second);
        for (int i = 0; i < 10; ++i) {
            feed.Rtp("239.1.1.1", "192.0.2.2", sequence++, T0 + second * Second + i);
            feed.Plain("239.2.2.2", "192.0.2.3", T0 + second * Second + i);
        }
        const CStreamReporter::Output out = feed.Report(T0 + second * Second + Second / 2);
        // The plain group gets ten more datagrams each second, but its kind and source count stay
        // as told, so from second 2 on only the RTP group has a line.
        const std::set<std::string> expected =
            second == 1 ? std::set<std::string>{"239.1.1.1", "239.2.2.2"} : std::set<std::string>{"239.1.1.1"};
        EXPECT_EQ(groupsOf(out), expected);
    }
    // A new source takes the plain group from 1 source to 2, which brings its line back. The RTP
    // group gets nothing in this second, so it has none.
    feed.Plain("239.2.2.2", "192.0.2.4", T0 + 4 * Second);
    const CStreamReporter::Output out = feed.Report(T0 + 4 * Second + Second / 2);
    EXPECT_EQ(groupsOf(out), std::set<std::string>{"239.2.2.2"});
    EXPECT_EQ(StreamOf(out, "239.2.2.2").sources, 2u);
    EXPECT_EQ(StreamOf(out, "239.2.2.2").kind, "none");
}

TEST(StreamReporterTest, ASecondSourceOnThePortIsToldOnceWithBoth)
{
    Feed feed({"239.1.1.2", "192.0.2.3@239.1.1.2 only one"});
    feed.Run("239.1.1.2", "192.0.2.2", 0, 9, {}, T0);
    CStreamReporter::Output out = feed.Report(T0 + Second);
    EXPECT_TRUE(out.log.empty());
    feed.Run("239.1.1.2", "192.0.2.3", 500, 509, {}, T0 + Second);
    // Another port of the same source is another stream, no cross-talk.
    feed.Rtp("239.1.1.2", "192.0.2.2", 0, T0 + Second, 6000);
    out = feed.Report(T0 + 2 * Second);
    EXPECT_EQ(Texts(out),
              (std::vector<std::string>{"Second source on 239.1.1.2 port 5000: 192.0.2.3 sends as well as 192.0.2.2"}));
    std::vector<observe::StreamReport> reports;
    for (const std::string &message : out.messages)
        if (auto r = observe::ParseStream(observe::SplitFields(message)))
            reports.push_back(*r);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].source, "");
    EXPECT_EQ(reports[0].sources, 2u);
    EXPECT_EQ(reports[0].secondSources, 1u);
    // Read as one stream, the step from 9 to 500 would look like 490 lost.
    EXPECT_EQ(reports[0].lost, 0u) << "two sources' sequences are not one stream";
    EXPECT_EQ(reports[1].source, "192.0.2.3");
    EXPECT_EQ(reports[1].sources, 1u);
    EXPECT_EQ(reports[1].secondSources, 0u);
    // 510 follows 509, so there is no loss to tell, and a pair of sources already told gets no
    // second line.
    feed.Run("239.1.1.2", "192.0.2.3", 510, 519, {}, T0 + 3 * Second);
    EXPECT_TRUE(feed.Report(T0 + 4 * Second).log.empty());
}

TEST(StreamReporterTest, TheFirstPacketCountsFromTheLastJoin)
{
    Feed feed({"239.1.1.3 kind=none"});
    feed.Run("239.1.1.3", "192.0.2.2", 0, 9, {5}, T0 + Second / 2);
    CStreamReporter::Output out = feed.Report(T0 + Second, 0);
    EXPECT_TRUE(out.log.empty()) << "a stream of no kind has no loss to tell";
    EXPECT_EQ(StreamOf(out, "239.1.1.3").kind, "none");
    EXPECT_NEAR(StreamOf(out, "239.1.1.3").firstPacketSeconds, 0.5, 1e-9);
    // The rejoin alone changes what the line says, so one goes out at 6 s without a new datagram,
    // its negative time meaning none since the join. The datagram at 7 s then reads 7 - 5 = 2 s.
    feed.counter.Streams().Joined(T0 + 5 * Second);
    out = feed.Report(T0 + 6 * Second, 0);
    EXPECT_LT(StreamOf(out, "239.1.1.3").firstPacketSeconds, 0.0) << "none since the rejoin";
    feed.Rtp("239.1.1.3", "192.0.2.2", 10, T0 + 7 * Second);
    EXPECT_NEAR(StreamOf(feed.Report(T0 + 8 * Second), "239.1.1.3").firstPacketSeconds, 2.0, 1e-9);
}

TEST(StreamReporterTest, StreamLinesReadBack)
{
    observe::StreamReport r{"vm0", "239.1.1.1", "192.0.2.7", "rtp+ts", 2, 10000, 37, 2, 1, 0.00125, 70000, 3, 1, 0.25, 1};
    EXPECT_EQ(observe::ParseStream(observe::SplitFields(observe::FormatStream(r))), r);
    // Negative times stand for no value, as after a rejoin, so the sign must survive the trip
    // through text.
    r.jitterSeconds = -1;
    r.firstPacketSeconds = -1;
    EXPECT_EQ(observe::ParseStream(observe::SplitFields(observe::FormatStream(r))), r);
    std::vector<std::string> fields = observe::SplitFields(observe::FormatStream(r));
    // A word where a number belongs must make the whole line unreadable, not give a report with
    // that figure missing.
    fields[7] = "x";
    EXPECT_FALSE(observe::ParseStream(fields));
    fields.pop_back();
    EXPECT_FALSE(observe::ParseStream(fields));
}

} // namespace
