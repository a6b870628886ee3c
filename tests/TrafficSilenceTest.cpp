// When a group that had traffic falls silent and when it comes back.
#include <gtest/gtest.h>

#include "TrafficSilence.h"

// gtest calls this to show a line when a comparison fails. It finds the function through the
// namespace of SilenceLine, so it must stay outside the unnamed namespace.
void PrintTo(const SilenceLine &line, std::ostream *out)
{
    *out << '<' << static_cast<int>(line.severity) << "> " << line.text;
}

namespace {

constexpr int64_t Second = 1000000000;
using Lines = std::vector<SilenceLine>;

TEST(TrafficSilenceTest, SilenceAfterTrafficIsSaidOnceAndTheReturnToo)
{
    std::map<CObserveClient::TrafficKey, observe::TrafficReport> traffic;
    // KeyOf gives a result that has to be dereferenced; an empty source stands for an any-source
    // entry.
    const CObserveClient::TrafficKey camera = *observe::KeyOf("eth0", "239.1.1.1", ""),
                                     feed = *observe::KeyOf("eth0", "232.1.1.1", "192.0.2.2"),
                                     never = *observe::KeyOf("eth0", "239.1.1.2", "");
    traffic[camera].lastPacketNs = 100 * Second;
    traffic[camera].packets = 42;
    traffic[feed].lastPacketNs = 105 * Second;
    traffic[feed].packets = 7;
    traffic[never] = {};
    CTrafficSilence silence;

    // The earliest deadline wins: 100 + 10 s for `camera` against 105 + 10 s for `feed`, plus the
    // 1 ns that makes it longer than 10 s. `never` had no packet and sets no deadline.
    EXPECT_EQ(silence.NextCheckNs(traffic), 110 * Second + 1);
    EXPECT_TRUE(silence.Update(traffic, 110 * Second).empty()) << "10 s exactly is not yet longer than 10 s";
    EXPECT_EQ(silence.Update(traffic, 110 * Second + 1),
              (Lines{{"No packets for 239.1.1.1 on eth0 for 10 s after 42 packets", LogSeverity::Warning}}));
    EXPECT_TRUE(silence.Update(traffic, 112 * Second).empty()) << "said once";
    EXPECT_EQ(silence.NextCheckNs(traffic), 115 * Second + 1) << "the silent group no longer counts";
    // The text names the 10 s limit, not the 95 s that have really passed.
    EXPECT_EQ(silence.Update(traffic, 200 * Second),
              (Lines{{"No packets for 192.0.2.2@232.1.1.1 on eth0 for 10 s after 7 packets", LogSeverity::Warning}}));
    // Both groups are reported and the third had no traffic, so there is nothing to wait for.
    EXPECT_EQ(silence.NextCheckNs(traffic), 0);

    traffic[camera].lastPacketNs = 201 * Second;
    EXPECT_EQ(silence.Update(traffic, 201 * Second), (Lines{{"Packets for 239.1.1.1 on eth0 again", LogSeverity::Info}}));
    EXPECT_EQ(silence.Update(traffic, 212 * Second),
              (Lines{{"No packets for 239.1.1.1 on eth0 for 10 s after 42 packets", LogSeverity::Warning}}))
        << "and silent again";
}

} // namespace
