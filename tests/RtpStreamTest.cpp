/*
 * Feeds RTP headers with invented arrival times to CRtpStream and checks its packet counts and its
 * jitter estimate, without sockets or a real clock. The counting cases are lists of sequence
 * numbers in order of arrival, put together from runs, joins and gaps. The jitter cases compute
 * send timestamps and delayed arrivals, and compare the stream's result with a separate
 * floating-point calculation. Each case starts with a new stream, because counts and jitter build
 * up from packet to packet.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RtpStream.h"

namespace {

struct Arrival {
    uint16_t sequence;
    uint32_t ssrc = 0x1234;
};

// Expected is received plus lost in each case below. Late packets are part of received, while
// duplicates are in neither: 1 2 2 3 3 3 5 gives 5 expected, 4 received, 1 lost and 3 duplicates.
struct SequenceCase {
    const char *name;
    std::vector<Arrival> arrivals;
    uint64_t expected, received, lost, late, duplicates;
    uint32_t restarts = 0, ssrcChanges = 0;
};

// The cast makes the numbers wrap as on the wire: 12 packets from 65530 run to 65535 and then from
// 0 to 5.
std::vector<Arrival> Sequence(uint16_t first, int count, uint32_t ssrc = 0x1234)
{
    std::vector<Arrival> out;
    for (int i = 0; i < count; ++i)
        out.push_back({uint16_t(first + i), ssrc});
    return out;
}

// Puts the parts one after the other without sorting, since the order of the list is the order of
// arrival.
std::vector<Arrival> Join(std::initializer_list<std::vector<Arrival>> parts)
{
    std::vector<Arrival> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Works on its own copy and takes out every packet with one of these numbers, whatever its SSRC;
// the others keep their order.
std::vector<Arrival> Drop(std::vector<Arrival> arrivals, std::initializer_list<uint16_t> dropped)
{
    std::erase_if(arrivals, [&](const Arrival &a) {
        for (const uint16_t d : dropped)
            if (a.sequence == d)
                return true;
        return false;
    });
    return arrivals;
}

TEST(RtpStreamTest, CountsLossReorderingAndDuplicatesAsSent)
{
    // A jump forward within the limit is loss: 1 to 2000 spans 2000 numbers, 2 of them received. A
    // jump that is too far is held back until the next packet tells: 40001 after 40000 makes a
    // restart with both counted, while 3 after 30000 leaves the stray out of all counts. A packet
    // too far behind, like 50 after 200, does not make up for its loss and is not counted as late.
    const SequenceCase cases[] = {
        {"in order", Sequence(0, 10), 10, 10, 0, 0, 0},
        {"wrap 65535 to 0", Sequence(65530, 12), 12, 12, 0, 0, 0},
        {"drops on both sides of the wrap", Drop(Sequence(65533, 6), {65535, 0}), 6, 4, 2, 0, 0},
        {"a stream that starts anywhere loses nothing before its first packet", Drop(Sequence(1000, 4), {1002}), 4, 3, 1, 0, 0},
        {"a swap is one late packet", {{1}, {2}, {4}, {3}, {5}}, 5, 5, 0, 1, 0},
        {"a swap across the wrap", {{65534}, {0}, {65535}, {1}}, 4, 4, 0, 1, 0},
        {"duplicates hide no loss", {{1}, {2}, {2}, {3}, {3}, {3}, {5}}, 5, 4, 1, 0, 3},
        {"a late packet that comes twice", {{1}, {2}, {4}, {3}, {3}}, 4, 4, 0, 1, 1},
        {"late from before the first packet", {{5}, {4}, {6}}, 3, 3, 0, 1, 0},
        {"a gap below the dropout limit is loss", {{1}, {2000}}, 2000, 2, 1998, 0, 0},
        {"a sender restart is a new stream, not 60,000 lost", Join({Sequence(100, 5), Sequence(40000, 5)}), 10, 10, 0, 0, 0, 1},
        {"a restart across the wrap", Join({Sequence(65000, 3), Sequence(20000, 3)}), 6, 6, 0, 0, 0, 1},
        {"one stray far packet is held out", {{1}, {2}, {30000}, {3}, {4}}, 4, 4, 0, 0, 0},
        {"a packet later than the misorder limit stays lost",
         Join({Drop(Sequence(1, 200), {50}), {{50}}}), 200, 199, 1, 0, 0},
        {"a new SSRC is a new stream", Join({Sequence(1, 3, 0xaaaa), Sequence(500, 3, 0xbbbb)}), 6, 6, 0, 0, 0, 0, 1},
        {"loss in both streams of an SSRC change",
         Join({Drop(Sequence(1, 5, 0xaaaa), {3}), Drop(Sequence(9, 5, 0xbbbb), {10, 11})}), 10, 7, 3, 0, 0, 0, 1},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        CRtpStream stream;
        // Packets come 1 ms apart. The timestamps are not set, as the counts alone are checked
        // here.
        int64_t now = 1'000'000'000;
        for (const Arrival &a : c.arrivals) {
            RtpHeader header;
            header.sequence = a.sequence;
            header.ssrc = a.ssrc;
            header.payloadType = 33;
            stream.Add(header, now += 1'000'000, 90000);
        }
        EXPECT_EQ(stream.Expected(), c.expected);
        EXPECT_EQ(stream.Received(), c.received);
        EXPECT_EQ(stream.Lost(), c.lost);
        EXPECT_EQ(stream.Late(), c.late);
        EXPECT_EQ(stream.Duplicates(), c.duplicates);
        EXPECT_EQ(stream.Restarts(), c.restarts);
        EXPECT_EQ(stream.SsrcChanges(), c.ssrcChanges);
    }
}

// The estimate of RFC 3550 section 6.4.1, from the send timestamps and the
// arrival times, in seconds.
double ReferenceJitter(const std::vector<uint32_t> &timestamps, const std::vector<double> &arrivalSeconds, double rate)
{
    double j = 0;
    // Starts at the second packet, because each step needs the difference to the one before.
    for (size_t i = 1; i < timestamps.size(); ++i) {
        const double r = (arrivalSeconds[i] - arrivalSeconds[i - 1]) * rate;
        const double s = double(int64_t(timestamps[i]) - int64_t(timestamps[i - 1]));
        // A smaller timestamp than the one before is taken as a wrap, so 2^32 is added: from
        // 4294967295 to 5 is 6 units, not -4294967290. This holds because the test's timestamps
        // never run backwards.
        const double d = r - (timestamps[i] < timestamps[i - 1] ? s + 4294967296.0 : s);
        // Each deviation moves the estimate by a sixteenth of the difference. A first delay of 5
        // ms at 90000 Hz is 450 units and gives 28.125, or about 0.31 ms.
        j += (std::fabs(d) - j) / 16;
    }
    return j / rate;
}

TEST(RtpStreamTest, JitterFollowsTheInterarrivalFormula)
{
    struct Case {
        const char *name;
        uint32_t firstTimestamp;
        uint32_t rate;
        std::vector<double> delaysMs; // added to packet i's send time
    };
    // A constant delay cancels out, as the formula uses differences between neighbours. In the
    // wrapping case the start is 12288 units below 2^32 and packets are 1800 apart, so the
    // timestamp wraps at packet 7, inside the run.
    const Case cases[] = {
        {"no delay, no jitter", 1000, 90000, std::vector<double>(50, 0.0)},
        {"a few delayed packets", 1000, 90000, {0, 0, 5, 0, 0, 12, 0, 3, 0, 0, 0, 0, 20, 0, 0}},
        {"a constant delay is no jitter", 5000, 90000, std::vector<double>(30, 7.0)},
        {"timestamps wrapping at 2^32", 0xffffd000u, 90000, {0, 2, 0, 4, 0, 1, 0, 9, 0, 0}},
        {"an audio clock", 0, 8000, {0, 1, 0, 2, 0, 3, 0, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double spacing = 0.02; // one packet each 20 ms
        CRtpStream stream;
        std::vector<uint32_t> timestamps;
        std::vector<double> arrivals;
        for (size_t i = 0; i < c.delaysMs.size(); ++i) {
            RtpHeader header;
            header.sequence = uint16_t(i);
            // The unsigned addition wraps at 2^32 by itself, as a sender's timestamp does.
            header.timestamp = c.firstTimestamp + uint32_t(i * spacing * c.rate);
            const double arrival = 1000.0 + i * spacing + c.delaysMs[i] / 1000;
            stream.Add(header, int64_t(std::llround(arrival * 1e9)), c.rate);
            timestamps.push_back(header.timestamp);
            // The reference gets the arrival rounded to whole nanoseconds, just as the stream got
            // it, so that rounding does not use up the small tolerance.
            arrivals.push_back(std::llround(arrival * 1e9) / 1e9);
        }
        EXPECT_NEAR(stream.JitterSeconds(), ReferenceJitter(timestamps, arrivals, c.rate), 1e-9);
        // Where the delays differ, the jitter must also be above zero; two results of 0 would
        // otherwise agree and pass.
        if (std::any_of(c.delaysMs.begin(), c.delaysMs.end(), [&](double d) { return d != c.delaysMs[0]; })) {
            EXPECT_GT(stream.JitterSeconds(), 0.0);
        }
    }
}

// With a clock rate of 0, timestamps cannot be turned into seconds. The result is then negative,
// which no real estimate can be, so it is not mistaken for a stream without jitter. Two packets
// are sent because one alone would give no difference to measure.
TEST(RtpStreamTest, JitterIsUnknownWithoutAClockRate)
{
    CRtpStream stream;
    RtpHeader header;
    header.payloadType = 96;
    stream.Add(header, 1, 0);
    header.sequence = 1;
    stream.Add(header, 5'000'000, 0);
    EXPECT_LT(stream.JitterSeconds(), 0.0);
}

} // namespace
