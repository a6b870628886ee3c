// How long a stop takes: SIGTERM until the kernel's table holds none of the
// groups any more, holding 20,000 and 60,000 groups in a test network, for
// the program without a window and the window program, against a bare
// holder that closes its sockets newest first, in the same run and
// interleaved; and when each process had ended.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "BenchUtil.h"
#include "ChildProcess.h"
#include "FileLimit.h"
#include "KernelGroups.h"
#include "Settings.h"
#include "TestNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Runs = 3;

std::string Group(int i)
{
    return "239.30." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Our groups on the test device, counted through the routing dump (the
// /proc table costs time with the square of its length).
size_t Held()
{
    size_t n = 0;
    for (const KernelGroup &group : ReadKernelGroups(AF_INET))
        n += group.device == TestNetwork::JoinerDevice && (ntohl(group.group.v4.s_addr) >> 16) == ((239u << 8) | 30u);
    return n;
}

// The floor: plain sockets, a fresh one whenever the kernel's per-socket
// limit is reached; on SIGTERM it closes them newest first and ends.
int BareHolder(int count)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    in_addr interface{};
    ::inet_pton(AF_INET, TestNetwork::JoinerAddress, &interface);
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        ip_mreq request{};
        ::inet_pton(AF_INET, Group(i).c_str(), &request.imr_multiaddr);
        request.imr_interface = interface;
        if (sockets.empty() || ::setsockopt(sockets.back(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            sockets.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (sockets.back() < 0
                || ::setsockopt(sockets.back(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
                return 1;
        }
    }
    int signal = 0;
    sigwait(&stop, &signal);
    for (auto fd = sockets.rbegin(); fd != sockets.rend(); ++fd)
        ::close(*fd);
    return 0;
}

// The two ends of a stop: when the kernel's table last showed one of our
// groups, and when the process was gone.
struct StopTimes {
    double groupsGone = -1;
    double processGone = -1;
};

// Starts `arguments`, waits until `count` groups are held, sends SIGTERM and
// reads the kernel's table until none of the groups is left in it, then
// waits for the process to end. Negative figures: the run did not count.
StopTimes StopSeconds(const std::vector<std::string> &arguments, bool offscreen, int count)
{
    StopTimes times;
    SpawnOptions options;
    if (offscreen)
        options.setEnv = {"QT_QPA_PLATFORM=offscreen"};
    options.unsetEnv = {"DISPLAY"};
    options.out = options.err = "/dev/null";
    ChildProcess child(arguments, options);
    if (child.pid < 0)
        return times;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Held() < static_cast<size_t>(count) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Held() < static_cast<size_t>(count)) {
        std::printf("  %s: only %zu of %d groups held; run not counted\n", arguments.front().c_str(), Held(), count);
        return times;
    }
    // Whatever follows the join (the table read for the status) is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    ::kill(child.pid, SIGTERM);
    // The table is what counts: a program may leave its groups well before
    // it has ended, and a process that is gone has left them all.
    for (;;) {
        if (child.Wait(std::chrono::milliseconds(0)) != -1) {
            times.processGone = since();
            break;
        }
        if (Held() == 0) {
            times.groupsGone = since();
            break;
        }
    }
    if (times.processGone < 0) {
        child.Wait(std::chrono::minutes(2));
        times.processGone = since();
    }
    if (Held() != 0) {
        std::printf("  %s: groups still held after the exit\n", arguments.front().c_str());
        times.groupsGone = -1;
    } else if (times.groupsGone < 0) {
        times.groupsGone = times.processGone;
    }
    return times;
}

double MedianOf(const std::vector<double> &values)
{
    for (const double v : values)
        if (v < 0)
            return -1;
    return Median(values);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && std::strcmp(argv[1], "--bare-holder") == 0)
        return BareHolder(std::atoi(argv[2]));
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("exit benchmark skipped: %s\n", network.skipReason.c_str());
        return 0;
    }
    // Sockets for tens of thousands of groups at 20 a socket, for the bare loop.
    RaiseOpenFileLimit();
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ScopedNetns inJoiner(network.joiner);
    for (const int count : {20000, 60000}) {
        Settings settings;
        settings.multicast.bindAddress = TestNetwork::JoinerAddress;
        settings.multicast.groups.clear();
        for (int i = 0; i < count; ++i)
            settings.multicast.groups.push_back(Group(i));
        const std::string settingsFile = (dir / ("velmora-" + std::to_string(count) + ".json")).string();
        settings.Write(settingsFile);
        // Until the groups are gone (the target), and until the process is.
        std::vector<double> bare, headless, window, headlessEnd, windowEnd;
        for (int run = 0; run < Runs; ++run) {
            bare.push_back(StopSeconds({self, "--bare-holder", std::to_string(count)}, false, count).groupsGone);
            const StopTimes h = StopSeconds({VELMORA_HEADLESS, "--settings", settingsFile}, false, count);
            headless.push_back(h.groupsGone);
            headlessEnd.push_back(h.processGone);
#ifdef VELMORA_PROGRAM
            const StopTimes w = StopSeconds({VELMORA_PROGRAM, "--settings", settingsFile}, true, count);
            window.push_back(w.groupsGone);
            windowEnd.push_back(w.processGone);
#endif
        }
        const double b = MedianOf(bare), h = MedianOf(headless);
        std::printf("SIGTERM until the groups are gone, %5d groups, median of %d: bare newest-first loop %7.1f ms, "
                    "headless %7.1f ms (ratio %.2f, target <= 2; ended after %.1f ms)",
                    count, Runs, b * 1e3, h * 1e3, h / b, MedianOf(headlessEnd) * 1e3);
        if (!window.empty()) {
            const double w = MedianOf(window);
            std::printf(", window %7.1f ms (ratio %.2f, target <= 2; ended after %.1f ms)", w * 1e3, w / b,
                        MedianOf(windowEnd) * 1e3);
        }
        std::printf("\n");
    }
    std::filesystem::remove_all(dir);
    return 0;
}
