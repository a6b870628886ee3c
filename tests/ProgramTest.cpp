// The real program binary, started as a user would start it: a copy in a
// temporary directory with its settings file beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "ChildProcess.h"
#include "LogLines.h"
#include "PrivateNetwork.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestNetwork.h"
#include "WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The programs these tests start join on a test link, not on the host's network.
testing::Environment *const privateNetwork = testing::AddGlobalTestEnvironment(new PrivateNetwork);

// A sanitized build starts and ends several times slower; its limits grow
// with it so that they still measure the program, not the instrumentation.
#ifdef VELMORA_SANITIZED
constexpr int Slowdown = 4;
#else
constexpr int Slowdown = 1;
#endif

// The program on the offscreen platform, inside the namespace `netns` when
// one is given, under `wrapper` (a command and its arguments) when one is given.
class Program : public ChildProcess {
public:
    Program(const std::string &path, const std::string &netns, const std::vector<std::string> &arguments = {},
            const std::vector<std::string> &wrapper = {})
        : ChildProcess(Command(path, netns, arguments, wrapper), Offscreen())
    {
    }

private:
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

    // Runs the program once until it is up, then asks it to close.
    int RunOnce(const std::string &netns = "")
    {
        Program run(program, netns);
        std::this_thread::sleep_for(Slowdown * 1200ms);
        return run.Stop(SIGTERM, Slowdown * 2000ms);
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

    ASSERT_EQ(RunOnce(netns), 0);
    const std::vector<std::string> once = {"Application started", "Joined 0 groups on 0.0.0.0"};
    EXPECT_EQ(LoggedMessages(ReadFile(dir.File("velmora.log"))), once);
    ASSERT_EQ(RunOnce(netns), 0);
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

    // After 1.2 s the join has failed and its warning box is open.
    ASSERT_EQ(RunOnce(netns), 0);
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
    ASSERT_TRUE(WaitFor(allJoined, Slowdown * 1000ms)) << "all 30 groups within a second of the start";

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

    EXPECT_EQ(run.Stop(SIGTERM, Slowdown * 2000ms), 0);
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
    std::this_thread::sleep_for(Slowdown * 1200ms);
    ASSERT_EQ(run.Stop(SIGTERM, Slowdown * 2000ms), 0);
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
    Program first(program, "");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.File("velmora.json.lock")); }, Slowdown * 2000ms));
    std::this_thread::sleep_for(Slowdown * 300ms);

    const auto started = Clock::now();
    Program second(program, "");
    EXPECT_EQ(second.Wait(Slowdown * 1000ms), 0) << "the second start ends within a second";
    std::cout << "second start ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";

    // One on another settings file keeps running beside the first.
    Program third(program, "", other);
    EXPECT_EQ(third.Wait(Slowdown * 1500ms), -1) << "a copy on another file runs";
    EXPECT_EQ(first.Stop(SIGTERM, Slowdown * 2000ms), 0);
    EXPECT_EQ(third.Stop(SIGTERM, Slowdown * 2000ms), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.File("other.json")));
}

TEST_F(ProgramTest, TheLockOfAKilledCopyIsTakenOver)
{
    Settings settings;
    settings.multicast.groups = {"239.6.6.6"};
    Store(settings);
    {
        Program crashed(program, "");
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.File("velmora.json.lock")); },
                            Slowdown * 2000ms));
        std::this_thread::sleep_for(Slowdown * 300ms);
        EXPECT_EQ(crashed.Stop(SIGKILL, Slowdown * 2000ms), 128 + SIGKILL);
    }
    ASSERT_TRUE(std::filesystem::exists(dir.File("velmora.json.lock"))) << "a killed copy leaves its lock";

    Program next(program, "");
    EXPECT_EQ(next.Wait(Slowdown * 1500ms), -1) << "the next start runs";
    EXPECT_EQ(next.Stop(SIGTERM, Slowdown * 2000ms), 0);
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
        const auto spawned = Clock::now();
        Program run(program, "");
        const auto end = spawned + Slowdown * 2000ms;
        while (!Catches(run.pid, SIGINT) && Clock::now() < end)
            std::this_thread::sleep_for(50us);
        ASSERT_TRUE(Catches(run.pid, SIGINT));
        const auto handled = Clock::now();
        caughtBeforeThePlatform += PlatformLoaded(run.pid) ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        EXPECT_EQ(run.Stop(SIGINT, Slowdown * 3000ms), 0);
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
        settings.multicast.groups.assign(3000, "239.5.5.5");
        Store(settings);
        Program run(program, "");
        std::this_thread::sleep_for(Slowdown * 1200ms);
        ::kill(run.pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        EXPECT_EQ(run.Stop(SIGTERM, Slowdown * 3000ms), 0);
        EXPECT_EQ(Stored().multicast.groups, settings.multicast.groups);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2) << "program and settings only";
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
    size_t joined = 0;
    {
        ScopedNetns inJoiner(network.joiner);
        // The join has ended when the table stops growing.
        size_t last = 0;
        const auto settled = [&] {
            joined = IgmpMemberships()[TestNetwork::JoinerDevice].size();
            const bool done = joined > 1000 && joined == last;
            last = joined;
            std::this_thread::sleep_for(200ms);
            return done;
        };
        ASSERT_TRUE(WaitFor(settled, Slowdown * 10000ms));
    }
    EXPECT_GT(joined, 10000u) << "what was joined is kept";
    EXPECT_LT(joined, 25000u);
    EXPECT_EQ(::kill(run.pid, 0), 0) << "the program still runs";
    // Closing nearly a thousand sockets makes the kernel leave every group
    // they hold, which takes seconds on a busy machine: the limit is for a
    // hang, not a measure.
    EXPECT_EQ(run.Stop(SIGTERM, Slowdown * 20000ms), 0);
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
    ASSERT_TRUE(WaitFor([&] { return ReadFile(proc + "/comm") == "velmora-headles\n"; }, Slowdown * 2000ms))
        << "comm: " << ReadFile(proc + "/comm");
    if (::geteuid() == 0) {
        // On the private test link this process shares with its children.
        const auto joined = [] {
            size_t count = 0;
            for (const auto &[device, groups] : IgmpMemberships())
                count += groups.count("239.7.7.1") + groups.count("239.7.7.2") + groups.count("239.7.7.3");
            return count == 3;
        };
        EXPECT_TRUE(WaitFor(joined, Slowdown * 2000ms)) << "the headless run joins the groups";
    }
    EXPECT_EQ(ReadFile(proc + "/maps").find("libQt6"), std::string::npos) << "nothing of Qt stays loaded";
    EXPECT_EQ(run.Stop(SIGTERM, Slowdown * 2000ms), 0);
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
