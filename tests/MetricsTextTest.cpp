// The metrics file's text: the families an alert reads, each listed group's
// series with their limit, and promtool's verdict on what is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "JoinGroups.h"
#include "MetricsFile.h"
#include "MetricsWriter.h"
#include "Promtool.h"
#include "TempDir.h"

namespace {

constexpr int64_t Second = 1000000000;

// A plan as a join leaves it: every group joined and held but those named.
JoinPlan Joined(const std::vector<std::string> &lines, const std::vector<std::string> &missing = {})
{
    JoinPlan plan = PlanJoin(lines);
    for (GroupState &state : plan.states) {
        if (plan.LineOf(state).kind == GroupLineKind::Refused)
            continue;
        state.outcome = GroupState::Outcome::Joined;
        const std::string group = plan.GroupOf(state).ToString();
        state.held = std::find(missing.begin(), missing.end(), group) == missing.end();
    }
    return plan;
}

// A listed group and source (empty: any) as the observed traffic is keyed.
std::pair<GroupAddress, GroupAddress> Listed(const char *group, const char *source)
{
    return {*GroupAddress::FromString(group), *source ? *GroupAddress::FromString(source) : GroupAddress{}};
}

size_t Count(const std::string &text, const std::string &start)
{
    size_t count = 0;
    const std::string lines = "\n" + text;
    for (size_t at = 0; (at = lines.find("\n" + start, at)) != std::string::npos; ++at)
        ++count;
    return count;
}

TEST(MetricsTextTest, PerGroupSeriesMatchTheExpectedFile)
{
    // A range, a source-specific line, a group listed twice (its first line
    // names it), a refused line, one group missing, and traffic for two of
    // them: the others are written with 0, on the interface they were
    // joined on (none known here).
    const JoinPlan plan = Joined({"239.1.1.0/31 camera", "192.0.2.7@232.1.1.1 feed", "not a group",
                                  "239.1.1.2 the \"lobby\" cam\\1", "239.1.1.0 again"},
                                 {"239.1.1.1"});
    ObservedMetrics observed;
    observed.traffic[Listed("239.1.1.0", "")] = {{"vm0", 3, 300, 1000 * Second}, {"vm1", 1, 100, 999 * Second + 5}};
    observed.traffic[Listed("232.1.1.1", "192.0.2.7")] = {{"vm0", 1, 7, 999 * Second}};
    // The streams: RTP with MPEG-TS inside on vm0, bare MPEG-TS from the
    // source, and none reported yet on vm1.
    GroupTraffic &rtpTs = observed.traffic[Listed("239.1.1.0", "")][0];
    rtpTs.streams = rtpTs.rtp = rtpTs.ts = true;
    rtpTs.lost = 37;
    rtpTs.reordered = 2;
    rtpTs.duplicates = 1;
    rtpTs.continuityErrors = 3;
    rtpTs.sources = 2;
    rtpTs.secondSources = 1;
    rtpTs.jitterSeconds = 0.00125;
    rtpTs.firstPacketSeconds = 0.25;
    GroupTraffic &ts = observed.traffic[Listed("232.1.1.1", "192.0.2.7")][0];
    ts.streams = ts.ts = true;
    ts.continuityErrors = 4;
    ts.sources = 1;
    CMetricsWriter out;
    EXPECT_EQ(PerGroupMetrics(out, plan, &observed, MetricsOptions{true, 1000, {}}), 0u);

    TempDir dir;
    const std::string actual = dir.File("actual.prom");
    WriteFile(actual, out.Text());
    const std::string expected = std::string(VELMORA_TEST_DATA) + "/metrics-per-group.prom";
    const std::string diff = "diff -u " + expected + " " + actual + " > " + dir.File("diff.txt");
    EXPECT_EQ(std::system(diff.c_str()), 0) << ReadFile(dir.File("diff.txt"));
    ExpectPromtoolAccepts(actual);

    // Nothing watches the wire: only the membership of each group.
    CMetricsWriter brief;
    PerGroupMetrics(brief, plan, nullptr, MetricsOptions{true, 1000, {}});
    EXPECT_EQ(brief.Text(), out.Text().substr(0, out.Text().find("# HELP velmora_group_packets_total")));
}

TEST(MetricsTextTest, TheLimitCutsBetweenGroupsAndSaysWhatItLeftOut)
{
    // 256 groups: one series each without the helper, four with it (one
    // interface each, traffic or not).
    const JoinPlan plan = Joined({"239.2.0.0/24"});
    ObservedMetrics observed;
    observed.traffic[Listed("239.2.0.0", "")] = {{"vm0", 1, 1, Second}, {"vm1", 1, 1, Second}}; // costs seven
    struct Case {
        bool watched;
        size_t limit;
        size_t groups;  // written
        size_t dropped; // series left out
    };
    for (const Case c : {Case{false, 10000, 256, 0}, Case{false, 256, 256, 0}, Case{false, 255, 255, 1},
                         Case{false, 0, 0, 256}, Case{true, 10000, 256, 7 * 0}, Case{true, 6, 0, 7 + 255 * 4},
                         Case{true, 7, 1, 255 * 4}, Case{true, 10, 1, 255 * 4}, Case{true, 11, 2, 254 * 4}}) {
        SCOPED_TRACE(std::to_string(c.watched) + " limit " + std::to_string(c.limit));
        CMetricsWriter out;
        EXPECT_EQ(PerGroupMetrics(out, plan, c.watched ? &observed : nullptr, MetricsOptions{true, c.limit, {}}),
                  c.dropped);
        EXPECT_EQ(Count(out.Text(), "velmora_group_member{"), c.groups) << out.Text();
        const size_t interfaces = c.groups == 0 ? 0 : c.groups + 1;
        EXPECT_EQ(Count(out.Text(), "velmora_group_packets_total{"), c.watched ? interfaces : 0);
        EXPECT_EQ(out.Text().find("# velmora: per-group series stop at the limit of " + std::to_string(c.limit)) !=
                      std::string::npos,
                  c.dropped != 0);
    }
}

TEST(MetricsTextTest, TheFileSaysWhatAnAlertNeedsAndPromtoolAcceptsIt)
{
    // Labels that are not valid UTF-8 (a file saved in Latin-1, a cut
    // sequence) and a direction override must not cost the whole file.
    const JoinPlan plan = Joined({"239.3.0.1 caf\xe9", "239.3.0.2 \xe2\x82", "239.3.0.3 \xe2\x80\xae" "cam", "nothing"},
                                 {"239.3.0.2"});
    MembershipCounts counts{2, 1, 1};
    RunFigures figures;
    figures.rejoins = 2;
    figures.reloadFailures = 3;
    figures.lastReloadRefused = true;
    figures.lastCheck = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    figures.written = figures.lastCheck + std::chrono::milliseconds(10500);
    ObservedMetrics observed;
    observed.receiving = 1;
    observed.families = "# HELP velmora_querier_missing q\n# TYPE velmora_querier_missing gauge\n"
                        "velmora_querier_missing{interface=\"vm0\",family=\"ipv4\"} 1\n";
    const std::string text = MetricsText(counts, figures, &plan, &observed, MetricsOptions{true, 10000, {}});
    for (const char *line :
         {"velmora_up 1", "velmora_groups{state=\"joined\"} 2", "velmora_groups{state=\"missing\"} 1",
          "velmora_groups{state=\"refused\"} 1", "velmora_groups_receiving 1", "velmora_rejoins_total 2",
          "velmora_reload_failures_total 3", "velmora_last_reload_success 0",
          "velmora_last_check_timestamp_seconds 1700000000.000",
          "velmora_metrics_written_timestamp_seconds 1700000010.500", "velmora_metrics_series_dropped 0",
          "velmora_querier_missing{interface=\"vm0\",family=\"ipv4\"} 1",
          "velmora_group_member{group=\"239.3.0.1\",source=\"\",label=\"caf\\\\xe9\"} 1",
          "velmora_group_member{group=\"239.3.0.2\",source=\"\",label=\"\\\\xe2\\\\x82\"} 0",
          "velmora_group_member{group=\"239.3.0.3\",source=\"\",label=\"\\\\u202ecam\"} 1"})
        EXPECT_NE(("\n" + text).find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nvelmora_build_info\\{version=\"[0-9][^\"]*\"\\} 1\n"))) << text;
    // Counters end in _total, times in _timestamp_seconds; every family says what it is.
    for (const std::string family : {"velmora_rejoins_total", "velmora_reload_failures_total",
                                      "velmora_group_packets_total", "velmora_group_bytes_total"})
        EXPECT_NE(text.find("# TYPE " + family + " counter\n"), std::string::npos) << family;
    EXPECT_EQ(Count(text, "# HELP "), Count(text, "# TYPE "));

    TempDir dir;
    WriteFile(dir.File("velmora.prom"), text);
    ExpectPromtoolAccepts(dir.File("velmora.prom"));

    // The file a run leaves when it stops: down, and no per-group series.
    figures.up = false;
    const std::string last = MetricsText({}, figures, &plan, nullptr, MetricsOptions{true, 10000, {}});
    EXPECT_NE(last.find("\nvelmora_up 0\n"), std::string::npos) << last;
    EXPECT_EQ(last.find("velmora_group_member"), std::string::npos) << last;
}

} // namespace

// The node exporter merges the files of every instance: an instance's file
// names it on every sample, so two lists' series never collide.
TEST(MetricsTextTest, AnInstanceNamesItselfOnEverySample)
{
    const JoinPlan plan = Joined({"239.4.0.1 cam"});
    RunFigures figures;
    ObservedMetrics observed;
    observed.families = "# HELP velmora_querier_missing q\n# TYPE velmora_querier_missing gauge\n"
                        "velmora_querier_missing{interface=\"vm0\",family=\"ipv4\"} 0\n";
    MetricsOptions options{true, 10000, {}};
    const std::string plain = MetricsText(MembershipCounts{1, 0, 0}, figures, &plan, &observed, options);
    options.instance = "studio\"x";
    const std::string named = MetricsText(MembershipCounts{1, 0, 0}, figures, &plan, &observed, options);

    EXPECT_EQ(plain.find("unit="), std::string::npos) << "the plain service's file stays as it was";
    size_t samples = 0;
    std::istringstream lines(named);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        ++samples;
        EXPECT_TRUE(std::regex_search(line, std::regex("^[a-z_]+\\{unit=\"velmora@studio\\\\\"x\"[,}]"))) << line;
    }
    EXPECT_GT(samples, 10u);
    for (const char *line : {"velmora_up{unit=\"velmora@studio\\\"x\"} 1",
                             "velmora_groups{unit=\"velmora@studio\\\"x\",state=\"joined\"} 1",
                             "velmora_querier_missing{unit=\"velmora@studio\\\"x\",interface=\"vm0\",family=\"ipv4\"} 0"})
        EXPECT_NE(named.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << named;
    TempDir dir;
    WriteFile(dir.File("velmora-studio.prom"), named);
    ExpectPromtoolAccepts(dir.File("velmora-studio.prom"));
}
