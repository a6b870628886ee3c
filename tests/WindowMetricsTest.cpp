// The window program's --metrics-file: the same file as the headless
// program's, written after its joins and network checks, with the
// observing helper's figures and, with --metrics-per-group, each group's.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <unistd.h>

#include "ChildProcess.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestNetwork.h"
#include "TestNetwork6.h"
#include "TestSockets.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

#ifdef VELMORA_SANITIZED
// Multiplies the time limits below, so that 4000 ms become 16 s.
constexpr int Slowdown = 4;
#else
constexpr int Slowdown = 1;
#endif

// The window program in the joiner's namespace, offscreen, with `arguments`.
ChildProcess WindowIn(const TestNetwork &network, const TempDir &dir, const std::vector<std::string> &arguments)
{
    SpawnOptions spawn;
    spawn.setEnv = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir.path.string()};
    spawn.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    std::vector<std::string> command = {"/usr/bin/env", "ip", "netns", "exec", network.joiner, VELMORA_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return ChildProcess(command, spawn);
}

bool HasLine(const std::string &text, const std::string &line)
{
    // The added newlines make only whole lines match, the first one included:
    // "velmora_rejoins_total 1" is not found in "velmora_rejoins_total 10".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(WindowMetricsTest, JoinAndRejoinAfterANetworkChangeAreCounted)
{
    TestNetwork network;
    if (!network.skipReason.empty())
        GTEST_SKIP() << "Skipped: " << network.skipReason;
    TempDir dir;
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups = {"239.9.0.1", "239.9.0.2", "239.9.0.3", "not a group"};
    const std::string settingsFile = dir.File("velmora.json"), metrics = dir.File("velmora.prom");
    ASSERT_EQ(settings.Write(settingsFile), 0);

    ChildProcess window = WindowIn(network, dir, {"--settings", settingsFile, "--metrics-file", metrics});
    ASSERT_GT(window.pid, 0);
    EXPECT_TRUE(WaitFor([&] { return HasLine(ReadFile(metrics), "velmora_groups{state=\"joined\"} 3"); },
                        Slowdown * 4000ms))
        << ReadFile(metrics);
    EXPECT_TRUE(HasLine(ReadFile(metrics), "velmora_groups{state=\"refused\"} 1")) << ReadFile(metrics);
    EXPECT_TRUE(HasLine(ReadFile(metrics), "velmora_rejoins_total 0")) << ReadFile(metrics);
    EXPECT_TRUE(HasLine(ReadFile(metrics), "velmora_up 1")) << ReadFile(metrics);

    // A re-plugged adapter: every membership goes and is joined again.
    ASSERT_TRUE(network.RemakeLink()) << network.skipReason;
    EXPECT_TRUE(WaitFor([&] { return HasLine(ReadFile(metrics), "velmora_rejoins_total 1"); }, Slowdown * 5000ms))
        << ReadFile(metrics);
    EXPECT_TRUE(HasLine(ReadFile(metrics), "velmora_groups{state=\"joined\"} 3")) << ReadFile(metrics);

    // Rewritten with nothing new, twice within the 10 s interval and some.
    const auto written = [&] {
        const std::string text = ReadFile(metrics);
        const std::string name = "\nvelmora_metrics_written_timestamp_seconds ";
        const size_t at = text.find(name);
        return at == std::string::npos ? std::string() : text.substr(at + name.size(), text.find('\n', at + 1) - at - name.size());
    };
    std::set<std::string> seen = {written()};
    ASSERT_FALSE(seen.begin()->empty()) << ReadFile(metrics);
    EXPECT_TRUE(WaitFor([&] { return seen.insert(written()).second, seen.size() >= 3; }, Slowdown * 25000ms))
        << ReadFile(metrics);
    EXPECT_EQ(window.Stop(SIGTERM, Slowdown * 3000ms), 0);
}

// One line of the metrics file with its value, or "" when it has none.
std::string MetricValue(const std::string &text, const std::string &series)
{
    const std::string start = "\n" + series + " ";
    const size_t at = ("\n" + text).find(start);
    if (at == std::string::npos)
        return "";
    const size_t from = at + start.size() - 1;
    return text.substr(from, text.find('\n', from) - from);
}

TEST(WindowMetricsTest, PerGroupSeriesCarryTheTrafficTheHelperSees)
{
    // The network that knows its peer's device index.
    TestNetwork6 network;
    if (!network.skipReason.empty())
        GTEST_SKIP() << "Skipped: " << network.skipReason;
    TempDir dir;
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups = {"239.9.1.1 camera", "239.9.1.2 quiet"};
    const std::string settingsFile = dir.File("velmora.json"), metrics = dir.File("velmora.prom");
    ASSERT_EQ(settings.Write(settingsFile), 0);

    ChildProcess window =
        WindowIn(network, dir, {"--settings", settingsFile, "--metrics-file", metrics, "--metrics-per-group"});
    ASSERT_GT(window.pid, 0);
    const auto value = [&](const std::string &series) { return MetricValue(ReadFile(metrics), series); };
    const auto traffic = [&](const std::string &family, const std::string &group, const std::string &label) {
        return family + R"({group=")" + group + R"(",source="",interface=")" + TestNetwork6::JoinerDevice
               + R"(",label=")" + label + R"("})";
    };
    // The helper's figures come with the first write after it is ready.
    ASSERT_TRUE(WaitFor([&] { return value("velmora_groups_receiving") == "0"; }, Slowdown * 30000ms))
        << ReadFile(metrics);
    EXPECT_EQ(value(R"(velmora_group_member{group="239.9.1.1",source="",label="camera"})"), "1") << ReadFile(metrics);
    EXPECT_EQ(value(traffic("velmora_group_packets_total", "239.9.1.2", "quiet")), "0") << ReadFile(metrics);
    EXPECT_NE(ReadFile(metrics).find("\nvelmora_metrics_series_dropped 0\n"), std::string::npos) << ReadFile(metrics);

    // Datagrams on the wire reach the camera's series at a later rewrite;
    // sent until one is seen, since the helper may not watch the group yet.
    const std::string packets = traffic("velmora_group_packets_total", "239.9.1.1", "camera");
    EXPECT_TRUE(WaitFor([&] {
        SendFrom(network.peer, network.peerIndex, TestNetwork::PeerAddress, "239.9.1.1", 5000, "12345");
        const std::string seen = value(packets);
        return !seen.empty() && seen != "0";
    }, Slowdown * 40000ms))
        << ReadFile(metrics);
    EXPECT_EQ(value(traffic("velmora_group_packets_total", "239.9.1.2", "quiet")), "0") << ReadFile(metrics);
    EXPECT_EQ(window.Stop(SIGTERM, Slowdown * 3000ms), 0);
    // The last file says the run has ended and holds no group's series.
    EXPECT_EQ(value("velmora_up"), "0") << ReadFile(metrics);
    EXPECT_EQ(ReadFile(metrics).find("velmora_group_member{"), std::string::npos) << ReadFile(metrics);
}

} // namespace
