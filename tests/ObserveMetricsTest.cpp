// The helper's figures in the metrics text format, compared with a
// checked-in file, from reports a stand-in helper prints.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ObserveMetrics.h"
#include "ObserveReading.h"
#include "TempDir.h"

namespace {

constexpr int64_t Second = 1000000000;

TEST(ObserveMetricsTest, MatchesTheExpectedFile)
{
    CObserveClient client([](const std::string &, LogSeverity) {});
    // Two groups with traffic, one of them silent for longer than 10 s at
    // the time below, a source-specific line, and an IPv4 and IPv6 querier.
    const std::string script =
        "printf 'ready\\n"
        "traffic\\tvm0\\t239.1.1.1\\t\\t3\\t300\\t0.6\\t60.0\\t1000000000000\\t5000\\t192.0.2.2\\t0\\n"
        "traffic\\tvm0\\t239.1.1.2\\t\\t9\\t900\\t0.0\\t0.0\\t900500000000\\t5000\\t192.0.2.2\\t0\\n"
        "traffic\\tvm0\\t232.1.1.1\\t192.0.2.7\\t1\\t7\\t0.2\\t1.4\\t999000000000\\t6000\\t192.0.2.7\\t0\\n"
        // An RTP stream with TS inside and a second source; a stream of no known kind.
        "stream\\tvm0\\t239.1.1.1\\t\\trtp+ts\\t2\\t10000\\t37\\t2\\t1\\t0.001250000\\t70000\\t3\\t0\\t0.250000000\\t1\\n"
        "stream\\tvm0\\t232.1.1.1\\t192.0.2.7\\tnone\\t1\\t0\\t0\\t0\\t0\\t\\t0\\t0\\t0\\t\\t0\\n"
        "capture\\tvm0\\t12\\n"
        "querier\\tvm0\\t4\\t192.0.2.254\\tIGMPv3\\t125\\t990123456789\\n"
        "querier\\tvm0\\t6\\tfe80::1\\tMLDv2\\t125\\t991000000000\\n"
        "tick\\t1\\n'; cat >/dev/null";
    ASSERT_TRUE(client.Start({"/bin/sh", "-c", script}));
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Ticks() == 1; }));
    const std::vector<std::string> groups = {"239.1.1.1 camera", "239.1.1.2 the \"lobby\" cam\\1",
                                             "192.0.2.7@232.1.1.1 feed"};
    const std::string text = ObserveMetricsText(client, groups, true);

    TempDir dir;
    const std::string actual = dir.File("actual.prom");
    WriteFile(actual, text);
    const std::string expected = std::string(VELMORA_TEST_DATA) + "/observe-metrics.prom";
    const std::string diff = "diff -u " + expected + " " + actual + " > " + dir.File("diff.txt");
    EXPECT_EQ(std::system(diff.c_str()), 0) << ReadFile(dir.File("diff.txt"));

    // Without the per-group figures only the queriers and the capture remain.
    const std::string brief = ObserveMetricsText(client, groups, false);
    EXPECT_EQ(brief, text.substr(0, text.find("# HELP velmora_group_packets_total")));

    // Receiving: a packet within the last 10 s, the limit itself included.
    struct Case {
        int64_t nowNs;
        uint64_t receiving;
    };
    for (const Case c : {Case{1005 * Second, 2}, Case{1009 * Second, 2}, Case{1010 * Second, 1},
                         Case{1010 * Second + 1, 0}}) {
        SCOPED_TRACE(c.nowNs);
        EXPECT_EQ(ReceivingGroups(client, c.nowNs), c.receiving);
    }
}

TEST(ObserveMetricsTest, LabelValuesAreEscaped)
{
    struct Case {
        const char *value;
        const char *written;
    };
    for (const Case c : {Case{"plain", "plain"}, Case{"a \"b\"", "a \\\"b\\\""}, Case{"c:\\d", "c:\\\\d"},
                         Case{"two\nlines", "two\\nlines"}})
        EXPECT_EQ(MetricLabelValue(c.value), c.written);
}

} // namespace
