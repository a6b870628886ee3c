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
    // the time below, a source-specific line, an IPv4 and IPv6 querier, one
    // gone missing since, an interface that never saw one, and the ring's
    // drops on two interfaces.
    const std::string script =
        "printf 'ready\\n"
        "traffic\\tvm0\\t239.1.1.1\\t\\t3\\t300\\t0.6\\t60.0\\t1000000000000\\t5000\\t192.0.2.2\\t0\\n"
        "traffic\\tvm0\\t239.1.1.2\\t\\t9\\t900\\t0.0\\t0.0\\t900500000000\\t5000\\t192.0.2.2\\t0\\n"
        "traffic\\tvm0\\t232.1.1.1\\t192.0.2.7\\t1\\t7\\t0.2\\t1.4\\t999000000000\\t6000\\t192.0.2.7\\t0\\n"
        // The capture's own drops on one interface.
        "capture\\tvm0\\t12\\n"
        "querier\\tvm0\\t4\\t192.0.2.254\\tIGMPv3\\t125\\t990123456789\\n"
        "querier\\tvm0\\t6\\tfe80::1\\tMLDv2\\t125\\t991000000000\\n"
        "querier-missing\\tvm1\\t4\\t4\\tno querier on vm1\\n"
        "querier\\tvm2\\t4\\t192.0.2.250\\tIGMPv2\\t125\\t980000000000\\n"
        "querier-missing\\tvm2\\t4\\t4\\tno querier on vm2\\n"
        "dropped\\tvm0\\t0\\n"
        "dropped\\tvm1\\t17\\n"
        "tick\\t1\\n'; cat >/dev/null";
    ASSERT_TRUE(client.Start({"/bin/sh", "-c", script}));
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Ticks() == 1; }));
    const std::string text = ObserveMetricsText(client);

    TempDir dir;
    const std::string actual = dir.File("actual.prom");
    WriteFile(actual, text);
    const std::string expected = std::string(VELMORA_TEST_DATA) + "/observe-metrics.prom";
    const std::string diff = "diff -u " + expected + " " + actual + " > " + dir.File("diff.txt");
    EXPECT_EQ(std::system(diff.c_str()), 0) << ReadFile(dir.File("diff.txt"));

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
    // Bytes that are not valid UTF-8, and control characters (a line break
    // too), are written as the text \xHH, direction overrides as \uXXXX (the
    // backslash escaped for the format), other valid UTF-8 as it is.
    for (const Case c : {Case{"plain", "plain"}, Case{"a \"b\"", "a \\\"b\\\""}, Case{"c:\\d", "c:\\\\d"},
                         Case{"two\nlines", "two\\\\x0alines"}, Case{"\xe2\x80\xae" "1.1.1.932", "\\\\u202e1.1.1.932"},
                         Case{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
                         Case{"a\xff" "b", "a\\\\xffb"}, Case{"\xc3", "\\\\xc3"},     // stray byte, cut sequence
                         Case{"\xc0\xaf", "\\\\xc0\\\\xaf"},                         // overlong "/"
                         Case{"\xed\xa0\x80", "\\\\xed\\\\xa0\\\\x80"},             // surrogate
                         Case{"\xf4\x90\x80\x80", "\\\\xf4\\\\x90\\\\x80\\\\x80"}, // beyond U+10FFFF
                         Case{"\xe2\x82", "\\\\xe2\\\\x82"}, Case{"tab\there\x1b[2J", "tab\\\\x09here\\\\x1b[2J"}})
        EXPECT_EQ(MetricLabelValue(c.value), c.written) << c.value;
}

} // namespace
