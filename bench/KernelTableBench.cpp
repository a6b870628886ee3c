// The kernel's IPv4 membership table read at 20,000, 65,536 and 100,000
// groups in a network namespace of its own: the chosen read (the routing
// dump where the kernel offers it, into the compact tables the programs
// compare with; also as a list of entries) against reading /proc/net/igmp whole once
// and against one `cat` of it, in the same run; and what the IGMP versions
// cost on their own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchUtil.h"
#include "FileDescriptor.h"
#include "KernelGroups.h"
#include "KernelTables.h"
#include "NetlinkApi.h"

namespace {

constexpr const char *Device = "vk-bench";
// Memberships per socket: the kernel searches a socket's own list on every
// join, so a few thousand sockets of moderate size join fastest.
constexpr int PerSocket = 1000;

bool WriteText(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    FileDescriptor owner(fd);
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Holds the sockets with the memberships; joins further groups on demand.
class Joiner {
public:
    explicit Joiner(unsigned index) : index(index) {}
    ~Joiner()
    {
        // Newest first: the kernel searches a device's groups from the newest
        // for each one that leaves, so oldest first costs the square of the count.
        while (!sockets.empty())
            sockets.pop_back();
    }
    Joiner(const Joiner &) = delete;
    Joiner &operator=(const Joiner &) = delete;

    // Joins groups until `count` are held; false when the kernel refuses.
    bool JoinUpTo(size_t count)
    {
        for (; joined < count; ++joined) {
            if (joined % PerSocket == 0) {
                sockets.push_back(std::make_unique<FileDescriptor>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
                if (sockets.back()->get() < 0)
                    return false;
            }
            ip_mreqn request{};
            // 239.0.0.1 onwards.
            request.imr_multiaddr.s_addr = htonl(0xef000001u + static_cast<uint32_t>(joined));
            request.imr_ifindex = static_cast<int>(index);
            if (::setsockopt(sockets.back()->get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
                std::printf("  join of group %zu refused: %s\n", joined + 1, std::strerror(errno));
                return false;
            }
        }
        return true;
    }

private:
    unsigned index;
    size_t joined = 0;
    std::vector<std::unique_ptr<FileDescriptor>> sockets;
};

size_t OnDevice(const std::vector<KernelGroup> &groups)
{
    size_t n = 0;
    for (const KernelGroup &group : groups)
        n += group.device == Device;
    return n;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::printf("kernel table benchmark skipped: needs root to create a network namespace\n");
        return 0;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::printf("kernel table benchmark skipped: unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
        return 0;
    }
    const std::string setup = std::string("ip link set lo up && ip link add ") + Device
        + " type veth peer name vk-other && ip link set vk-other up && ip link set " + Device + " up";
    if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
        std::printf("kernel table benchmark skipped: could not make the test link\n");
        return 0;
    }
    // Both are this namespace's own.
    WriteText("/proc/sys/net/ipv4/igmp_max_memberships", std::to_string(PerSocket));
    WriteText("/proc/sys/net/core/optmem_max", "16777216");
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::vector<KernelGroup> probe;
    const int dumpError = DumpKernelGroups(AF_INET, CNetlinkApi::System(), probe);
    std::printf("routing dump of IPv4 memberships: %s\n",
                dumpError == 0 ? "answered" : (std::string("refused: ") + std::strerror(dumpError)).c_str());

    const unsigned index = ::if_nametoindex(Device);
    const std::string forced = std::string("/proc/sys/net/ipv4/conf/") + Device + "/force_igmp_version";
    Joiner joiner(index);
    for (const size_t count : {size_t(20000), size_t(65536), size_t(100000)}) {
        // An IGMPv3 device walks all its groups for the report after every
        // join; with IGMPv2 a join reports only its own group.
        WriteText(forced.c_str(), "2");
        const auto joinStart = std::chrono::steady_clock::now();
        const bool joined = joiner.JoinUpTo(count);
        const double joinSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - joinStart).count();
        WriteText(forced.c_str(), "0");
        if (!joined)
            return 1;
        std::printf("joined up to %zu groups in %.1f s\n", count, joinSeconds);
        const int repeats = count > 50000 ? 3 : 5;
        size_t chosenCount = 0, listCount = 0, procCount = 0;
        const double list = MedianSeconds(repeats, [&] { listCount = OnDevice(ReadKernelGroups(AF_INET)); });
        // What the programs read: the compact tables, filled as the table arrives.
        const double chosen = MedianSeconds(repeats, [&] {
            KernelTables tables;
            ReadKernelTables(AF_INET, CNetlinkApi::System(), tables);
            tables.Finish();
            chosenCount = tables.Size4();
        });
        const double whole = MedianSeconds(repeats, [&] { procCount = ReadIgmpTable().size(); });
        const double parsed = MedianSeconds(repeats, [&] { procCount = OnDevice(ParseIgmpTable(ReadIgmpTable())); });
        const double cat = MedianSeconds(repeats, [] {
            if (std::system("cat /proc/net/igmp >/dev/null") != 0)
                std::printf("  cat failed\n");
        });
        std::unordered_map<unsigned, std::string> versions;
        const double version = MedianSeconds(repeats, [&] { versions = ReadIgmpVersions({index}); });
        const double allVersions = MedianSeconds(repeats, [&] { versions = ReadIgmpVersions(); });
        std::printf("table read %6zu groups: chosen read %8.2f ms (%zu entries), as a list %8.2f ms (%zu on the device), "
                    "/proc/net/igmp whole %8.2f ms, whole and parsed %8.2f ms (%zu), one cat %8.2f ms; "
                    "ratio chosen/cat %.3f, chosen/whole %.3f\n",
                    count, chosen * 1e3, chosenCount, list * 1e3, listCount, whole * 1e3, parsed * 1e3, procCount,
                    cat * 1e3, chosen / cat, chosen / whole);
        std::printf("  IGMP versions: of the joining device %8.3f ms, of every device %8.2f ms (%zu devices)\n",
                    version * 1e3, allVersions * 1e3, versions.size());
    }
    return 0;
}
