// The streams' health end to end: the headless program and its observing
// helper in namespaces made by the test, a sender in the peer namespace that
// writes RTP and MPEG-TS with chosen faults, and the exact counts in the
// metrics file and the log.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Promtool.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestNetwork.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *SecondPeerAddress = "192.0.2.3";

// The value of one series of the metrics text, or "" when it has none.
std::string MetricValue(const std::string &text, const std::string &series)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(series + " "))
            return line.substr(series.size() + 1);
    return "";
}

std::string Series(const std::string &name, const std::string &group, const std::string &label)
{
    return name + R"({group=")" + group + R"(",source="",interface=")" + TestNetwork::JoinerDevice
         + R"(",label=")" + label + R"("})";
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the sender's log says it sent: datagrams and repeats, each line's
// time and RTP timestamp.
struct SenderLog {
    uint64_t sent = 0, duplicates = 0;
    std::vector<int64_t> timesNs;
    std::vector<uint32_t> timestamps;
    bool complete = false;
};

SenderLog ReadSenderLog(const std::string &file)
{
    SenderLog log;
    std::ifstream in(file);
    const std::regex datagram(R"(^\d+ (\d+) seq=\d+ ts=(\d+) ssrc=0x[0-9a-f]+ sent$)");
    const std::regex summary(R"(^summary sent=(\d+) dropped=\d+ duplicates=(\d+) failed=0$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, datagram)) {
            log.timesNs.push_back(std::stoll(m[1]));
            log.timestamps.push_back(static_cast<uint32_t>(std::stoul(m[2])));
        } else if (std::regex_match(line, m, summary)) {
            log.sent = std::stoull(m[1]);
            log.duplicates = std::stoull(m[2]);
            log.complete = true;
        }
    }
    return log;
}

class StreamHealthKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net.skipReason.empty())
            GTEST_SKIP() << net.skipReason;
        ASSERT_TRUE(net.Run({TestNetwork::In(net.peer) + "ip addr add " + SecondPeerAddress + "/24 dev "
                             + TestNetwork::PeerDevice}))
            << net.skipReason;
    }

    // Starts the headless program with per-group metrics for `groups`.
    void Start(const std::vector<std::string> &groups)
    {
        Settings settings;
        settings.multicast.bindAddress = TestNetwork::JoinerAddress;
        settings.multicast.groups = groups;
        ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        program = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELMORA_HEADLESS, "--settings", dir.File("velmora.json"), "--metrics-file",
                                     Metrics(), "--metrics-per-group"},
            SpawnOptions{{}, {}, "", dir.File("log.txt"), false});
        const std::string watching = "Watching the traffic of " + std::to_string(groups.size()) + " groups";
        ASSERT_TRUE(WaitFor([&] { return Log().find(watching) != std::string::npos; }, 60s)) << Log();
    }

    // Runs the sender in the peer namespace to its end; its log.
    SenderLog Send(const std::string &name, std::vector<std::string> args)
    {
        const std::string file = dir.File(name + ".sent");
        args.insert(args.begin(), STREAM_SENDER);
        args.insert(args.end(), {"--log", file});
        std::unique_ptr<ChildProcess> sender;
        {
            ScopedNetns in(net.peer);
            EXPECT_TRUE(in.entered);
            sender = std::make_unique<ChildProcess>(args);
        }
        EXPECT_EQ(sender->Wait(60s), 0) << name << ": " << ReadFile(file);
        const SenderLog log = ReadSenderLog(file);
        EXPECT_TRUE(log.complete) << name << ": " << ReadFile(file);
        return log;
    }

    std::string Metrics() const { return dir.File("velmora.prom"); }
    std::string Log() const { return ReadFile(dir.File("log.txt")); }
    std::string Value(const std::string &series) const { return MetricValue(ReadFile(Metrics()), series); }

    TestNetwork net;
    TempDir dir;
    std::unique_ptr<ChildProcess> program;
};

TEST_F(StreamHealthKernelTest, CountsEqualWhatTheSenderSentAndDropped)
{
    struct Case {
        const char *name;
        const char *group;
        const char *label; // the line's label, options included
        std::vector<std::string> args;
        // Expected values; "" where the kind has no such series.
        std::string lost, reordered, duplicates, continuityErrors;
        const char *logged = nullptr; // the start of a log line that must be there
    };
    const Case cases[] = {
        {"drops on both sides of the wrap 65535 to 0", "239.2.0.1", "wrap",
         {"--first-seq", "65400", "--drop", "100,135,136,200"}, "4", "0", "0", "3",
         "Loss on 239.2.0.1 from 192.0.2.2 (RTP ssrc 0x1234): "},
        {"late and repeated RTP, the kind from the line", "239.2.0.2", "kind=rtp",
         {"--kind", "rtp", "--swap", "50,120", "--duplicate", "80,81"}, "0", "2", "2", ""},
        {"a sender restart is a new stream", "239.2.0.3", "restart", {"--restart", "200"}, "0", "0", "0", "0"},
        {"an SSRC change, then a drop", "239.2.0.4", "ssrc", {"--ssrc-change", "150", "--drop", "300"}, "1", "0", "0",
         "1", "Loss on 239.2.0.4 from 192.0.2.2 (RTP ssrc 0x2345): 1 of "},
        {"bare MPEG-TS: a counter jump and a discontinuity", "239.2.0.5", "ts",
         {"--kind", "ts", "--cc-jump", "100", "--discontinuity", "200"}, "", "", "", "1",
         "Continuity errors on 239.2.0.5 from 192.0.2.2 (MPEG-TS): 1 in "},
        {"a pause is no loss", "239.2.0.6", "pause", {"--pause", "200:1500"}, "0", "0", "0", "0"},
        {"a line that asks for no analysis", "239.2.0.7", "kind=none", {"--drop", "10"}, "", "", "", ""},
    };
    std::vector<std::string> groups;
    for (const Case &c : cases)
        groups.push_back(std::string(c.group) + " " + c.label);
    groups.push_back("239.2.0.8 two sources");
    Start(groups);

    // The first sender starts a known time after the helper has the list,
    // which it gets right after the join.
    const int64_t watchingNs = NowNs();
    std::vector<SenderLog> sent;
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--group", c.group, "--count", "400", "--source", TestNetwork::PeerAddress};
        if (&c == &cases[0])
            args.insert(args.end(), {"--start-after-ms", "1500"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        sent.push_back(Send(c.name, args));
    }
    const SenderLog first = Send("first source", {"--group", "239.2.0.8", "--count", "100", "--source",
                                                  TestNetwork::PeerAddress});
    const SenderLog second = Send("second source", {"--group", "239.2.0.8", "--count", "100", "--source",
                                                    SecondPeerAddress, "--ssrc", "0x9999"});

    const auto why = [&] { return ReadFile(Metrics()) + Log(); };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const auto series = [&](const char *name) { return Series(name, c.group, c.label); };
        const std::string packets = std::to_string(sent[i].sent + sent[i].duplicates);
        ASSERT_TRUE(WaitFor([&] { return Value(series("velmora_group_packets_total")) == packets; }, 60s)) << why();
        // The stream report leaves with the same report as the traffic, and the file is written whole.
        ASSERT_TRUE(WaitFor([&] { return !Value(series("velmora_group_sources")).empty(); }, 30s)) << why();
        EXPECT_EQ(Value(series("velmora_group_lost_packets_total")), c.lost) << why();
        EXPECT_EQ(Value(series("velmora_group_reordered_packets_total")), c.reordered) << why();
        EXPECT_EQ(Value(series("velmora_group_duplicate_packets_total")), c.duplicates) << why();
        EXPECT_EQ(Value(series("velmora_group_ts_continuity_errors_total")), c.continuityErrors) << why();
        EXPECT_EQ(Value(series("velmora_group_sources")), "1") << why();
        if (c.logged) {
            EXPECT_TRUE(WaitFor([&] { return Log().find(c.logged) != std::string::npos; }, 30s)) << Log();
        }
    }
    // The line gives the counts, their share and the time they cover.
    EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(Loss on 239\.2\.0\.1 from 192\.0\.2\.2 \(RTP ssrc 0x1234\): )"
                                                    R"(\d+ of \d+ packets in the last \d+ s \(\d+\.\d\d %\))")))
        << Log();
    EXPECT_EQ(Log().find("Loss on 239.2.0.3"), std::string::npos) << "a restart is no loss: " << Log();

    const auto two = [&](const char *name) { return Series(name, "239.2.0.8", "two sources"); };
    const std::string both = std::to_string(first.sent + second.sent);
    ASSERT_TRUE(WaitFor([&] { return Value(two("velmora_group_packets_total")) == both; }, 60s)) << why();
    ASSERT_TRUE(WaitFor([&] { return Value(two("velmora_group_sources")) == "2"; }, 30s)) << why();
    EXPECT_EQ(Value(two("velmora_group_second_sources_total")), "1") << why();
    EXPECT_EQ(Value(two("velmora_group_lost_packets_total")), "0") << "two sources' sequences are two streams";
    EXPECT_TRUE(WaitFor([&] {
        return Log().find("Second source on 239.2.0.8 port 5000: 192.0.2.3 sends as well as 192.0.2.2")
            != std::string::npos;
    }, 30s)) << Log();

    // The first packet came 1.5 s after the list reached the helper, plus
    // the time the sender took to start; the join was a little earlier.
    const double firstPacket = std::stod(Value(Series("velmora_group_first_packet_seconds", "239.2.0.1", "wrap")));
    ASSERT_FALSE(sent[0].timesNs.empty());
    const double sinceWatching = double(sent[0].timesNs[0] - watchingNs) / 1e9;
    EXPECT_GE(firstPacket, 1.5);
    EXPECT_GE(firstPacket, sinceWatching - 0.05);
    EXPECT_LE(firstPacket, sinceWatching + 1.5) << "the join is at most the log's delay before the line";

    EXPECT_EQ(Value(R"(velmora_capture_dropped_packets_total{interface="vm-join"})"), "0") << why();
    ExpectPromtoolAccepts(Metrics());
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
}

// The estimate of RFC 3550 section 6.4.1 from the send times and the RTP
// timestamps, in seconds, for a 90 kHz clock.
double ReferenceJitter(const SenderLog &log)
{
    double j = 0;
    for (size_t i = 1; i < log.timesNs.size(); ++i) {
        const double arrival = double(log.timesNs[i] - log.timesNs[i - 1]) * 90000 / 1e9;
        const double d = arrival - double(int64_t(log.timestamps[i]) - int64_t(log.timestamps[i - 1]));
        j += (std::fabs(d) - j) / 16;
    }
    return j / 90000;
}

TEST_F(StreamHealthKernelTest, JitterFollowsTheDelaysOfChosenPackets)
{
    Start({"239.2.1.1 delayed"});
    const SenderLog log = Send("delays", {"--group", "239.2.1.1", "--count", "150", "--interval-us", "20000",
                                          "--delay", "30:6,60:9,61:4,90:12,120:3,140:8", "--kind", "rtp"});
    ASSERT_EQ(log.timesNs.size(), 150u);
    const std::string series = Series("velmora_group_jitter_seconds", "239.2.1.1", "delayed");
    const std::string packets = Series("velmora_group_packets_total", "239.2.1.1", "delayed");
    ASSERT_TRUE(WaitFor([&] { return Value(packets) == "150"; }, 60s)) << ReadFile(Metrics());
    ASSERT_TRUE(WaitFor([&] { return !Value(series).empty(); }, 30s)) << ReadFile(Metrics());
    // What the path adds to each datagram's time is microseconds on a veth pair.
    const double expected = ReferenceJitter(log);
    EXPECT_GT(expected, 0.0003) << "the delays make jitter to measure";
    EXPECT_NEAR(std::stod(Value(series)), expected, 0.0002) << ReadFile(Metrics());
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
}

// A reload joins again while a stream goes on: its counts stay exact
// across the new list, and its time to the first packet starts over.
TEST_F(StreamHealthKernelTest, CountsStayExactAcrossARejoin)
{
    Start({"239.2.3.1 rejoined"});
    std::unique_ptr<ChildProcess> sender;
    {
        ScopedNetns in(net.peer);
        ASSERT_TRUE(in.entered);
        sender = std::make_unique<ChildProcess>(std::vector<std::string>{
            STREAM_SENDER, "--group", "239.2.3.1", "--count", "20000", "--first-seq", "64000", "--drop", "100,19900",
            "--start-after-ms", "1500", "--log", dir.File("rejoined.sent")});
    }
    const auto series = [&](const char *name) { return Series(name, "239.2.3.1", "rejoined"); };
    ASSERT_TRUE(WaitFor([&] { return !Value(series("velmora_group_first_packet_seconds")).empty(); }, 30s))
        << ReadFile(Metrics());
    // The sender began 1.5 s after the join.
    EXPECT_GE(std::stod(Value(series("velmora_group_first_packet_seconds"))), 1.5) << ReadFile(Metrics());
    // The file is rewritten every 10 s; the sender still sends for longer.
    ::kill(program->pid, SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return Log().find("Reloaded ") != std::string::npos; }, 30s)) << Log();
    ASSERT_EQ(sender->Wait(60s), 0);
    const SenderLog sent = ReadSenderLog(dir.File("rejoined.sent"));
    ASSERT_TRUE(WaitFor([&] { return Value(series("velmora_group_packets_total")) == std::to_string(sent.sent); }, 60s))
        << ReadFile(Metrics());
    EXPECT_EQ(Value(series("velmora_group_lost_packets_total")), "2") << ReadFile(Metrics());
    EXPECT_EQ(Value(series("velmora_group_ts_continuity_errors_total")), "2") << ReadFile(Metrics());
    // The stream was running at the rejoin: its next packet came within milliseconds.
    const double after = std::stod(Value(series("velmora_group_first_packet_seconds")));
    EXPECT_LT(after, 0.5) << ReadFile(Metrics()) << Log();
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
}

// The diagnosis's look at the wire reads the stream as well: one Stream
// line with its loss, reordering and jitter, and the TS continuity errors.
TEST_F(StreamHealthKernelTest, TheDiagnosisSaysWhatTheStreamLost)
{
    Start({"239.2.2.1 diagnosed"});
    std::vector<std::string> drops;
    for (int i = 100; i < 6000; i += 100)
        drops.push_back(std::to_string(i));
    std::string dropList;
    for (const std::string &d : drops)
        dropList += (dropList.empty() ? "" : ",") + d;
    std::unique_ptr<ChildProcess> sender;
    {
        ScopedNetns in(net.peer);
        ASSERT_TRUE(in.entered);
        sender = std::make_unique<ChildProcess>(std::vector<std::string>{
            STREAM_SENDER, "--group", "239.2.2.1", "--count", "6000", "--drop", dropList, "--log",
            dir.File("diagnosed.sent")});
    }
    int status = -1;
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        ChildProcess diagnose({VELMORA_HEADLESS, "--settings", dir.File("velmora.json"), "--diagnose", "239.2.2.1"},
                              SpawnOptions{{}, {}, dir.File("out.txt"), "", false});
        status = diagnose.Wait(60s);
    }
    EXPECT_EQ(sender->Wait(60s), 0);
    const std::string out = ReadFile(dir.File("out.txt"));
    EXPECT_EQ(status, 0) << out;
    // One datagram in a hundred is dropped: about 30 of 3,000 in the look.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[warn\] Stream: RTP: (\d+) of ([\d,]+) packets lost \(\d+\.\d\d %\), )"
                                                     R"(0 late, 0 duplicate, jitter \d+\.\d\d ms; MPEG-TS: (\d+) continuity )"
                                                     R"(errors and 0 sync byte errors in [\d,]+ TS packets in 3 s)")))
        << out;
    const int lost = std::stoi(m[1]);
    const int continuityErrors = std::stoi(m[3]);
    EXPECT_GE(lost, 25) << out;
    EXPECT_LE(lost, 32) << out;
    EXPECT_EQ(continuityErrors, lost) << "each lost datagram is one jump of its TS counters: " << out;
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
}

} // namespace
