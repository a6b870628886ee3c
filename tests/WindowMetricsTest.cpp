// The window program's --metrics-file: the same file as the headless
// program's, written after its joins and network checks.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <unistd.h>

#include "ChildProcess.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestNetwork.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

#ifdef VELMORA_SANITIZED
constexpr int Slowdown = 4;
#else
constexpr int Slowdown = 1;
#endif

bool HasLine(const std::string &text, const std::string &line)
{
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

    SpawnOptions spawn;
    spawn.setEnv = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir.path.string()};
    spawn.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    ChildProcess window({"/usr/bin/env", "ip", "netns", "exec", network.joiner, VELMORA_PROGRAM, "--settings",
                         settingsFile, "--metrics-file", metrics},
                        spawn);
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

} // namespace
