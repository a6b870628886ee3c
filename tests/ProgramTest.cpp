// The real program binary, started as a user would start it: a copy in a
// temporary directory with its settings file beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "LogLines.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestNetwork.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A sanitized build starts and ends several times slower; its limits grow
// with it so that they still measure the program, not the instrumentation.
#ifdef VELMORA_SANITIZED
constexpr int Slowdown = 4;
#else
constexpr int Slowdown = 1;
#endif

class Program {
public:
    // Starts `path`, inside the namespace `netns` when one is given.
    Program(const std::string &path, const std::string &netns)
    {
        std::vector<std::string> args;
        if (!netns.empty())
            args = {"/usr/bin/env", "ip", "netns", "exec", netns};
        args.push_back(path);
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "DISPLAY=", 8) != 0)
                env.emplace_back(*e);
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
    }

    ~Program()
    {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The exit status, or -1 when the program is still running after `limit`.
    int Stop(int signal, std::chrono::milliseconds limit)
    {
        ::kill(pid, signal);
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    pid_t pid = -1;

private:
    bool exited = false;
};

template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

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
    EXPECT_EQ(LoggedMessages(ReadFile(dir.File("velmora.log"))), std::vector<std::string>{"Application started"});
    ASSERT_EQ(RunOnce(netns), 0);
    EXPECT_EQ(LoggedMessages(ReadFile(dir.File("velmora.log"))),
              (std::vector<std::string>{"Application started", "Application started"}));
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
              (std::vector<std::string>{"Application started", "Failed to bind to 10.9.9.9 address"}));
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

    Program run(program, network.joiner);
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

} // namespace
