// Peak resident memory of the program without a window against the window
// program, both holding the same 1000 groups in a test network, and against
// a bare joiner: this benchmark's own file started afresh, with the same
// libraries, making the same requests on plain sockets. The peak is VmHWM
// of the running process, read once every group is joined.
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
#include <netinet/in.h>
#include <sys/socket.h>

#include "BenchUtil.h"
#include "ChildProcess.h"
#include "Settings.h"
#include "TestNetwork.h"

namespace {

constexpr int Groups = 1000;
constexpr int Runs = 3;

long StatusKiB(pid_t pid, const char *key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
            return std::stol(line.substr(length + 1));
    return -1;
}

// Ours only: the device also holds the all-hosts group.
size_t JoinedGroups()
{
    const auto table = IgmpMemberships();
    const auto device = table.find(TestNetwork::JoinerDevice);
    if (device == table.end())
        return 0;
    size_t n = 0;
    for (const auto &[group, users] : device->second)
        n += group.starts_with("239.6.");
    return n;
}

// Starts `arguments` in the calling thread's namespace, waits until every
// group is joined and returns the process's VmHWM in KiB, or -1.
long PeakWhileJoined(const std::vector<std::string> &arguments, bool offscreen)
{
    SpawnOptions options;
    if (offscreen)
        options.setEnv = {"QT_QPA_PLATFORM=offscreen"};
    options.unsetEnv = {"QT_QPA_PLATFORM", "DISPLAY"};
    options.out = options.err = "/dev/null";
    ChildProcess child(arguments, options);
    if (child.pid < 0)
        return -1;
    const pid_t pid = child.pid;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (JoinedGroups() < Groups && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A moment more, so that whatever follows the join is counted too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t joined = JoinedGroups();
    const long peak = joined >= Groups ? StatusKiB(pid, "VmHWM") : -1;
    if (joined < Groups)
        std::printf("  %s: %zu of %d groups joined within 10 s; run not counted\n", arguments.front().c_str(), joined,
                    Groups);
    child.Stop(SIGTERM, std::chrono::seconds(5));
    // The next run starts from an empty table.
    while (JoinedGroups() > 0 && std::chrono::steady_clock::now() < end + std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return peak;
}

std::string GroupAddress(int i)
{
    return "239.6." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// The floor: the memberships and nothing else, a fresh socket whenever the
// kernel's per-socket limit is reached. Holds them until a signal ends it.
int BareJoiner()
{
    in_addr interface{};
    ::inet_pton(AF_INET, TestNetwork::JoinerAddress, &interface);
    int fd = -1;
    for (int i = 0; i < Groups; ++i) {
        ip_mreq request{};
        ::inet_pton(AF_INET, GroupAddress(i).c_str(), &request.imr_multiaddr);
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

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--bare-joiner") == 0)
        return BareJoiner();
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;

    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("headless memory benchmark skipped: %s\n", network.skipReason.c_str());
        return 0;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-memory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups.clear();
    for (int i = 0; i < Groups; ++i)
        settings.multicast.groups.push_back(GroupAddress(i));
    const std::string settingsFile = (dir / "velmora.json").string();
    settings.Write(settingsFile);

    ScopedNetns inJoiner(network.joiner);
    std::vector<long> bare, headless, window;
    for (int run = 0; run < Runs; ++run) {
        bare.push_back(PeakWhileJoined({self, "--bare-joiner"}, false));
        headless.push_back(PeakWhileJoined({VELMORA_HEADLESS, "--settings", settingsFile}, false));
#ifdef VELMORA_PROGRAM
        window.push_back(PeakWhileJoined({VELMORA_PROGRAM, "--settings", settingsFile}, true));
#endif
    }
    std::filesystem::remove_all(dir);

    const double bareMiB = MedianMiB(bare);
    const double headlessMiB = MedianMiB(headless);
    std::printf("peak resident memory holding %d groups, median of %d runs:\n", Groups, Runs);
    std::printf("  bare joiner        %6.1f MiB (same libraries, plain sockets)\n", bareMiB);
    std::printf("  headless program   %6.1f MiB (target <= 5 MiB)\n", headlessMiB);
    if (headlessMiB > 0 && bareMiB > 0)
        std::printf("  headless / bare    %6.2f\n", headlessMiB / bareMiB);
    if (!window.empty()) {
        const double windowMiB = MedianMiB(window);
        std::printf("  window program     %6.1f MiB (offscreen)\n", windowMiB);
        if (headlessMiB > 0 && windowMiB > 0)
            std::printf("  headless / window  %6.2f\n", headlessMiB / windowMiB);
    }
    return 0;
}
