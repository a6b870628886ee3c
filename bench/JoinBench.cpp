// The join against the kernel in a test network: time to all memberships
// against the same requests on plain sockets, datagrams lost while joining
// again, and the time to rejoin after the interface is re-made. With the
// window program built, also the window's own join at 20,000 groups, from
// the press of "Join groups" to the status line that counts them all.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "BenchUtil.h"
#include "FileLimit.h"
#include "KernelGroups.h"
#include "KernelTables.h"
#include "MembershipSession.h"
#include "Settings.h"
#include "TestNetwork.h"
#include "UdpClient.h"

#ifdef VELMORA_WITH_GUI
#include <filesystem>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>

#include "AppWindows.h"
#include "Application.h"
#include "FormMain.h"
#include "QuietWindowEnvironment.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
// The receiver's bind and the sender's destination in LossDuringRejoins both use this port; if
// they differed, the run would count all datagrams as lost.
constexpr uint16_t Port = 45455;

// Spreads the groups over 239.20.x.y with y from 1 to 250: i = 19999 gives 239.20.79.250. Up to
// 64,000 groups the third octet stays within 255; a larger count would produce strings that are no
// addresses.
std::vector<std::string> Groups(size_t count)
{
    std::vector<std::string> groups;
    for (size_t i = 0; i < count; ++i)
        groups.push_back("239.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    return groups;
}

// The bare baseline: the same requests on plain sockets (ip_mreqn with the
// interface's index and the bound address, as the program makes them), a
// fresh socket whenever the kernel says the current one is full, so the
// same number of groups per socket, then the same read of the kernel's
// tables that verifies the program's join.
class Bare {
public:
    explicit Bare(const std::vector<std::string> &groups)
    {
        const in_addr_t interface = ::inet_addr(TestNetwork::JoinerAddress);
        const int index = static_cast<int>(::if_nametoindex(TestNetwork::JoinerDevice));
        int fd = Open();
        for (const std::string &group : groups) {
            ip_mreqn request{};
            request.imr_multiaddr.s_addr = ::inet_addr(group.c_str());
            request.imr_address.s_addr = interface;
            request.imr_ifindex = index;
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0)
                continue;
            if (errno != ENOBUFS)
                break;
            fd = Open();
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
        }
        CMembershipSession::Environment system = CMembershipSession::Environment::System();
        KernelTables tables;
        tables.Reserve(groups.size() + 64, 64);
        ReadKernelTables(AF_INET, *system.netlink, tables);
        ReadKernelTables(AF_INET6, *system.netlink, tables);
        tables.Finish();
        held = tables.Devices().size();
    }
    ~Bare()
    {
        for (const int fd : sockets)
            ::close(fd);
    }

private:
    int Open()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // The port stays zero, so the kernel picks a free one per socket and many sockets can
        // share the one address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, TestNetwork::JoinerAddress, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockets.push_back(fd);
        return fd;
    }

    std::vector<int> sockets;
    size_t held = 0; // devices in the tables read, so that the read is not left out
};

// Deleting the interface drops every membership at once, so the sockets
// close quickly afterwards.
void DropLink()
{
    // The shell inherits the network namespace of the calling thread, so this must run after main
    // has entered the joiner's namespace.
    if (std::system((std::string("ip link del ") + TestNetwork::JoinerDevice + " 2>/dev/null").c_str()) != 0)
        std::printf("  could not delete the test interface\n");
}

// Asks the kernel rather than the contender. Callers test for fewer than the expected count, not
// for equality, so further memberships on the device do no harm.
size_t JoinedCount()
{
    return IgmpMemberships()[TestNetwork::JoinerDevice].size();
}

Settings SettingsFor(size_t count)
{
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups = Groups(count);
    return settings;
}

// Each run starts on a freshly made interface: the kernel remembers groups
// left a moment ago, and joining past them costs more.
void JoinTimes(TestNetwork &network, const Settings &settings, const std::vector<std::string> &bareGroups, int repeats,
               const char *what);

void JoinTimes(TestNetwork &network, size_t count, int repeats)
{
    // Both contenders get the same list, so the ratio compares like with like.
    const Settings settings = SettingsFor(count);
    JoinTimes(network, settings, settings.multicast.groups, repeats, "groups");
}

// The groups of a /16 written as one range line, against the same 65,536
// requests on bare sockets.
void RangeJoinTimes(TestNetwork &network, int repeats)
{
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups = {"239.40.0.0/16"};
    std::vector<std::string> bare;
    for (size_t i = 0; i < 65536; ++i)
        bare.push_back("239.40." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    JoinTimes(network, settings, bare, repeats, "groups of one range line");
}

void JoinTimes(TestNetwork &network, const Settings &settings, const std::vector<std::string> &bareGroups, int repeats,
               const char *what)
{
    const size_t count = bareGroups.size();
    std::vector<double> whole, bare;
    // A link just made is busy coming up for a moment: both contenders get
    // it settled, as the window's join does.
    const auto fresh = [&] {
        network.RemakeLink();
        std::this_thread::sleep_for(std::chrono::seconds(2));
    };
    const auto drop = [] { DropLink(); };
    // Alternating, so that neither contender gets the warmer kernel.
    for (int i = 0; i < repeats; ++i) {
        {
            fresh();
            const auto start = Clock::now();
            Bare baseline(bareGroups);
            bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (JoinedCount() < count)
                std::printf("  baseline joined only %zu\n", JoinedCount());
            drop();
        }
        {
            fresh();
            // The whole join, with the kernel's table read that verifies it.
            CMembershipSession session(CMembershipSession::Environment::System());
            const auto start = Clock::now();
            const JoinReport report = session.Join(settings, JoinOrigin::User);
            whole.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (report.joined != count || JoinedCount() < count)
                std::printf("  join held only %zu\n", JoinedCount());
            drop();
        }
    }
    network.RemakeLink();
    const double w = Median(whole), b = Median(bare);
    std::printf("join %6zu %s: the session's join with the table read that verifies it %8.2f ms, bare sockets "
                "%8.2f ms, ratio %.2f; median of %d\n",
                count, what, w * 1e3, b * 1e3, w / b, repeats);
}

// A /16 that the kernel refuses group by group (no multicast route, the
// wildcard bind address) against the same /16 joined, in the same run.
void RefusedRangeJoinTimes(TestNetwork &network, int repeats)
{
    Settings settings;
    settings.multicast.bindAddress = "0.0.0.0";
    settings.multicast.groups = {"239.41.0.0/16"};
    std::vector<double> refused, joined;
    // Serves as a printf format later: %s takes the verb. The device name is already part of it
    // and so must not contain a percent sign.
    const std::string route = std::string("ip route %s 224.0.0.0/4 dev ") + TestNetwork::JoinerDevice + " 2>/dev/null";
    for (int i = 0; i < repeats; ++i) {
        // The pass with the route adds none itself; it relies on RemakeLink having put back the
        // one that the pass before deleted.
        for (const bool withRoute : {false, true}) {
            network.RemakeLink();
            if (!withRoute) {
                char command[256];
                std::snprintf(command, sizeof command, route.c_str(), "del");
                if (std::system(command) != 0)
                    std::printf("  could not delete the multicast route\n");
            }
            CMembershipSession session(CMembershipSession::Environment::System());
            const auto start = Clock::now();
            const JoinReport report = session.Join(settings, JoinOrigin::User);
            (withRoute ? joined : refused).push_back(std::chrono::duration<double>(Clock::now() - start).count());
            // With the route all 65,536 groups must be joined. Without it none may be, and the
            // refusal must come back as one entry for the range line, not one per group.
            if (withRoute ? report.joined != 65536 : report.joined != 0 || report.refused.size() != 1)
                std::printf("  unexpected outcome: %zu joined, %zu refused entries\n", report.joined,
                            report.refused.size());
            DropLink();
        }
    }
    network.RemakeLink();
    const double r = Median(refused), j = Median(joined);
    std::printf("join of a /16: refused by the kernel (no route) %8.2f ms, joined %8.2f ms, ratio %.2f (target <= 2); "
                "median of %d\n",
                r * 1e3, j * 1e3, r / j, repeats);
}

// Joining again on a new client while the old one holds every group, then
// closing the old one; against closing first and joining afresh.
void JoinAgain(TestNetwork &network, size_t count)
{
    const Settings settings = SettingsFor(count);
    double noGap = 0, gap = 0;
    {
        // The first join only sets the scene and is not timed; the second, on the same session, is
        // the one measured.
        CMembershipSession session(CMembershipSession::Environment::System());
        session.Join(settings, JoinOrigin::User);
        const auto start = Clock::now();
        session.Join(settings, JoinOrigin::User);
        noGap = std::chrono::duration<double>(Clock::now() - start).count();
        DropLink();
    }
    network.RemakeLink();
    {
        // Held by pointer so that it can be destroyed at a chosen moment inside the timed span.
        auto first = std::make_unique<Bare>(settings.multicast.groups);
        const auto start = Clock::now();
        // The link is still up, so the kernel has to leave the groups here; together with the
        // joins that follow, this is the gap being timed.
        first.reset();
        Bare second(settings.multicast.groups);
        gap = std::chrono::duration<double>(Clock::now() - start).count();
        DropLink();
    }
    network.RemakeLink();
    std::printf("join %6zu groups again: %8.1f ms without a gap; bare sockets closed first, then joined: %8.1f ms; "
                "ratio %.2f\n",
                count, noGap * 1e3, gap * 1e3, noGap / gap);
}

// System CPU seconds of this process so far.
double SystemSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
}

// A reload of a /16 kept as 255 lines of a /24 each and the last /24 as
// 256 single lines: with the list unchanged, with three single lines (3
// groups) swapped for others and with three /24 lines (768 groups) swapped,
// against the start-up join of the same list in the same run and kernel
// state, and a reload to a /16 of other groups. The kernel walks a device's whole list of groups for every join
// and leave, so a changed group costs more at a /16 than at a short list.
void ReloadTimes(TestNetwork &network, int repeats)
{
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups.clear();
    for (int i = 0; i < 255; ++i)
        settings.multicast.groups.push_back("239.42." + std::to_string(i) + ".0/24");
    for (int i = 0; i < 256; ++i)
        settings.multicast.groups.push_back("239.42.255." + std::to_string(i));
    Settings threeGroups = settings, threeRanges = settings, other;
    other.multicast.bindAddress = TestNetwork::JoinerAddress;
    other.multicast.groups = {"239.45.0.0/16"};
    for (const size_t line : {7, 128, 250})
        threeRanges.multicast.groups[line] = "239.43." + std::to_string(line) + ".0/24";
    for (const size_t line : {260, 380, 500})
        threeGroups.multicast.groups[line] = "239.44.0." + std::to_string(line - 255);
    struct Figure {
        const char *name;
        const Settings *settings;
        std::vector<double> wall, cpu;
    };
    Figure figures[] = {{"start-up join", &settings, {}, {}},
                        {"reload, unchanged", &settings, {}, {}},
                        {"reload, 3 single lines changed", &threeGroups, {}, {}},
                        {"reload, back again", &settings, {}, {}},
                        {"reload, 3 lines of a /24 changed", &threeRanges, {}, {}},
                        {"reload, every group changed", &other, {}, {}}};
    size_t socketsBefore = 0, socketsAfter = 0;
    for (int i = 0; i < repeats; ++i) {
        network.RemakeLink();
        CMembershipSession session(CMembershipSession::Environment::System());
        for (Figure &figure : figures) {
            // A whole /16 swapped costs the kernel most of a minute; once is enough to tell.
            if (&figure == &figures[5] && i > 0)
                continue;
            const double cpuStart = SystemSeconds();
            const auto start = Clock::now();
            const JoinReport report = &figure == &figures[0] ? session.Join(*figure.settings, JoinOrigin::Startup)
                                                              : session.Reload(*figure.settings);
            figure.wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            figure.cpu.push_back(SystemSeconds() - cpuStart);
            // The kernel's own 224.0.0.1 besides the list.
            if (report.joined != 65536 || JoinedCount() != 65536 + 1)
                std::printf("  %s: joined %zu, held %zu\n", figure.name, report.joined, JoinedCount());
            if (&figure == &figures[0])
                socketsBefore = session.Client()->SocketCount();
        }
        socketsAfter = session.Client()->SocketCount();
        DropLink();
    }
    network.RemakeLink();
    const double join = Median(figures[0].wall);
    for (const Figure &figure : figures)
        std::printf("%-40s %8.2f ms (system CPU %7.1f ms), ratio to the start-up join %.3f; median of %d\n",
                    (std::string("/16 ") + figure.name).c_str(), Median(figure.wall) * 1e3, Median(figure.cpu) * 1e3,
                    Median(figure.wall) / join, static_cast<int>(figure.wall.size()));
    std::printf("/16 reloads: %zu sockets after the start-up join, %zu after the reloads\n", socketsBefore, socketsAfter);
}

// At 20,000 groups, where a join on fresh sockets still ends in seconds:
// a reload of the unchanged list against the same list joined again on new
// sockets before the old ones close (what a reload did before it kept
// the memberships).
void ReloadAgainstJoinAgain(TestNetwork &network, int repeats)
{
    const Settings settings = SettingsFor(20000);
    std::vector<double> reload, again;
    for (int i = 0; i < repeats; ++i) {
        network.RemakeLink();
        CMembershipSession session(CMembershipSession::Environment::System());
        session.Join(settings, JoinOrigin::Startup);
        auto start = Clock::now();
        session.Reload(settings);
        reload.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        start = Clock::now();
        session.Join(settings, JoinOrigin::User);
        again.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        DropLink();
    }
    network.RemakeLink();
    const double r = Median(reload), a = Median(again);
    std::printf("20000 groups: reload of the unchanged list %8.2f ms, the list joined again on new sockets %8.2f ms, "
                "ratio %.3f; median of %d\n",
                r * 1e3, a * 1e3, r / a, repeats);
}

// Counts datagrams that fail to arrive while the session replaces its memberships. A thread in the
// peer's namespace sends at a steady rate, the session rejoins ten times, and the receiver's queue
// is counted after the sender has finished.
void LossDuringRejoins(const std::string &peer)
{
    const Settings settings = SettingsFor(1000);
    CMembershipSession session(CMembershipSession::Environment::System());
    session.Join(settings, JoinOrigin::User);

    // Joins nothing itself. On Linux a socket bound to the wildcard address by default receives
    // multicast for groups that other sockets on the host have joined, so it depends on the
    // session's memberships and shows any moment without them.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 4 MiB, because nothing is read until the sender has stopped: the queue must hold the whole
    // run, or overflow would look like loss from rejoining. SO_RCVBUFFORCE may exceed the system's
    // limit but needs privileges.
    const int on = 1, size = 4 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(Port);
    ::bind(receiver, reinterpret_cast<sockaddr *>(&local), sizeof local);

    std::atomic<bool> stop = false;
    std::atomic<int> sent = 0;
    std::thread sender([&] {
        // A network namespace belongs to a thread, so the main thread and its session stay in the
        // joiner's.
        ScopedNetns inPeer(peer);
        const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr interface{};
        ::inet_pton(AF_INET, TestNetwork::PeerAddress, &interface);
        ::setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        const auto start = Clock::now();
        // One datagram per millisecond, going round the groups: i = 1000 is back at the first. The
        // modulus must match the 1000 passed to SettingsFor.
        for (int i = 0; !stop; ++i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(Port);
            ::inet_pton(AF_INET, settings.multicast.groups[static_cast<size_t>(i) % 1000].c_str(), &to.sin_addr);
            // Counts only what the kernel accepted, so a failed send does not appear as a loss.
            if (::sendto(out, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 1)
                ++sent;
            // Waits for a time reckoned from the start, not from the last send, so delays don't
            // add up and a late thread catches up.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
        }
        ::close(out);
    });
    // Lets traffic flow before the first rejoin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 10; ++i) {
        session.Join(settings, JoinOrigin::User);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    // Must come before the counting: afterwards sent is final and nothing more is added to the
    // queue.
    sender.join();
    // Ends the counting loop: once the queue is empty and 0.3 s pass without a datagram, recv
    // fails.
    timeval timeout{0, 300000};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int received = 0;
    char byte;
    while (::recv(receiver, &byte, 1, 0) == 1)
        ++received;
    ::close(receiver);
    std::printf("ten rejoins of 1000 groups under 1000 datagrams/s: %d sent, %d received, %d lost (target 0)\n",
                sent.load(), received, sent.load() - received);
}

void RejoinAfterInterfaceRemade(TestNetwork &network, size_t count)
{
    const Settings settings = SettingsFor(count);
    CMembershipSession session(CMembershipSession::Environment::System());
    session.Join(settings, JoinOrigin::User);
    network.RemakeLink();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(10);
    while (JoinedCount() < count && Clock::now() < deadline) {
        pollfd watch{session.WatchDescriptor(), POLLIN, 0};
        if (::poll(&watch, 1, 10) > 0)
            session.OnWatchReadable(Clock::now());
        session.OnDeadline(Clock::now());
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("interface re-made, %5zu groups: all back after %7.1f ms (target <= 2000 ms; "
                "includes the %lld ms settle wait)%s\n",
                count, took * 1e3, static_cast<long long>(CMembershipSession::SettleTime.count()),
                JoinedCount() < count ? " - NOT ALL BACK" : "");
}

#ifdef VELMORA_WITH_GUI
// The window's join: the list typed into the field, then "Join groups"; the
// time runs from the press until the status line counts every group, the
// kernel's verifying table read and the window's own updates included.
void WindowJoinTimes(TestNetwork &network, size_t count, int repeats)
{
    const std::vector<std::string> groups = Groups(count);
    QString list;
    for (const std::string &group : groups)
        list += QString::fromStdString(group) + "\n";
    const QString done = QString::number(count) + " of " + QString::number(count) + " groups joined";
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-join-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<double> window, bare;
    for (int i = 0; i < repeats; ++i) {
        {
            network.RemakeLink();
            // The window's join comes 2 s after its link was made (its start-up
            // join waits that long): the same quiet link for the floor, not
            // one still busy coming up.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const auto start = Clock::now();
            Bare baseline(groups);
            bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            DropLink();
        }
        network.RemakeLink();
        Settings stored;
        stored.multicast.bindAddress = TestNetwork::JoinerAddress;
        stored.multicast.groups.clear();
        stored.Write((dir / "velmora.json").string());
        {
            AppWindows windows(QuietWindowEnvironment(dir), QString());
            frmMain->show();
            // The start-up join of the empty list first.
            const auto settle = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < settle)
                QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            frmMain->findChild<QPlainTextEdit *>("memoGroups")->setPlainText(list);
            auto *status = frmMain->findChild<QLabel *>("lblMemberships");
            const auto start = Clock::now();
            frmMain->btnUpdateClick();
            while (!status->text().startsWith(done) && Clock::now() < start + std::chrono::seconds(60))
                QApplication::processEvents(QEventLoop::AllEvents, 10);
            window.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (!status->text().startsWith(done))
                std::printf("  window: %s\n", status->text().toStdString().c_str());
        }
        DropLink();
    }
    network.RemakeLink();
    std::filesystem::remove_all(dir);
    const double w = Median(window), b = Median(bare);
    std::printf("join %6zu groups, the window's \"Join groups\" until its status line counts them all %8.2f ms, "
                "bare sockets %8.2f ms, ratio %.2f (target <= 1.3); median of %d\n",
                count, w * 1e3, b * 1e3, w / b, repeats);
}
#endif

} // namespace

int main(int argc, char *argv[])
{
#ifdef VELMORA_WITH_GUI
    TApplication app(argc, argv);
    TApplication::SetTitle("Velmora");
#endif
    TestNetwork network;
    if (!network.skipReason.empty()) {
        std::printf("join benchmark skipped: %s\n", network.skipReason.c_str());
        return 0;
    }
    RaiseOpenFileLimit();
    ScopedNetns inJoiner(network.joiner);
    if (!inJoiner.entered) {
        std::printf("join benchmark skipped: could not enter the test network\n");
        return 0;
    }
    // Test hosts keep the default of 20 groups per socket.
    if (argc > 1 && std::string(argv[1]) == "--reload") {
        ReloadAgainstJoinAgain(network, 3);
        ReloadTimes(network, 3);
        return 0;
    }
    // "--window": the session's and the window's join of 20,000 groups only, five times each.
    if (argc > 1 && std::string(argv[1]) == "--window") {
        JoinTimes(network, 20000, 5);
#ifdef VELMORA_WITH_GUI
        WindowJoinTimes(network, 20000, 5);
#endif
        return 0;
    }
    JoinTimes(network, 1000, 7);
    JoinTimes(network, 20000, 7);
#ifdef VELMORA_WITH_GUI
    WindowJoinTimes(network, 20000, 7);
#endif
    RangeJoinTimes(network, 3);
    RefusedRangeJoinTimes(network, 3);
    JoinAgain(network, 20000);
    ReloadAgainstJoinAgain(network, 3);
    ReloadTimes(network, 3);
    LossDuringRejoins(network.peer);
    RejoinAfterInterfaceRemade(network, 50);
    RejoinAfterInterfaceRemade(network, 1000);
    return 0;
}
