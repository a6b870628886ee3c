// Peak resident memory of the program without a window against the window
// program, both holding the same groups in a test network, and against a
// bare joiner: this benchmark's own file started afresh, with the same
// libraries, making the same requests on plain sockets. Beside each program
// its observing helper, which watches the same groups, against a bare
// packet ring of the same size in a process of this file. The peak is VmHWM
// of the running process, read once every group is joined and the helper
// has taken the list. Four lists: 1000, 20,000 and 100,000 plain lines, and
// one /16 line with a label of 100 characters.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "BenchUtil.h"
#include "ChildProcess.h"
#include "FileLimit.h"
#include "KernelGroups.h"
#include "JoinedGroups.h"
#include "ProcessFigures.h"
#include "Settings.h"
#include "TestNetwork.h"

namespace {

constexpr int Runs = 3;

long StatusKiB(pid_t pid, const char *key) { return StatusValue(pid, key); }

// Ours only (239.6.0.0/15): the device also holds the all-hosts group.
int JoinedGroups() { return JoinedGroupsOf239(6) + JoinedGroupsOf239(7); }

struct Peaks {
    long main = -1;   // KiB
    long helper = -1; // KiB; -1: none
};

// Starts `arguments` in the calling thread's namespace, waits until every
// group is joined (and the helper, when `helper`, has had a moment with the
// list) and returns the process's VmHWM and its helper's in KiB, or -1.
Peaks PeaksWhileJoined(const std::vector<std::string> &arguments, bool offscreen, int count, bool helper)
{
    SpawnOptions options;
    if (offscreen)
        options.setEnv = {"QT_QPA_PLATFORM=offscreen"};
    options.unsetEnv = {"QT_QPA_PLATFORM", "DISPLAY"};
    options.out = options.err = "/dev/null";
    ChildProcess child(arguments, options);
    if (child.pid < 0)
        return {};
    const pid_t pid = child.pid;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (JoinedGroups() < count && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A moment more, so that whatever follows the join is counted too: the
    // helper is handed the list after the join.
    std::this_thread::sleep_for(std::chrono::milliseconds(helper ? 1500 : 500));
    const int joined = JoinedGroups();
    Peaks peaks;
    peaks.main = joined >= count ? StatusKiB(pid, "VmHWM") : -1;
    if (helper && joined >= count)
        if (const pid_t observer = ObservingHelperOf(pid); observer > 0)
            peaks.helper = StatusKiB(observer, "VmHWM");
    if (joined < count)
        std::printf("  %s: %d of %d groups joined within 60 s; run not counted\n", arguments.front().c_str(), joined,
                    count);
    child.Stop(SIGTERM, std::chrono::seconds(5));
    // The next run starts from an empty table.
    while (JoinedGroups() > 0 && std::chrono::steady_clock::now() < end + std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return peaks;
}

long PeakWhileJoined(const std::vector<std::string> &arguments, bool offscreen, int count)
{
    return PeaksWhileJoined(arguments, offscreen, count, false).main;
}

// The peak of the bare ring's process, in KiB.
// The helper's floor: a process of its own with a ring as large as the
// helper's and nothing else (bench/BareRingProcess.cpp).
long BareRingPeak()
{
    SpawnOptions options;
    options.out = options.err = "/dev/null";
    ChildProcess child({BARE_RING, TestNetwork::JoinerDevice}, options);
    if (child.pid < 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long peak = StatusKiB(child.pid, "VmHWM");
    child.Stop(SIGTERM, std::chrono::seconds(5));
    return peak;
}

std::string GroupText(int i)
{
    return "239." + std::to_string(6 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// The floor: the memberships and nothing else, a fresh socket whenever the
// kernel's per-socket limit is reached. Holds them until a signal ends it.
int BareJoiner(int count)
{
    in_addr interface{};
    ::inet_pton(AF_INET, TestNetwork::JoinerAddress, &interface);
    int fd = -1;
    for (int i = 0; i < count; ++i) {
        ip_mreq request{};
        ::inet_pton(AF_INET, GroupText(i).c_str(), &request.imr_multiaddr);
        request.imr_interface = interface;
        if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
                return 1;
        }
    }
    ::pause();
    return 0;
}

double MedianMiB(const std::vector<long> &kib)
{
    std::vector<double> values;
    for (const long v : kib)
        if (v > 0)
            values.push_back(v / 1024.0);
    return values.size() == kib.size() ? Median(values) : -1;
}

// "4.7-5.1" MiB over the runs, so that a figure near its target shows how
// far the noise reaches.
std::string RangeMiB(const std::vector<long> &kib)
{
    if (kib.empty() || *std::min_element(kib.begin(), kib.end()) <= 0)
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f-%.1f", *std::min_element(kib.begin(), kib.end()) / 1024.0,
                  *std::max_element(kib.begin(), kib.end()) / 1024.0);
    return text;
}

struct ListCase {
    const char *name;
    std::vector<std::string> lines;
    int groups;
    double headlessTarget; // MiB
    double windowTarget;   // MiB; 0: none set
    double helperTarget;   // MiB; 0: none set
    double bothTarget;     // MiB, headless and its helper; 0: none set
    bool window = true;    // the window program is measured too
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 2 && std::strcmp(argv[1], "--bare-joiner") == 0)
        return BareJoiner(std::atoi(argv[2]));
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;

    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("headless memory benchmark skipped: %s\n", network.skipReason.c_str());
        return 0;
    }
    // Sockets for tens of thousands of groups at 20 a socket, for the bare loop.
    RaiseOpenFileLimit();
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-memory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<ListCase> cases;
    for (const int count : {1000, 20000, 100000}) {
        ListCase &c = cases.emplace_back();
        c.name = count == 1000 ? "1000 plain lines" : count == 20000 ? "20,000 plain lines" : "100,000 plain lines";
        for (int i = 0; i < count; ++i)
            c.lines.push_back(GroupText(i));
        c.groups = count;
        c.headlessTarget = count == 1000 ? 5 : count == 20000 ? 10 : 0;
        c.helperTarget = count == 100000 ? 20 : 0;
        // The window's own cost at 100,000 rows is another benchmark's.
        c.window = count != 100000;
    }
    cases.push_back(
        {"one /16 line, 100-character label", {"239.6.0.0/16 " + std::string(100, 'L')}, 65536, 8, 45, 6, 14});

    ScopedNetns inJoiner(network.joiner);
    for (const ListCase &c : cases) {
        Settings settings;
        settings.multicast.bindAddress = TestNetwork::JoinerAddress;
        settings.multicast.groups = c.lines;
        const std::string settingsFile = (dir / "velmora.json").string();
        settings.Write(settingsFile);
        std::vector<long> bare, headless, helper, both, ring, window, windowHelper;
        for (int run = 0; run < Runs; ++run) {
            bare.push_back(PeakWhileJoined({self, "--bare-joiner", std::to_string(c.groups)}, false, c.groups));
            ring.push_back(BareRingPeak());
            const Peaks headlessPeaks = PeaksWhileJoined({VELMORA_HEADLESS, "--settings", settingsFile}, false, c.groups, true);
            headless.push_back(headlessPeaks.main);
            helper.push_back(headlessPeaks.helper);
            both.push_back(headlessPeaks.main > 0 && headlessPeaks.helper > 0 ? headlessPeaks.main + headlessPeaks.helper : -1);
#ifdef VELMORA_PROGRAM
            if (c.window) {
                const Peaks windowPeaks = PeaksWhileJoined({VELMORA_PROGRAM, "--settings", settingsFile}, true, c.groups, true);
                window.push_back(windowPeaks.main);
                windowHelper.push_back(windowPeaks.helper);
            }
#endif
        }
        const double bareMiB = MedianMiB(bare);
        const double headlessMiB = MedianMiB(headless);
        const double ringMiB = MedianMiB(ring);
        std::printf("peak resident memory, %s (%d groups), median of %d runs:\n", c.name, c.groups, Runs);
        std::printf("  bare joiner        %6.1f MiB (same libraries, plain sockets; runs %s)\n", bareMiB,
                    RangeMiB(bare).c_str());
        std::printf("  headless program   %6.1f MiB (", headlessMiB);
        if (c.headlessTarget > 0)
            std::printf("target <= %.0f MiB; ", c.headlessTarget);
        std::printf("runs %s), headless / bare %.2f\n", RangeMiB(headless).c_str(), headlessMiB / bareMiB);
        std::printf("  bare packet ring   %6.1f MiB (a process with a ring as large as the helper's, nothing else; runs %s)\n", ringMiB,
                    RangeMiB(ring).c_str());
        std::printf("  its helper         %6.1f MiB (", MedianMiB(helper));
        if (c.helperTarget > 0)
            std::printf("target <= %.0f MiB; ", c.helperTarget);
        std::printf("runs %s), helper / bare ring %.2f\n", RangeMiB(helper).c_str(), MedianMiB(helper) / ringMiB);
        std::printf("  headless + helper  %6.1f MiB (", MedianMiB(both));
        if (c.bothTarget > 0)
            std::printf("target <= %.0f MiB; ", c.bothTarget);
        std::printf("runs %s), against bare joiner + bare ring %.2f\n", RangeMiB(both).c_str(),
                    MedianMiB(both) / (bareMiB + ringMiB));
        if (!window.empty()) {
            const double windowMiB = MedianMiB(window);
            std::printf("  window program     %6.1f MiB (offscreen, runs %s", windowMiB, RangeMiB(window).c_str());
            if (c.windowTarget > 0)
                std::printf(", target <= %.0f MiB", c.windowTarget);
            std::printf("), window / bare %.2f; its helper %.1f MiB\n", windowMiB / bareMiB, MedianMiB(windowHelper));
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
