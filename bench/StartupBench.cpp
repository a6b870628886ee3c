// Time from starting the program to its first membership showing in the
// kernel's table, beside the 500 ms start-up timer that bounds it from below.
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "ChildProcess.h"
#include "Settings.h"
#include "TestNetwork.h"

// Measures how long a fresh start of the program takes to become a group member, and prints the
// median less the 500 ms it waits by design. A copy of the program runs up to seven times in the
// joiner's namespace, each run stopped before the next. Where the test network cannot be set up,
// it prints the reason and still exits with 0.
int main()
{
    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("start-up benchmark skipped: %s\n", network.skipReason.c_str());
        return 0;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The program reads velmora.json beside its own executable, so it runs as a copy next to the
    // settings written below.
    const std::string program = (dir / "velmora").string();
    std::filesystem::copy_file(VELMORA_PROGRAM, program);
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups = {"239.7.7.7"};
    settings.Write((dir / "velmora.json").string());

    SpawnOptions offscreen;
    offscreen.setEnv = {"QT_QPA_PLATFORM=offscreen"};

    // Started from this thread, the program is in the joiner's namespace too.
    ScopedNetns inJoiner(network.joiner);
    std::vector<double> times;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        ChildProcess child({program}, offscreen);
        if (child.pid < 0)
            break;
        // Reading every 0.5 ms keeps the polling error small against the 60 ms target. A run that
        // never joins ends after 5 s and counts as about 5000 ms.
        while (IgmpMemberships()[TestNetwork::JoinerDevice].count("239.7.7.7") == 0
               && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        child.Stop(SIGTERM, std::chrono::seconds(5));
    }
    std::filesystem::remove_all(dir);
    const double median = Median(times);
    std::printf("start to first membership: median %.1f ms of %zu runs; floor 500 ms (start-up timer); "
                "above the floor %.1f ms (target <= 60 ms)\n",
                median, times.size(), median - 500.0);
    return 0;
}
