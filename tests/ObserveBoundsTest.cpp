// The observing helper against what an unprivileged caller may hand it: a
// copy that holds CAP_NET_RAW as a file capability, run as a user id of the
// test's own, in namespaces the test makes. Unicast "groups", floods of
// looks, a limit of threads, reused ids, a huge line; and the client's view
// of a helper that is stopped or killed while traffic flows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <grp.h>

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JoinGroups.h"
#include "ObserveProtocol.h"
#include "ObserveReading.h"
#include "ObserveSession.h"
#include "PacketCapture.h"
#include "ProcessFigures.h"
#include "TempDir.h"
#include "TestNetwork6.h"
#include "TestSockets.h"
#include "TrafficWatch.h"
#include "WatchedGroups.h"
#include "WaitFor.h"
#include "WireLooks.h"

namespace {

// A sanitizer's shadow memory and quarantine make a peak of resident memory
// say nothing of the helper's own; the bounds hold in the plain build.
#ifdef VELMORA_SANITIZED
constexpr bool MemoryIsTheHelpers = false;
#else
constexpr bool MemoryIsTheHelpers = true;
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A user id no other process of the machine runs as, so that a limit of
// processes counts the helper alone.
uid_t TestUid() { return 46000 + static_cast<uid_t>(::getpid() % 10000); }

// The helper run by hand: forked, made the test's user with setuid (and a
// limit of processes when asked), talked to line by line.
class RawHelper {
public:
    RawHelper(const std::string &netns, const std::string &program, std::vector<std::string> args,
              std::optional<rlim_t> processLimit = std::nullopt)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        ScopedNetns in(netns);
        if (!in.entered)
            return;
        args.insert(args.begin(), program);
        pid = ::fork();
        if (pid == 0) {
            const uid_t uid = TestUid();
            if (processLimit) {
                const rlimit limit{*processLimit, *processLimit};
                ::setrlimit(RLIMIT_NPROC, &limit);
            }
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(126);
            ::dup2(pair[1], STDIN_FILENO);
            ::dup2(pair[1], STDOUT_FILENO);
            std::vector<char *> argv;
            for (std::string &arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pair[1]);
        fd = pair[0];
    }
    ~RawHelper()
    {
        if (fd >= 0)
            ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    bool Write(const std::string &text)
    {
        for (size_t done = 0; done < text.size();) {
            // What it writes meanwhile is read, so that neither side blocks the other.
            pollfd ready{fd, POLLOUT | POLLIN, 0};
            ::poll(&ready, 1, 1000);
            if (ready.revents & POLLIN)
                ReadSome(0);
            if (!(ready.revents & POLLOUT))
                continue;
            const ssize_t wrote = ::send(fd, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (wrote < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
        }
        return true;
    }

    // Reads lines until `done` holds for the lines so far, or `limit` passes.
    bool ReadUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 30s)
    {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end || !ReadSome(50))
                return done();
        }
        return true;
    }

    size_t Count(const std::string &kind) const
    {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto &f) { return f[0] == kind; }));
    }
    bool Logged(const std::string &start) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto &f) { return f[0] == "log" && f.size() == 3 && f[2].rfind(start, 0) == 0; });
    }

    pid_t pid = -1;
    int fd = -1;
    std::vector<std::vector<std::string>> lines;

private:
    // False once the helper has gone.
    bool ReadSome(int ms)
    {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, ms) != 1)
            return true;
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return false;
        if (got > 0)
            pending.append(buffer, static_cast<size_t>(got));
        for (auto &fields : observe::TakeMessages(pending))
            lines.push_back(std::move(fields));
        return true;
    }
    std::string pending;
};

class ObserveBoundsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        network = new TestNetwork6;
        folder = new TempDir;
        helper = CopyHelperForOtherUsers(*folder, VELMORA_OBSERVE);
        // The capability on the copy alone, as the package sets it.
        capable = std::system(("setcap cap_net_raw+ep " + helper).c_str()) == 0;
        loUp = network->skipReason.empty()
            && std::system(("ip netns exec " + network->joiner + " ip link set lo up").c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete network;
        delete folder;
    }
    void SetUp() override
    {
        if (!network->skipReason.empty())
            GTEST_SKIP() << network->skipReason;
        if (!capable)
            GTEST_SKIP() << "setcap could not give the copy CAP_NET_RAW (is libcap2-bin installed?)";
    }

    // How the client starts the copy as the test's user: setpriv changes the
    // ids only; the capability comes from the file.
    static std::vector<std::string> Command(std::vector<std::string> args)
    {
        const std::string uid = std::to_string(TestUid());
        std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                            helper};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }

    static std::string Observe(uint64_t id, const std::string &line, int seconds = 1)
    {
        return observe::FormatObserve(id, ParseGroupLine(line), TestNetwork6::JoinerDevice, seconds) + "\n";
    }

    static TestNetwork6 *network;
    static TempDir *folder;
    static std::string helper;
    static bool capable;
    static bool loUp;
};

TestNetwork6 *ObserveBoundsTest::network = nullptr;
TempDir *ObserveBoundsTest::folder = nullptr;
std::string ObserveBoundsTest::helper;
bool ObserveBoundsTest::capable = false;
bool ObserveBoundsTest::loUp = false;

// Sends a UDP datagram from a namespace out of `device`, broadcast allowed.
bool SendTo(const std::string &ns, const std::string &device, const std::string &to, uint16_t port)
{
    ScopedNetns in(ns);
    TestSocket sender(AF_INET);
    const int on = 1;
    ::setsockopt(sender.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(sender.fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &address.sin_addr);
    return in.entered
        && ::sendto(sender.fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&address), sizeof address) == 1;
}

// A plan as a faulty or hostile parent might send it, whose lines claim
// addresses that are no groups: the helper must refuse them itself.
JoinPlan Claimed(const std::vector<std::string> &addresses)
{
    JoinPlan plan;
    for (size_t i = 0; i < addresses.size(); ++i) {
        PlannedLine &line = plan.lines.emplace_back();
        line.kind = GroupLineKind::Plain;
        line.family = AF_INET;
        line.count = 1;
        line.lineNumber = static_cast<uint32_t>(i + 1);
        line.group = *GroupAddress::FromString(addresses[i]);
    }
    return plan;
}

TEST_F(ObserveBoundsTest, UnicastBroadcastAndLoopbackGroupsAreRefusedAndNeverCounted)
{
    ASSERT_TRUE(loUp);
    std::vector<std::string> logged;
    CObserveClient client([&](const std::string &line, LogSeverity) { logged.push_back(line); });
    {
        ScopedNetns in(network->joiner);
        ASSERT_TRUE(client.Start(Command({"--report-ms", "50"}))) << client.Detail();
    }
    const std::vector<std::string> refused = {"10.88.0.2",   TestNetwork::JoinerAddress, "255.255.255.255",
                                              "192.0.2.255", "127.0.0.1",                "0.0.0.0"};
    std::vector<std::string> lines = refused;
    lines.push_back("239.1.2.3");
    ASSERT_TRUE(client.SetGroups(Claimed(lines), {TestNetwork6::JoinerDevice, "lo", "../../etc", ""}));
    const auto said = [&](const std::string &start) {
        return std::any_of(logged.begin(), logged.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; });
    };
    ASSERT_TRUE(ReadUntil(client, [&] { return said("Watching the traffic of 1 groups"); }));
    // Said once, with the reason.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string &l) { return l.rfind("Not watching 6 lines", 0) == 0; }),
              1);
    EXPECT_TRUE(said("Not watching 6 lines of the list: line 1 (10.88.0.2): it is no multicast group, and others"));
    EXPECT_TRUE(said("Not watching 2 interface names"));
    for (int round = 0; round < 5; ++round) {
        for (const char *to : {TestNetwork::JoinerAddress, "255.255.255.255", "192.0.2.255"})
            ASSERT_TRUE(SendTo(network->peer, TestNetwork6::PeerDevice, to, 53)) << to;
        ASSERT_TRUE(SendTo(network->joiner, "lo", "127.0.0.1", 53));
        ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, TestNetwork::PeerAddress, "239.1.2.3", 5000, "x"));
    }
    ASSERT_TRUE(ReadUntil(client, [&] {
        const auto found = client.Traffic().find(*observe::KeyOf(TestNetwork6::JoinerDevice, "239.1.2.3", ""));
        return found != client.Traffic().end() && found->second.packets == 5;
    }));
    // A few more reports: nothing else ever shows.
    const uint64_t ticks = client.Ticks();
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Ticks() >= ticks + 3; }));
    ASSERT_EQ(client.Traffic().size(), 1u);
    EXPECT_EQ(client.Traffic().begin()->first.group.ToString(), "239.1.2.3");
}

TEST_F(ObserveBoundsTest, TwoHundredLooksAtOnceAreBoundedAndEachAnswered)
{
    RawHelper raw(network->joiner, helper, {"--report-ms", "100"});
    ASSERT_GT(raw.pid, 0);
    ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("ready") == 1; }));
    std::string requests;
    for (uint64_t id = 1; id <= 200; ++id)
        requests += Observe(id, "239.1.2.3");
    ASSERT_TRUE(raw.Write(requests));
    long threads = 0, peakKb = 0;
    ASSERT_TRUE(raw.ReadUntil([&] {
        threads = std::max(threads, StatusValue(raw.pid, "Threads"));
        peakKb = std::max(peakKb, StatusValue(raw.pid, "VmHWM"));
        return raw.Count("observation") == 200;
    }, 60s));
    std::map<int, int> errors;
    for (const auto &fields : raw.lines)
        if (fields[0] == "observation")
            ++errors[std::stoi(fields[2])];
    EXPECT_EQ(errors[0], static_cast<int>(CWireLooks::MaxRunning + CWireLooks::MaxWaiting));
    EXPECT_EQ(errors[EBUSY], 200 - static_cast<int>(CWireLooks::MaxRunning + CWireLooks::MaxWaiting));
    EXPECT_LE(threads, 1 + static_cast<long>(CWireLooks::MaxRunning));
    // Two rings of 4 MiB at most, beside the helper's own few MiB.
    if (MemoryIsTheHelpers) {
        EXPECT_LT(peakKb, 24 * 1024);
    }
}

TEST_F(ObserveBoundsTest, ALimitOfThreadsRefusesLooksAndTheHelperGoesOn)
{
    // The helper is the user's one process: no thread can be made.
    RawHelper raw(network->joiner, helper, {"--report-ms", "50", "--heartbeat-ms", "100"}, 1);
    ASSERT_GT(raw.pid, 0);
    ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("ready") == 1; }));
    ASSERT_TRUE(raw.Write(Observe(1, "239.1.2.3") + Observe(2, "239.1.2.4")));
    ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("observation") == 2; }));
    for (const auto &fields : raw.lines) {
        if (fields[0] == "observation") {
            EXPECT_EQ(fields[2], std::to_string(EAGAIN));
        }
    }
    // Still there and ticking.
    const size_t ticks = raw.Count("tick");
    EXPECT_TRUE(raw.ReadUntil([&] { return raw.Count("tick") >= ticks + 3; }));
    EXPECT_EQ(::waitpid(raw.pid, nullptr, WNOHANG), 0);
}

TEST_F(ObserveBoundsTest, ALookWithAnIdAlreadyAskedIsRefusedWithoutStallingTheReports)
{
    RawHelper raw(network->joiner, helper, {"--report-ms", "50", "--heartbeat-ms", "100"});
    ASSERT_GT(raw.pid, 0);
    ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("ready") == 1; }));
    const auto start = Clock::now();
    ASSERT_TRUE(raw.Write(Observe(7, "239.1.2.3", 2) + Observe(7, "239.1.2.3", 2)));
    ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("observation") == 1; }));
    EXPECT_LT(Clock::now() - start, 1500ms);
    const auto first = std::find_if(raw.lines.begin(), raw.lines.end(), [](const auto &f) { return f[0] == "observation"; });
    EXPECT_EQ((*first)[2], std::to_string(EEXIST));
    // Ticks go on while the first look runs; it ends with its own answer.
    const size_t ticks = raw.Count("tick");
    ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("observation") == 2; }));
    EXPECT_GE(raw.Count("tick"), ticks + 5);
    const auto second =
        std::find_if(raw.lines.rbegin(), raw.lines.rend(), [](const auto &f) { return f[0] == "observation"; });
    EXPECT_EQ((*second)[1], "7");
    EXPECT_EQ((*second)[2], "0");
}

TEST_F(ObserveBoundsTest, AHugeLineWithoutALineBreakCostsLinearTimeAndIsCutOff)
{
    RawHelper raw(network->joiner, helper, {"--report-ms", "50"});
    ASSERT_GT(raw.pid, 0);
    ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("ready") == 1; }));
    const double before = ProcessCpuSeconds(raw.pid);
    const std::string huge(64u << 20, 'a');
    ASSERT_TRUE(raw.Write("group\t" + huge));
    ASSERT_TRUE(raw.Write("\nping\n"));
    ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("tick") >= 1; }));
    const double cpu = ProcessCpuSeconds(raw.pid) - before;
    // Reading 64 MiB once takes some tens of ms; a scan from the line's
    // start at every read (1024 reads) would take minutes.
    EXPECT_LT(cpu, 1.5) << cpu << " s of CPU";
    // The line is not held.
    if (MemoryIsTheHelpers) {
        EXPECT_LT(StatusValue(raw.pid, "VmHWM"), 16 * 1024);
    }
    EXPECT_TRUE(raw.Logged("An input line longer than 65536 bytes was cut off"));
    // What follows is read as usual.
    ASSERT_TRUE(raw.Write("group\t1\t4\t239.1.2.3\t1\t\t\ninterface\t" + std::string(TestNetwork6::JoinerDevice) + "\napply\n"));
    EXPECT_TRUE(raw.ReadUntil([&] { return raw.Logged("Watching the traffic of 1 groups"); }));
}

TEST_F(ObserveBoundsTest, GroupMessagesPastTheBoundsAreRefusedAndTheRestIsWatched)
{
    const auto message = [](uint32_t line, const std::string &group, uint32_t count, const std::string &label = "") {
        return observe::JoinFields({"group", std::to_string(line), "4", group, std::to_string(count), "", label})
            + "\n";
    };
    std::string full; // as many groups as a list may hold, in 16 ranges
    for (uint32_t k = 0; k < 16; ++k)
        full += message(k + 1, "239." + std::to_string(k) + ".0.0", 65536);
    struct Case {
        const char *name;
        std::string input;
        const char *refused; // the start of the warning; empty: none
        const char *watching;
    };
    const Case cases[] = {
        {"one group past the most a list holds", full + message(17, "239.16.0.0", 1),
         "Not watching 1 line of the list: line 17 (239.16.0.0): the list holds more than 1048576 groups",
         "Watching the traffic of 1048576 groups"},
        {"an over-long message", message(1, "239.1.1.1", 1, std::string(70000, 'x')) + message(2, "239.1.2.3", 1),
         "An input line longer than 65536 bytes was cut off", "Watching the traffic of 1 groups"},
        {"a refused one among good ones",
         message(1, "239.1.2.3", 1) + message(2, "192.0.2.255", 1) + message(3, "239.1.2.4", 1),
         "Not watching 1 line of the list: line 2 (192.0.2.255): it is no multicast group",
         "Watching the traffic of 2 groups"},
        {"a raw list line, as an older parent sent it", "group\t239.1.2.3 camera\n" + message(2, "239.1.2.4", 1),
         "Not watching 1 line of the list: line 1: it is no group message", "Watching the traffic of 1 groups"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawHelper raw(network->joiner, helper, {"--report-ms", "50"});
        ASSERT_GT(raw.pid, 0);
        ASSERT_TRUE(raw.ReadUntil([&] { return raw.Count("ready") == 1; }));
        ASSERT_TRUE(raw.Write(c.input + "interface\t" + TestNetwork6::JoinerDevice + "\napply\n"));
        EXPECT_TRUE(raw.ReadUntil([&] { return raw.Logged(c.watching); }));
        EXPECT_TRUE(raw.Logged(c.refused));
    }
}

// Drives a session as the headless loop does, while a sender in the peer
// namespace sends `perSecond` datagrams a second to 239.1.2.3 as long as
// `sending` holds.
class Driven {
public:
    Driven(const TestNetwork6 &network, std::vector<std::string> command)
        : network(network), session(std::move(command), [this](const std::string &line, LogSeverity) {
              logged.push_back(line);
          })
    {
        sender = std::thread([this] {
            ScopedNetns in(this->network.peer);
            auto due = Clock::now();
            while (running) {
                due += 1000ms / PerSecond;
                std::this_thread::sleep_until(due);
                const bool send = sending;
                if (send)
                    SendFrom(this->network.peer, this->network.peerIndex, TestNetwork::PeerAddress, "239.1.2.3", 5000,
                             "x");
                quiet = !send;
            }
        });
    }
    ~Driven()
    {
        running = false;
        sender.join();
    }

    // Stops the stream and returns once the sender has seen it: no datagram
    // of it is on its way after this.
    bool Pause()
    {
        sending = false;
        return WaitFor([this] { return quiet.load(); }, 5s);
    }

    void Join()
    {
        ScopedNetns in(network.joiner);
        session.OnJoined(PlanJoin({"239.1.2.3"}), {TestNetwork6::JoinerDevice});
    }

    // Runs the loop for `span`, or until `done` holds.
    bool Run(std::chrono::milliseconds span, const std::function<bool()> &done = [] { return false; })
    {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            if (done())
                return true;
            auto wake = std::min(end, Clock::now() + 100ms);
            if (const auto deadline = session.NextDeadline())
                wake = std::min(wake, *deadline);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
            // Without a helper the descriptor is -1, which poll leaves out:
            // the wait is for the session's next deadline alone.
            pollfd ready{session.Descriptor(), static_cast<short>(POLLIN | (session.WantsWrite() ? POLLOUT : 0)), 0};
            ::poll(&ready, 1, static_cast<int>(std::max<long>(0, wait)));
            if (ready.fd >= 0 && (ready.revents & (POLLIN | POLLHUP)))
                session.OnReadable();
            if (ready.fd >= 0 && (ready.revents & POLLOUT))
                session.OnWritable();
            if (const auto deadline = session.NextDeadline(); deadline && Clock::now() >= *deadline)
                session.OnDeadline();
        }
        return done();
    }

    size_t Said(const std::string &start) const
    {
        return static_cast<size_t>(std::count_if(logged.begin(), logged.end(),
                                                 [&](const std::string &l) { return l.rfind(start, 0) == 0; }));
    }
    uint64_t Packets() const
    {
        const auto &traffic = session.Client().Traffic();
        const auto found = traffic.find(*observe::KeyOf(TestNetwork6::JoinerDevice, "239.1.2.3", ""));
        return found == traffic.end() ? 0 : found->second.packets;
    }
    const observe::TrafficReport *Report() const
    {
        const auto &traffic = session.Client().Traffic();
        const auto found = traffic.find(*observe::KeyOf(TestNetwork6::JoinerDevice, "239.1.2.3", ""));
        return found == traffic.end() ? nullptr : &found->second;
    }

    static constexpr int PerSecond = 100;
    const TestNetwork6 &network;
    std::vector<std::string> logged;
    CObserveSession session;
    std::atomic<bool> sending = true, running = true;
    std::atomic<bool> quiet = false; // the sender saw `sending` off and sent nothing since
    std::thread sender;
};

TEST_F(ObserveBoundsTest, AStoppedHelperIsNotAnsweringAndNoGroupIsCalledSilent)
{
    Driven driven(*network, Command({"--report-ms", "200", "--heartbeat-ms", "1000"}));
    driven.Join();
    ASSERT_TRUE(driven.Run(30s, [&] { return driven.Packets() >= 300; }));
    // A steady stream reads its rate within 1 %, over the last whole seconds.
    ASSERT_TRUE(driven.Report());
    EXPECT_NEAR(driven.Report()->packetRate, Driven::PerSecond, Driven::PerSecond / 100.0);

    const pid_t pid = driven.session.Client().ProcessId();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    driven.Run(15s);
    EXPECT_EQ(driven.session.Client().GetState(), CObserveClient::State::NotAnswering);
    EXPECT_EQ(driven.Said("Traffic watch not answering"), 1u);
    EXPECT_EQ(driven.Said("No packets"), 0u);
    const uint64_t held = driven.Packets();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // It counts on from its ring; what the full ring dropped meanwhile is
    // said, so that counted and dropped make up what was sent.
    const auto dropped = [&] {
        const auto &drops = driven.session.Client().Dropped();
        const auto found = drops.find(TestNetwork6::JoinerDevice);
        return found == drops.end() ? uint64_t{0} : found->second;
    };
    ASSERT_TRUE(driven.Run(10s, [&] { return driven.Packets() + dropped() >= held + 14 * Driven::PerSecond; }))
        << driven.Packets() - held << " counted, " << dropped() << " dropped";
    EXPECT_EQ(driven.session.Client().GetState(), CObserveClient::State::Running);
    EXPECT_EQ(driven.Said("Traffic watch answering again"), 1u);
    EXPECT_EQ(driven.Said("No packets"), 0u);

    // A real silence is still told, by the helper's own tick.
    driven.sending = false;
    ASSERT_TRUE(driven.Run(20s, [&] { return driven.Said("No packets for 239.1.2.3") == 1; }));
    EXPECT_EQ(driven.Said("Traffic watch not answering"), 1u);
}

TEST_F(ObserveBoundsTest, AKilledHelperLeavesNoFalseSilenceBeforeOrAfterItsRestart)
{
    Driven driven(*network, Command({"--report-ms", "200", "--heartbeat-ms", "1000"}));
    driven.Join();
    ASSERT_TRUE(driven.Run(30s, [&] { return driven.Packets() >= 100; }));
    ASSERT_EQ(::kill(driven.session.Client().ProcessId(), SIGKILL), 0);
    ASSERT_TRUE(driven.Run(5s, [&] { return driven.session.Client().GetState() == CObserveClient::State::Ended; }));
    // Longer than the silence limit with the helper dead, then with a new
    // one that counts from zero while the stream has stopped.
    driven.Run(11s);
    EXPECT_EQ(driven.Said("No packets"), 0u);
    ASSERT_TRUE(driven.Pause());
    driven.Join();
    EXPECT_EQ(driven.session.Client().GetState(), CObserveClient::State::Running);
    EXPECT_EQ(driven.Packets(), 0u) << "the last helper's counts are no traffic of the new one";
    driven.Run(12s);
    EXPECT_EQ(driven.Said("No packets"), 0u);
    EXPECT_EQ(driven.session.Client().GetState(), CObserveClient::State::Running);
}

TEST_F(ObserveBoundsTest, DropsAreCountedWhenTheRingOverflows)
{
    ScopedNetns in(network->joiner);
    ASSERT_TRUE(in.entered);
    const CWatchedGroups groups(ParseGroupList({"239.1.2.3"}));
    int error = 0;
    // One block of 256 KiB: 128 frames, never drained while the flood comes.
    CPacketCapture capture(network->joinerIndex, BuildPacketFilter(groups), error, 1);
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(capture.RingBlocks(), 1u);
    constexpr int Sent = 2000;
    for (int i = 0; i < Sent; ++i)
        ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, TestNetwork::PeerAddress, "239.1.2.3", 5000, "x"));
    CTrafficCounter counter{CWatchedGroups(ParseGroupList({"239.1.2.3"}))};
    size_t counted = 0;
    // Until every datagram is in the ring's count or its drops; a block not
    // full is handed over after its timeout.
    EXPECT_TRUE(WaitFor([&] {
        counted += capture.Drain(counter);
        return counted + capture.Dropped() >= static_cast<uint64_t>(Sent);
    }, 5s)) << counted << " counted, " << capture.Dropped() << " dropped";
    const uint64_t dropped = capture.Dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(counted + dropped, static_cast<uint64_t>(Sent));
    // The count is kept across reads (the kernel resets its own at each).
    EXPECT_EQ(capture.Dropped(), dropped);
}

// A kernel short of memory refuses a ring of the size asked: the capture
// halves it until one is granted, and says how many blocks it holds. The
// refusal is made by the capture's socket option call; every other option,
// and a ring that is granted, are the kernel's own.
TEST_F(ObserveBoundsTest, ASmallerRingIsTriedWhenTheKernelRefusesTheSize)
{
    ScopedNetns in(network->joiner);
    ASSERT_TRUE(in.entered);
    struct Case {
        const char *name;
        unsigned mostGranted; // blocks the "kernel" still grants; 0: none
        int refusal;          // the error of a larger ring
        int error;            // what the capture says
        std::vector<unsigned> tried;
        size_t blocks;
    };
    const std::vector<Case> cases = {
        {"short of memory above 4 blocks", 4, ENOMEM, 0, {16, 8, 4}, 4},
        {"short of memory for a single block", 0, ENOMEM, ENOMEM, {16, 8, 4, 2, 1}, 0},
        {"another refusal is not retried", 0, EINVAL, EINVAL, {16}, 0},
    };
    const CWatchedGroups groups(ParseGroupList({"239.1.2.4"}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> tried;
        const auto setOption = [&](int fd, int level, int name, const void *value, socklen_t length) {
            // A request of no blocks releases a ring that could not be mapped.
            const auto *request = static_cast<const tpacket_req3 *>(value);
            if (level == SOL_PACKET && name == PACKET_RX_RING && request->tp_block_nr != 0) {
                tried.push_back(request->tp_block_nr);
                if (request->tp_block_nr > c.mostGranted)
                    return c.refusal;
            }
            return ::setsockopt(fd, level, name, value, length) == 0 ? 0 : errno;
        };
        int error = -1;
        CPacketCapture capture(network->joinerIndex, BuildPacketFilter(groups), error,
                               CPacketCapture::DefaultRingBlocks, setOption);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(capture.RingBlocks(), c.blocks);
        if (c.error != 0)
            continue;
        // The smaller ring is a working one.
        ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, TestNetwork::PeerAddress, "239.1.2.4", 5000, "x"));
        CTrafficCounter counter{CWatchedGroups(ParseGroupList({"239.1.2.4"}))};
        size_t counted = 0;
        EXPECT_TRUE(WaitFor([&] { return (counted += capture.Drain(counter)) >= 1; }, 5s));
        EXPECT_EQ(counted, 1u);
    }
}

} // namespace
