// The real program binary, started as a user would start it: a copy in a
// temporary directory with its settings file beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

#include "ChildProcess.h"
#include "LogLines.h"
#include "PrivateNetwork.h"
#include "Settings.h"
#include "Slowdown.h"
#include "TempDir.h"
#include "TestNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The programs these tests start join on a test link, not on the host's network.
testing::Environment *const privateNetwork = testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Limits as they hold on an idle machine; every wait grows its own with the
// machine as it is then (WaitLimit) and counts against it only the time the
// program waits by itself (WaitWhileBusy). They are for a hang, not a measure.
// From the spawn until the window is shown or a line is in the log file: the
// log file gets a line within a second, the start-up join begins after half of one.
constexpr auto StartLimit = 5000ms;
// From a stop signal until the program has ended, with a few groups.
constexpr auto ExitLimit = 3000ms;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether `text` is in the log file at least `times` times.
bool Logged(const std::string &logFile, const std::string &text, int times = 1)
{
    const std::string log = ReadFile(logFile);
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos && found < times; at = log.find(text, at + text.size()))
        ++found;
    return found == times;
}

// The folder the program keeps its hand-over socket in: the runtime folder,
// or else a folder of its own in the temporary folder.
std::filesystem::path HandOverFolder()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && std::filesystem::is_directory(runtime))
        return runtime;
    const char *temporary = std::getenv("TMPDIR");
    return std::filesystem::path(temporary && *temporary ? temporary : "/tmp")
        / ("velmora-" + std::to_string(::geteuid()));
}

// A stream socket that closes itself.
struct LocalSocket {
    LocalSocket() : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~LocalSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    LocalSocket(const LocalSocket &) = delete;
    LocalSocket &operator=(const LocalSocket &) = delete;
    const int fd;
};

// Whether the program with process id `pid` answers a request on its
// hand-over socket, as a second start would ask it. It answers from its
// event loop, which runs once the main window is shown. Its socket is the
// one in the folder whose listener is that process.
bool AnswersHandOver(pid_t pid)
{
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(HandOverFolder(), ignored)) {
        const std::string path = entry.path().string();
        sockaddr_un address{};
        if (!entry.is_socket(ignored) || entry.path().filename().string().rfind("velmora-", 0) != 0
            || path.size() >= sizeof address.sun_path)
            continue;
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        LocalSocket socket;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::connect(socket.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != pid)
            continue;
        constexpr char request[] = "activate\n";
        if (::send(socket.fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1)
            return false;
        std::string answer;
        pollfd ready{socket.fd, POLLIN, 0};
        while (answer.find('\n') == std::string::npos && ::poll(&ready, 1, 250) == 1) {
            char buffer[16];
            const ssize_t got = ::recv(socket.fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(got));
        }
        return answer == "ok\n";
    }
    return false;
}

// The program on the offscreen platform, inside the namespace `netns` when
// one is given, under `wrapper` (a command and its arguments) when one is given.
class Program : public ChildProcess {
public:
    Program(const std::string &path, const std::string &netns, const std::vector<std::string> &arguments = {},
            const std::vector<std::string> &wrapper = {})
        : ChildProcess(Command(path, netns, arguments, wrapper), Offscreen())
    {
    }

    // Waits until `ready` holds; fails, saying `what` did not happen, when
    // the limit passes or the program ends first.
    template <class Predicate>
    ::testing::AssertionResult Until(Predicate ready, const std::string &what,
                                     const WaitLimit &limit = WaitLimit(StartLimit))
    {
        const auto start = Clock::now();
        int ended = -1;
        if (WaitWhileBusy([&] { return ready() || (ended = Wait(0ms)) != -1; }, limit.scaled, limit.cap)
            && ended == -1)
            return ::testing::AssertionSuccess();
        if (ended != -1)
            return ::testing::AssertionFailure() << what << ": the program ended first, with status " << ended;
        return ::testing::AssertionFailure() << what << ": not after " << MillisecondsSince(start) << " ms ("
                                             << limit.Text() << "); " << Describe();
    }

    // Until the window is shown and the event loop runs.
    ::testing::AssertionResult UntilShown()
    {
        return Until([this] { return AnswersHandOver(pid); }, "the window answers");
    }

    // Waits until the program ends by itself with status `expected`.
    ::testing::AssertionResult EndsWith(int expected, const WaitLimit &limit = WaitLimit(ExitLimit))
    {
        return Ended(Clock::now(), "", expected, limit);
    }

    // Sends `signal` and waits until the program has ended with `expected`.
    ::testing::AssertionResult StopsWith(int signal, int expected, const WaitLimit &limit = WaitLimit(ExitLimit))
    {
        const auto sent = Clock::now();
        Stop(signal, 0ms);
        return Ended(sent, std::string(" after ") + ::sigabbrev_np(signal), expected, limit);
    }

private:
    ::testing::AssertionResult Ended(Clock::time_point since, const std::string &cause, int expected,
                                     const WaitLimit &limit)
    {
        WaitWhileBusy([this] { return Wait(0ms) != -1; }, limit.scaled, limit.cap);
        const int status = Wait(0ms);
        if (status == expected)
            return ::testing::AssertionSuccess();
        if (status != -1)
            return ::testing::AssertionFailure() << "ended with status " << status << ", not " << expected;
        return ::testing::AssertionFailure() << "still running " << MillisecondsSince(since) << " ms" << cause << " ("
                                             << limit.Text() << "); " << Describe();
    }

    static std::vector<std::string> Command(const std::string &path, const std::string &netns,
                                            const std::vector<std::string> &arguments,
                                            const std::vector<std::string> &wrapper)
    {
        std::vector<std::string> args = {"/usr/bin/env"};
        args.insert(args.end(), wrapper.begin(), wrapper.end());
        if (!netns.empty())
            args.insert(args.end(), {"ip", "netns", "exec", netns});
        args.push_back(path);
        args.insert(args.end(), arguments.begin(), arguments.end());
        return args;
    }

    static SpawnOptions Offscreen()
    {
        SpawnOptions options;
        options.setEnv = {"QT_QPA_PLATFORM=offscreen"};
        options.unsetEnv = {"DISPLAY"};
        return options;
    }
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::copy_file(VELMORA_PROGRAM, program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    void Store(const Settings &settings) { ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0); }

    Settings Stored()
    {
        Settings stored;
        EXPECT_EQ(stored.Read(dir.File("velmora.json"), {1920, 1080}), 0);
        return stored;
    }

    // Runs the program once until its log file holds `line` `times` times,
    // then asks it to close.
    ::testing::AssertionResult RunUntilLogged(const std::string &line, int times, const std::string &netns)
    {
        Program run(program, netns);
        const auto logged = [&] { return Logged(dir.File("velmora.log"), line, times); };
        if (auto up = run.Until(logged, "\"" + line + "\" logged " + std::to_string(times) + " times"); !up)
            return up;
        return run.StopsWith(SIGTERM, 0);
    }

    TempDir dir;
    std::string program = dir.File("velmora");
};

TEST_F(ProgramTest, LogFileHoldsExactlyWhatWasLogged)
{
    TestNetwork network; // keeps the host's own interfaces out of it where it can
    const std::string netns = network.skipReason.empty() ? network.joiner : "";
    Settings settings;
    settings.Logging.LogToFile = true;
    settings.multicast.groups.clear();
    Store(settings);

    const std::vector<std::string> once = {"Application started", "Joined 0 groups on 0.0.0.0"};
    ASSERT_TRUE(RunUntilLogged(once.back(), 1, netns));
    EXPECT_EQ(LoggedMessages(ReadFile(dir.File("velmora.log"))), once);
    ASSERT_TRUE(RunUntilLogged(once.back(), 2, netns));
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(LoggedMessages(ReadFile(dir.File("velmora.log"))), twice);
}

TEST_F(ProgramTest, SigtermWhileTheWarningIsOpenStillSavesAndExits)
{
    TestNetwork network;
    const std::string netns = network.skipReason.empty() ? network.joiner : "";
    Settings settings;
    settings.Logging.LogToFile = true;
    settings.multicast.bindAddress = "10.9.9.9"; // no interface has it
    settings.multicast.groups = {"239.3.3.1", "", "239.3.3.2"};
    Store(settings);

    // The box opens right after this line is logged, and the line reaches
    // the file from the flush timer, which runs in the box's own loop.
    ASSERT_TRUE(RunUntilLogged("Waiting for 10.9.9.9", 1, netns));
    EXPECT_EQ(LoggedMessages(ReadFile(dir.File("velmora.log"))),
              (std::vector<std::string>{"Application started",
                                        "Failed to bind to 10.9.9.9 address: Cannot assign requested address",
                                        "Waiting for 10.9.9.9 to appear on an interface; the groups are joined then"}));
    const Settings saved = Stored();
    EXPECT_EQ(saved.multicast.bindAddress, "10.9.9.9");
    EXPECT_EQ(saved.multicast.groups, settings.multicast.groups);
    if (!netns.empty()) {
        ScopedNetns inJoiner(netns);
        EXPECT_TRUE(IgmpMemberships()[TestNetwork::JoinerDevice].count("239.3.3.1") == 0);
    }
}

TEST_F(ProgramTest, JoinsThirtyGroupsInANamespaceAndDropsThemAtExit)
{
    TestNetwork network;
    if (!network.skipReason.empty())
        GTEST_SKIP() << "Skipped: " << network.skipReason;
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups.clear();
    for (int i = 1; i <= 30; ++i)
        settings.multicast.groups.push_back("239.4.0." + std::to_string(i));
    Store(settings);

    ScopedNetns inJoiner(network.joiner);
    ASSERT_TRUE(inJoiner.entered);
    const auto allJoined = [&] {
        auto joined = IgmpMemberships()[TestNetwork::JoinerDevice];
        for (const auto &group : settings.multicast.groups)
            if (!joined.count(group))
                return false;
        return true;
    };

    // Started from this thread, the program is in the joiner's namespace too.
    Program run(program, "");
    ASSERT_TRUE(run.Until(allJoined, "all 30 groups in the kernel's table"));

    // Traffic from the peer to a joined group reaches a plain socket here.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(45455);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    timeval timeout{1, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    {
        ScopedNetns inPeer(network.peer);
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr interface{};
        ::inet_pton(AF_INET, TestNetwork::PeerAddress, &interface);
        ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(45455);
        ::inet_pton(AF_INET, "239.4.0.17", &to.sin_addr);
        EXPECT_EQ(::sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4);
        ::close(sender);
    }
    char buffer[8];
    EXPECT_EQ(::recv(receiver, buffer, sizeof buffer, 0), 4);
    ::close(receiver);

    EXPECT_TRUE(run.StopsWith(SIGTERM, 0));
    const auto left = IgmpMemberships()[TestNetwork::JoinerDevice];
    for (const auto &group : settings.multicast.groups)
        EXPECT_EQ(left.count(group), 0u) << group << " is still joined";
    EXPECT_EQ(Stored().multicast.groups, settings.multicast.groups);
}

// A command line that ends the program before it needs a display.
TEST_F(ProgramTest, VersionHelpAndUnknownOptionsNeedNoDisplay)
{
    struct Case {
        const char *argument;
        int status;
        const char *firstLine; // of standard output, or of standard error for an error
    };
    const Case cases[] = {
        {"--version", 0, "velmora 0.0.1.0"},
        {"--help", 0, "Usage: velmora [options]"},
        {"--no-such-option", 2, "velmora: Unknown option 'no-such-option'."},
    };
    for (const Case &c : cases) {
        // No DISPLAY and no platform: creating the application object would abort.
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + program + " "
            + c.argument + " >" + dir.File("out") + " 2>" + dir.File("err");
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.argument;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.argument;
        const std::string out = ReadFile(dir.File("out"));
        const std::string err = ReadFile(dir.File("err"));
        const std::string &shown = c.status == 0 ? out : err;
        EXPECT_EQ(shown.substr(0, shown.find('\n')), c.firstLine) << c.argument;
        EXPECT_EQ(c.status == 0 ? err : out, "") << c.argument;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("velmora.json"))) << "nothing written";
}

TEST_F(ProgramTest, SettingsOptionNamesTheSettingsAndTheLogFile)
{
    const std::string elsewhere = dir.File("lab");
    std::filesystem::create_directory(elsewhere);
    Settings settings;
    settings.Logging.LogToFile = true;
    settings.multicast.groups = {"239.5.5.5"};
    settings.multicast.bindAddress = "127.0.0.1";
    ASSERT_EQ(settings.Write(elsewhere + "/groups.json"), 0);

    Program run(program, "", {"--settings", elsewhere + "/groups.json"});
    ASSERT_TRUE(run.Until([&] { return Logged(elsewhere + "/groups.log", "Application started"); },
                          "the start logged in groups.log"));
    ASSERT_TRUE(run.StopsWith(SIGTERM, 0));
    const std::vector<std::string> logged = LoggedMessages(ReadFile(elsewhere + "/groups.log"));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), "Application started");
    Settings saved;
    EXPECT_EQ(saved.Read(elsewhere + "/groups.json", {1920, 1080}), 0);
    EXPECT_EQ(saved.multicast.groups, settings.multicast.groups);
    EXPECT_FALSE(std::filesystem::exists(dir.File("velmora.json"))) << "nothing beside the program";
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/groups.json.lock")) << "the lock goes with the program";
}

TEST_F(ProgramTest, ASecondStartOnTheSameSettingsHandsOverAndExits)
{
    Store(Settings());
    const std::vector<std::string> other = {"--settings", dir.File("other.json")};
    const auto spawned = Clock::now();
    Program first(program, "");
    ASSERT_FALSE(AnswersHandOver(first.pid)) << "nothing answers before the program is up";
    ASSERT_TRUE(first.UntilShown());
    std::cout << "the first window answered " << MillisecondsSince(spawned) << " ms after the spawn\n";

    // A start of its own ends within a second on an idle machine.
    const WaitLimit limit(1000ms);
    const auto started = Clock::now();
    Program second(program, "");
    EXPECT_TRUE(second.EndsWith(0, limit)) << "the second start hands over and ends";
    std::cout << "second start ended after " << MillisecondsSince(started) << " ms\n";

    // One on another settings file keeps running beside the first.
    Program third(program, "", other);
    EXPECT_TRUE(third.UntilShown()) << "a copy on another file runs";
    EXPECT_TRUE(first.StopsWith(SIGTERM, 0));
    EXPECT_TRUE(third.StopsWith(SIGTERM, 0));
    EXPECT_TRUE(std::filesystem::exists(dir.File("other.json")));
}

TEST_F(ProgramTest, TheLockOfAKilledCopyIsTakenOver)
{
    Settings settings;
    settings.multicast.groups = {"239.6.6.6"};
    Store(settings);
    {
        Program crashed(program, "");
        // Up, so that it leaves its hand-over socket behind as well.
        ASSERT_TRUE(crashed.UntilShown());
        EXPECT_TRUE(crashed.StopsWith(SIGKILL, 128 + SIGKILL));
    }
    ASSERT_TRUE(std::filesystem::exists(dir.File("velmora.json.lock"))) << "a killed copy leaves its lock";

    Program next(program, "");
    EXPECT_TRUE(next.UntilShown()) << "the next start runs";
    EXPECT_TRUE(next.StopsWith(SIGTERM, 0));
    EXPECT_EQ(Stored().multicast.groups, settings.multicast.groups);
}

// Whether the process catches `signal` now, read from its status file.
bool Catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// Whether the process has loaded Qt's platform plugin, which happens while
// its application object is made, well after main has begun.
bool PlatformLoaded(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("platforms/libq") != std::string::npos)
            return true;
    return false;
}

TEST_F(ProgramTest, SigintInTheFirstTenthOfASecondEndsWithStatusZero)
{
    Store(Settings());
    // Counted from the moment the handler is in place. Before it, the
    // loader is still mapping libraries and no code of the program has run.
    int caughtBeforeThePlatform = 0;
    double firstHandled = 0;
    for (const int delay : {0, 1, 3, 6, 10, 15, 20, 30, 45, 60, 80, 100}) {
        SCOPED_TRACE(delay);
        // Measured before the spawn, so that the measure does not delay the watch.
        const WaitLimit startLimit(2000ms), exitLimit(ExitLimit);
        const auto spawned = Clock::now();
        Program run(program, "");
        const auto end = spawned + startLimit.scaled;
        while (!Catches(run.pid, SIGINT) && Clock::now() < end)
            std::this_thread::sleep_for(50us);
        ASSERT_TRUE(Catches(run.pid, SIGINT)) << startLimit.Text() << "; " << run.Describe();
        const auto handled = Clock::now();
        caughtBeforeThePlatform += PlatformLoaded(run.pid) ? 0 : 1;
        // The signal at a chosen moment of the start is what this test is about.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        EXPECT_TRUE(run.StopsWith(SIGINT, 0, exitLimit));
        if (delay == 0)
            firstHandled = std::chrono::duration<double, std::milli>(handled - spawned).count();
    }
    std::printf("[ figures  ] handler in place %.1f ms after the spawn; before the window toolkit in %d of 12 runs\n",
                firstHandled, caughtBeforeThePlatform);
    // Caught from the start of main, not only once the windows exist.
    EXPECT_GT(caughtBeforeThePlatform, 0);
}

TEST_F(ProgramTest, SecondSigtermDuringShutdownIsIgnored)
{
    for (const int gap : {1, 10, 40}) {
        SCOPED_TRACE(gap);
        Settings settings;
        settings.Logging.LogToFile = true;
        settings.multicast.groups.assign(3000, "239.5.5.5");
        Store(settings);
        std::filesystem::remove(dir.File("velmora.log"));
        Program run(program, "");
        // Shut down while the sockets of the join are open.
        ASSERT_TRUE(run.Until([&] { return Logged(dir.File("velmora.log"), "Joined "); }, "the join logged"));
        const WaitLimit limit(ExitLimit); // measured first, so that the gap is the gap
        ::kill(run.pid, SIGTERM);
        // The second signal at a chosen moment of the shutdown is what this test is about.
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        EXPECT_TRUE(run.StopsWith(SIGTERM, 0, limit));
        EXPECT_EQ(Stored().multicast.groups, settings.multicast.groups);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3)
            << "program, settings and log only";
    }
}

TEST_F(ProgramTest, LowOpenFileLimitEndsInAReportAndTheProgramRuns)
{
    TestNetwork network;
    if (!network.skipReason.empty())
        GTEST_SKIP() << "Skipped: " << network.skipReason;
    if (std::system("prlimit --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Skipped: needs prlimit (util-linux) to lower the limit";
    Settings settings;
    settings.Logging.LogToFile = true;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups.clear();
    // Twenty groups a socket: more sockets than a limit of 1024 allows.
    for (int i = 0; i < 25000; ++i)
        settings.multicast.groups.push_back("239.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    Store(settings);

    Program run(program, network.joiner, {}, {"prlimit", "--nofile=1024:1024"});
    // The join logs its count once it has asked for every group it could.
    ASSERT_TRUE(run.Until([&] { return Logged(dir.File("velmora.log"), "Joined "); }, "the join logged",
                          WaitLimit(20000ms)));
    size_t joined = 0;
    {
        ScopedNetns inJoiner(network.joiner);
        joined = IgmpMemberships()[TestNetwork::JoinerDevice].size();
    }
    EXPECT_GT(joined, 10000u) << "what was joined is kept";
    EXPECT_LT(joined, 25000u);
    EXPECT_EQ(run.Wait(0ms), -1) << "the program still runs";
    // Closing nearly a thousand sockets makes the kernel leave every group
    // they hold, which takes seconds on a busy machine: the limit is for a
    // hang, not a measure.
    EXPECT_TRUE(run.StopsWith(SIGTERM, 0, WaitLimit(20000ms)));
    const std::string log = ReadFile(dir.File("velmora.log"));
    EXPECT_NE(log.find("the open-file limit of 1024 is reached"), std::string::npos) << log.substr(0, 500);
}

// `velmora --headless` replaces itself by the program without a window
// before anything of the toolkit loads: no display, no platform plugin.
TEST_F(ProgramTest, HeadlessHandsOverToTheProgramWithoutAWindow)
{
    Settings settings;
    settings.multicast.groups = {"239.7.7.1", "239.7.7.2 feed", "239.7.7.3"};
    Store(settings);
    const std::string stored = ReadFile(dir.File("velmora.json"));

    // The build tree's program, which finds the headless one beside its folder.
    Program run(VELMORA_PROGRAM, "", {"--headless", "--settings", dir.File("velmora.json")},
                {"-u", "QT_QPA_PLATFORM"});
    const std::string proc = "/proc/" + std::to_string(run.pid);
    ASSERT_TRUE(run.Until([&] { return ReadFile(proc + "/comm") == "velmora-headles\n"; }, "the hand-over"))
        << "comm: " << ReadFile(proc + "/comm");
    if (::geteuid() == 0) {
        // On the private test link this process shares with its children.
        const auto joined = [] {
            size_t count = 0;
            for (const auto &[device, groups] : IgmpMemberships())
                count += groups.count("239.7.7.1") + groups.count("239.7.7.2") + groups.count("239.7.7.3");
            return count == 3;
        };
        EXPECT_TRUE(run.Until(joined, "the headless run joins the groups"));
    }
    EXPECT_EQ(ReadFile(proc + "/maps").find("libQt6"), std::string::npos) << "nothing of Qt stays loaded";
    EXPECT_TRUE(run.StopsWith(SIGTERM, 0));
    EXPECT_EQ(ReadFile(dir.File("velmora.json")), stored) << "a headless run never writes the settings";

    // --check needs no display either, and says what is wrong.
    settings.multicast.groups.push_back("239.7.7");
    settings.multicast.groups.push_back("not a group");
    Store(settings);
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + std::string(VELMORA_PROGRAM)
        + " --check --settings " + dir.File("velmora.json") + " >" + dir.File("out") + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string out = ReadFile(dir.File("out"));
    EXPECT_NE(out.find("line 2: IPv4 group 239.7.7.2, label \"feed\""), std::string::npos) << out;
    EXPECT_NE(out.find("line 5: refused"), std::string::npos) << out;
}

} // namespace
