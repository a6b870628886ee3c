// Time from starting the program to its first membership showing in the
// kernel's table, beside the 500 ms start-up timer that bounds it from below.
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "Settings.h"
#include "TestNetwork.h"

extern char **environ;

int main()
{
    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("start-up benchmark skipped: %s\n", network.skipReason.c_str());
        return 0;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string program = (dir / "velmora").string();
    std::filesystem::copy_file(VELMORA_PROGRAM, program);
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups = {"239.7.7.7"};
    settings.Write((dir / "velmora.json").string());

    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            env.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string ip = "/usr/bin/env", a1 = "ip", a2 = "netns", a3 = "exec", ns = network.joiner, path = program;
    char *argv[] = {ip.data(), a1.data(), a2.data(), a3.data(), ns.data(), path.data(), nullptr};

    ScopedNetns inJoiner(network.joiner);
    std::vector<double> times;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) != 0)
            break;
        while (IgmpMemberships()[TestNetwork::JoinerDevice].count("239.7.7.7") == 0
               && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    const double median = Median(times);
    std::printf("start to first membership: median %.1f ms of %zu runs; floor 500 ms (start-up timer); "
                "above the floor %.1f ms (target <= 60 ms)\n",
                median, times.size(), median - 500.0);
    return 0;
}
