// The real programs with a settings path that is no regular file: links to
// device nodes made in the test folder, a FIFO, a socket and a folder. No
// program may hang on it, read from it or write to it; each says why it
// cannot use it. And the owner's settings file at mode 000 over three
// starts of the window program keeps the original list.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "PrivateNetwork.h"
#include "Settings.h"
#include "Slowdown.h"
#include "SmallMount.h"
#include "NonRegularFiles.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

// The window programs these tests start join on a test link, not on the
// host's network.
testing::Environment *const privateNetwork = testing::AddGlobalTestEnvironment(new PrivateNetwork);

constexpr uid_t Nobody = 65534;
const std::vector<std::string> AsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "--"};

class SettingsPathProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
    }

    // A program of the project on the settings file, its standard error
    // into `err`, under `wrapper` when one is given.
    std::unique_ptr<ChildProcess> Start(const std::string &program, std::vector<std::string> arguments,
                                        const std::string &err, const std::vector<std::string> &wrapper = {})
    {
        std::vector<std::string> command = wrapper;
        command.push_back(program);
        command.insert(command.end(), arguments.begin(), arguments.end());
        SpawnOptions options;
        options.setEnv = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime, "HOME=" + dir.path.string()};
        options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM"};
        options.err = err;
        options.out = dir.File("stdout");
        return std::make_unique<ChildProcess>(command, options);
    }

    // Whether the window program is up: a second start on the same settings
    // file hands over, and ends with 0, only once the first one's main
    // window runs its event loop.
    bool WindowIsUp(ChildProcess &window, const std::vector<std::string> &wrapper = {})
    {
        const bool claimed = WaitFor([&] { return std::filesystem::exists(settings + ".lock"); }, Slowdown * 10000ms);
        if (!claimed)
            return false;
        for (int probe = 0; probe < 20 * Slowdown; ++probe) {
            if (window.Wait(0ms) != -1)
                return false; // ended by itself
            auto second = Start(VELMORA_PROGRAM, {"--settings", settings}, dir.File("probe-stderr"), wrapper);
            if (second->Wait(Slowdown * 5000ms) == 0)
                return true;
        }
        return false;
    }

    TempDir dir;
    std::string runtime = dir.File("run");
    std::string settings = dir.File("velmora.json");
};

// Each kind of node, named through a link as a user's settings path would
// be, for the window, the headless program and --check.
TEST_F(SettingsPathProgramTest, NodesThatAreNoRegularFileAreNeitherWaitedForNorTouched)
{
    for (const SpecialFile &special : SpecialFiles()) {
        if (special.needsRoot && ::geteuid() != 0) {
            std::printf("[ skipped  ] %s: making a device node needs root\n", special.kind);
            continue;
        }
        SCOPED_TRACE(special.kind);
        const std::string node = dir.File("node");
        std::filesystem::remove_all(node);
        std::filesystem::remove(settings);
        ASSERT_TRUE(special.make(node));
        ASSERT_EQ(::symlink("node", settings.c_str()), 0);
        const NodeIdentity before = IdentityOf(node);

        {
            SCOPED_TRACE("window");
            const std::string err = dir.File("window-stderr");
            auto window = Start(VELMORA_PROGRAM, {"--settings", settings}, err);
            ASSERT_TRUE(WindowIsUp(*window)) << "the window never came up: " << ReadFile(err);
            EXPECT_EQ(window->Stop(SIGTERM, Slowdown * 5000ms), 0) << ReadFile(err);
            EXPECT_NE(ReadFile(err).find("velmora: could not save the settings to " + settings + ": "
                                         + special.reason + "\n"),
                      std::string::npos)
                << ReadFile(err);
        }
        for (const bool check : {false, true}) {
            SCOPED_TRACE(check ? "--check" : "headless");
            const std::string err = dir.File("headless-stderr");
            std::vector<std::string> arguments = {"--settings", settings};
            if (check)
                arguments.insert(arguments.begin(), "--check");
            auto run = Start(VELMORA_HEADLESS, arguments, err);
            const int status = run->Wait(Slowdown * 5000ms);
            EXPECT_NE(status, -1) << "still running";
            EXPECT_GT(status, 0) << "the status for a file that cannot be read";
            EXPECT_LT(status, 128) << "ended by a signal";
            EXPECT_NE(ReadFile(err).find("Cannot read the settings file " + settings + ": " + special.reason),
                      std::string::npos)
                << ReadFile(err);
        }
        EXPECT_EQ(IdentityOf(node), before) << "the node is still the one made";
        EXPECT_TRUE(std::filesystem::is_symlink(settings));
        for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.rfind("velmora.json", 0) != 0 || name == "velmora.json") << name << " was made";
        }
    }
}

// The owner's own settings file, unreadable to its owner: the first start
// keeps it as the backup, and what it writes must be readable, or the next
// start would take that for damaged too and keep it over the original.
TEST_F(SettingsPathProgramTest, ModeZeroOverThreeStartsKeepsTheOriginalList)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: running the program as the user nobody needs root";
    Settings original;
    original.multicast.groups.clear();
    for (int i = 0; i < 2000; ++i)
        original.multicast.groups.push_back("239.7." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    ASSERT_EQ(original.Write(settings), 0);
    const std::string originalText = ReadFile(settings);
    ::chmod(settings.c_str(), 0);
    for (const std::string &path : {dir.path.string(), settings, runtime})
        ASSERT_EQ(::chown(path.c_str(), Nobody, Nobody), 0);
    ::chmod(dir.path.c_str(), 0755);

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const std::string err = dir.File("stderr-" + std::to_string(start));
        auto window = Start(VELMORA_PROGRAM, {"--settings", settings}, err, AsNobody);
        ASSERT_TRUE(WindowIsUp(*window, AsNobody)) << "the window never came up: " << ReadFile(err);
        ASSERT_EQ(window->Stop(SIGTERM, Slowdown * 5000ms), 0) << ReadFile(err);
        EXPECT_EQ(ReadFile(err).find("could not save"), std::string::npos) << ReadFile(err);
        struct stat info {};
        ASSERT_EQ(::stat(settings.c_str(), &info), 0);
        EXPECT_NE(info.st_mode & S_IRUSR, 0u) << "the new file is readable to its owner";
        EXPECT_EQ(info.st_uid, Nobody);
        EXPECT_EQ(ReadFile(settings + ".bak"), originalText);
        EXPECT_FALSE(std::filesystem::exists(settings + ".bak.1")) << "a later start took its own file for damaged";
    }
    Settings last;
    ASSERT_EQ(last.Read(settings, {1920, 1080}), 0);
    EXPECT_EQ(last.multicast.groups, Settings().multicast.groups) << "the defaults the first start ran on";
}

// A log file on a full disk, for both programs: each says so once on
// standard error (the headless program's log lines go there too) and runs
// on. The log file is a link into a small full tmpfs, so that the settings
// file and the window's lock stay on a file system with room.
TEST_F(SettingsPathProgramTest, LogFileOnAFullDiskIsReportedOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: mounting a small tmpfs needs root";
    const SmallMount small(dir.File("small"), "size=64k");
    if (!small.mounted)
        GTEST_SKIP() << "Skipped: cannot mount a tmpfs here";
    {
        std::ofstream filler(small.path + "/filler", std::ios::binary);
        for (int i = 0; i < 32 && filler; ++i)
            filler << std::string(4096, 'f');
    }
    const std::string logFile = small.path + "/velmora.log";
    ASSERT_EQ(::symlink(logFile.c_str(), dir.File("velmora.log").c_str()), 0);
    Settings stored;
    stored.Logging.LogToFile = true;
    stored.Logging.Flush = true;
    stored.multicast.groups.clear();
    ASSERT_EQ(stored.Write(settings), 0);
    const std::string report = "velmora: The log file " + dir.File("velmora.log")
        + " cannot be written: No space left on device; its lines wait in memory until it can\n";

    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "headless");
        const std::string err = dir.File(window ? "window-stderr" : "headless-stderr");
        auto run = Start(window ? VELMORA_PROGRAM : VELMORA_HEADLESS, {"--settings", settings}, err);
        if (window) {
            ASSERT_TRUE(WindowIsUp(*run)) << ReadFile(err);
        }
        const std::string reported = window ? report : report.substr(std::string("velmora: ").size());
        EXPECT_TRUE(WaitFor([&] { return ReadFile(err).find(reported) != std::string::npos; }, Slowdown * 10000ms))
            << ReadFile(err);
        EXPECT_EQ(run->Stop(SIGTERM, Slowdown * 5000ms), 0);
        const std::string text = ReadFile(err);
        const size_t first = text.find(reported);
        EXPECT_EQ(text.find(reported, first + 1), std::string::npos) << "reported more than once: " << text;
    }
}

// The headless program at a small log size limit: its standard error has
// every line, and the log file with its one kept generation must be exactly
// the latest of them.
TEST_F(SettingsPathProgramTest, HeadlessLogRotationKeepsTheEarlierLinesInTheKeptGeneration)
{
    Settings stored;
    stored.Logging.LogToFile = true;
    stored.Logging.Flush = true;
    stored.Logging.MaxFileSize = 80; // about two lines
    stored.multicast.groups.clear();
    ASSERT_EQ(stored.Write(settings), 0);
    const std::string err = dir.File("stderr");
    auto run = Start(VELMORA_HEADLESS, {"--settings", settings}, err);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(err).find("No groups are listed") != std::string::npos; }, Slowdown * 10000ms))
        << ReadFile(err);
    EXPECT_EQ(run->Stop(SIGTERM, Slowdown * 5000ms), 0);

    const std::string all = ReadFile(err), older = ReadFile(dir.File("velmora.log.1")),
                      current = ReadFile(dir.File("velmora.log"));
    EXPECT_NE(all.find("Stopped by SIGTERM\n"), std::string::npos) << all;
    EXPECT_FALSE(older.empty()) << "the limit was passed, so a generation was kept";
    EXPECT_LE(current.size(), 80u) << current;
    const std::string kept = older + current;
    ASSERT_LE(kept.size(), all.size()) << kept;
    EXPECT_EQ(all.substr(all.size() - kept.size()), kept) << "the latest lines, whole and in order";
    EXPECT_EQ(current.find("Stopped by SIGTERM\n") + std::string("Stopped by SIGTERM\n").size(), current.size())
        << current;
}

} // namespace
