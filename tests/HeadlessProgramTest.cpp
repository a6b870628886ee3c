// The real headless program as a child process: its command line, --check,
// a settings file it cannot use, and a run in a test network that joins,
// holds and drops the memberships.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

#include "ChildProcess.h"
#include "PrivateNetwork.h"
#include "Settings.h"
#include "TempDir.h"
#include "SharedNetwork.h"
#include "TestNetwork.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

// The runs these tests start join on a test link, not on the host's network.
testing::Environment *const privateNetwork = testing::AddGlobalTestEnvironment(new PrivateNetwork);

#ifdef VELMORA_SANITIZED
constexpr int Slowdown = 4;
#else
constexpr int Slowdown = 1;
#endif

const std::string Program = VELMORA_HEADLESS;
const std::regex TimedLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*)");

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start) + " (no line break)");
    return lines;
}

struct ChildOptions {
    std::vector<std::string> prefix;    // e.g. ip netns exec NAME
    std::vector<std::string> extraEnv;  // NAME=value
    std::string errFile;                // standard error into this file, else a fresh one
    std::string program = Program;
    bool closeStandard = false;         // start with descriptors 0 to 2 closed
};

// The program started with a given command line and environment, its
// standard output and error going to files in `dir`.
class Child : public ChildProcess {
public:
    using Options = ChildOptions;

    Child(const TempDir &dir, const std::vector<std::string> &arguments, const Options &options = {})
        : Child(Files(dir, options), arguments, options)
    {
    }

    std::string Out() const { return ReadFile(out); }
    std::string Err() const { return ReadFile(err); }
    bool ErrHas(const std::string &text) const { return Err().find(text) != std::string::npos; }

private:
    using OutAndErr = std::pair<std::string, std::string>;

    Child(const OutAndErr &files, const std::vector<std::string> &arguments, const Options &options)
        : ChildProcess(Command(arguments, options), Spawn(files, options)), out(files.first), err(files.second)
    {
    }

    static OutAndErr Files(const TempDir &dir, const Options &options)
    {
        const std::string number = std::to_string(++serial);
        return {dir.File("stdout-" + number), options.errFile.empty() ? dir.File("stderr-" + number) : options.errFile};
    }

    static std::vector<std::string> Command(const std::vector<std::string> &arguments, const Options &options)
    {
        std::vector<std::string> args = options.prefix;
        args.push_back(options.program);
        args.insert(args.end(), arguments.begin(), arguments.end());
        return args;
    }

    // A server's environment: no display of any kind, no toolkit settings.
    static SpawnOptions Spawn(const OutAndErr &files, const Options &options)
    {
        SpawnOptions spawn;
        spawn.setEnv = options.extraEnv;
        spawn.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "JOURNAL_STREAM"};
        spawn.closeStandard = options.closeStandard;
        if (!options.closeStandard) {
            spawn.out = files.first;
            spawn.err = files.second;
        }
        return spawn;
    }

    static inline int serial = 0;
    std::string out, err;
};

// Runs to the end and returns the status; a hang counts as a failure.
int RunToEnd(Child &child)
{
    const int status = child.Wait(Slowdown * 5000ms);
    EXPECT_NE(status, -1) << "still running";
    return status;
}

std::string Output(const std::string &command)
{
    std::string text;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

TEST(HeadlessProgramTest, LinksNoQtLibrary)
{
    const std::string needed = Output("readelf -d '" + Program + "' 2>&1 | grep NEEDED");
    ASSERT_NE(needed.find("libc.so"), std::string::npos) << "readelf listed no libraries:\n" << needed;
    EXPECT_EQ(needed.find("Qt"), std::string::npos) << needed;
    // Nor through another library.
    const std::string loaded = Output("ldd '" + Program + "' 2>&1");
    ASSERT_NE(loaded.find("libjsoncpp"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("Qt"), std::string::npos) << loaded;
}

TEST(HeadlessProgramTest, CommandLine)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;      // the start of standard output
        std::string errPart;  // a part of standard error
    };
    const Case cases[] = {
        {{"--version"}, 0, "velmora 0.0.1.0\n", ""},
        {{"--headless", "--help"}, 0, "Usage: ", ""},
        {{"--check", "--bogus"}, 2, "", "unknown argument: --bogus"},
        {{"--settings"}, 2, "", "--settings needs a file name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.front());
        Child child(dir, c.arguments);
        EXPECT_EQ(RunToEnd(child), c.status);
        EXPECT_TRUE(child.Out().starts_with(c.out)) << child.Out();
        EXPECT_NE(child.Err().find(c.errPart), std::string::npos) << child.Err();
    }
}

TEST(HeadlessProgramTest, CheckTable)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *text; // nullptr: no such file
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"every-form.json",
         "// what this file is for\n"
         "{ \"multicast\" : { \"bindAddress\" : \"192.0.2.1\", \"groups\" : [\n"
         "  \"239.1.1.1\", \"# feeds\", \"\", \"192.0.2.9@232.1.1.1 feed A\", \"ff3e::8000:1\",\n"
         "  \"[2001:db8::5]@[ff3e::8000:2]\", \"239.2.0.0/28\", \"239.3.0.1-239.3.0.3 three\", \"239.1.1 short\" ] } }\n",
         0,
         "bind address 192.0.2.1\n"
         "line 1: IPv4 group 239.1.1.1\n"
         "line 4: IPv4 source 192.0.2.9 group 232.1.1.1, label \"feed A\"\n"
         "line 5: IPv6 group ff3e::8000:1\n"
         "line 6: IPv6 source 2001:db8::5 group ff3e::8000:2\n"
         "line 7: IPv4 groups 239.2.0.0 to 239.2.0.15 (16 groups)\n"
         "line 8: IPv4 groups 239.3.0.1 to 239.3.0.3 (3 groups), label \"three\"\n"
         "line 9: IPv4 group 239.1.0.1 (written \"239.1.1\"), label \"short\"\n"
         "valid: 7 entries, 24 groups to join, 0 refused\n",
         ""},
        {"refused.json",
         R"({ "multicast" : { "groups" : [ "239.1.1.1", "10.0.0.1", "011.1.1.1", "239.1.1.0/16", "feed" ] } })",
         1,
         "bind address 0.0.0.0\n"
         "line 1: IPv4 group 239.1.1.1\n"
         "line 2: refused: 10.0.0.1 is not a multicast group; the system refuses to join it\n"
         "line 3: refused: \"011.1.1.1\" is 9.1.1.1, which is not a multicast group; the system refuses to join it\n"
         "line 4: refused: \"239.1.1.0/16\" has host bits set; the range is written 239.1.0.0/16\n"
         "line 5: refused: \"feed\" is not a group address; a line holds an IPv4 group (239.1.1.1), "
         "a source and group (192.0.2.1@232.1.1.1), an IPv6 group (ff3e::1), an IPv6 source and group "
         "([2001:db8::1]@[ff3e::1]) or an IPv4 range (239.1.1.1-239.1.1.100 or 239.1.1.0/28, also after "
         "a source and @), optionally followed by a blank and a label\n"
         "invalid: 5 entries, 1 group to join, 4 refused\n",
         ""},
        // The window's placement is valid and of no account here.
        {"window-keys.json", R"({ "frmMain" : { "AppWidth" : 400, "Maximized" : true }, "multicast" : { "groups" : [] } })",
         0, "bind address 0.0.0.0\nvalid: 0 entries, 0 groups to join, 0 refused\n", ""},
        {"bad-bind.json", R"({ "multicast" : { "bindAddress" : "eth0", "groups" : [] } })", 1,
         "bind address \"eth0\": refused: not an IPv4 address, so nothing can be joined\n"
         "invalid: 0 entries, 0 groups to join, 0 refused\n",
         ""},
        // No built-in list stands in for one that is not there.
        {"no-keys.json", "{}", 3, "",
         "The settings file @ is not a valid settings file: multicast: missing; the groups to join are listed there "
         "(line 1, column 1)\n"},
        {"no-groups-key.json", R"({ "multicast" : { "bindAddress" : "0.0.0.0" } })", 3, "",
         "The settings file @ is not a valid settings file: multicast.groups: missing; list the groups to join, or [] "
         "for none (line 1, column 17)\n"},
        {"groups-string.json", R"({ "multicast" : { "groups" : "239.1.1.1" } })", 3, "",
         "The settings file @ is not a valid settings file: multicast.groups: expected a list of strings, found a "
         "string (line 1, column 30)\n"},
        {"misspelt.json", R"({ "multicast" : { "bindaddress" : "192.0.2.1", "group" : [ "239.1.1.1" ], "groups" : [] } })", 3, "",
         "The settings file @ is not a valid settings file: multicast.bindaddress: unknown key; did you mean "
         "multicast.bindAddress? (line 1, column 35); multicast.group: unknown key; did you mean multicast.groups? "
         "(line 1, column 58)\n"},
        {"string-bool.json", R"({ "Logging" : { "LogToFile" : "false" }, "multicast" : { "groups" : [] } })", 3, "",
         "The settings file @ is not a valid settings file: Logging.LogToFile: expected true or false, found a string "
         "(line 1, column 31)\n"},
        {"huge-size.json", R"({ "Logging" : { "MaxFileSize" : 4000000000 }, "multicast" : { "groups" : [] } })", 3, "",
         "The settings file @ is not a valid settings file: Logging.MaxFileSize: expected a whole number from 0 to "
         "1073741824, found a number (4000000000) (line 1, column 33)\n"},
        {"list-root.json", R"([ "239.1.1.1" ])", 3, "",
         "The settings file @ is not a valid settings file: the document: expected an object, found a list (line 1, "
         "column 1)\n"},
        {"damaged.json", "{ \"multicast\" : ", 3, "",
         "The settings file @ is not a valid JSON document: line 1, column 17: Syntax error: value, object or array expected.\n"},
        {"wrong-kind.json", R"({ "multicast" : { "groups" : [ "239.1.1.1", 7 ] } })", 3, "",
         "The settings file @ is not a valid settings file: multicast.groups[1]: expected a string, found a number (7) "
         "(line 1, column 45)\n"},
        {"missing.json", nullptr, 3, "", "Cannot read the settings file @: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        if (c.text)
            WriteFile(file, c.text);
        std::string err = c.err;
        if (const auto at = err.find('@'); at != std::string::npos)
            err.replace(at, 1, file);
        Child child(dir, {"--check", "--settings", file});
        EXPECT_EQ(RunToEnd(child), c.status);
        EXPECT_EQ(child.Out(), c.out);
        EXPECT_EQ(child.Err(), err);
        if (c.text) {
            EXPECT_EQ(ReadFile(file), c.text) << "--check changed the file";
        }
    }
}

TEST(HeadlessProgramTest, WithoutSettingsOptionTheFileBesideItIsRead)
{
    TempDir dir;
    Child::Options copy;
    copy.program = dir.File("velmora-headless");
    std::filesystem::copy_file(Program, copy.program);
    WriteFile(dir.File("velmora.json"), R"({ "multicast" : { "groups" : [ "239.8.8.8" ] } })");
    Child child(dir, {"--check"}, copy);
    EXPECT_EQ(RunToEnd(child), 0) << child.Err();
    EXPECT_NE(child.Out().find("line 1: IPv4 group 239.8.8.8\n"), std::string::npos) << child.Out();
}

TEST(HeadlessProgramTest, SettingsThatCannotBeUsedEndTheRunWithStatusThree)
{
    TempDir dir;
    WriteFile(dir.File("garbage.json"), "\x7f" "ELF not settings");
    WriteFile(dir.File("wrong-kind.json"), R"({ "multicast" : { "bindAddress" : 17 } })");
    std::filesystem::create_directory(dir.File("folder.json"));
    // Read-protected from the user who runs it: root reads anything, so
    // root runs it as nobody.
    WriteFile(dir.File("locked.json"), "{}");
    ::chmod(dir.File("locked.json").c_str(), 0);
    ::chmod(dir.path.c_str(), 0755);
    Child::Options asUser;
    if (::geteuid() == 0)
        asUser.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

    struct Case {
        const char *name;
        std::string line;
        Child::Options options;
    };
    const Case cases[] = {
        {"garbage.json", "is not a valid JSON document: line 1, column 1: Syntax error: value, object or array expected.", {}},
        {"wrong-kind.json", "is not a valid settings file: multicast.groups: missing; list the groups to join, or [] "
                            "for none (line 1, column 17); multicast.bindAddress: expected a string, found a number (17) "
                            "(line 1, column 35)", {}},
        {"folder.json", ": Is a directory", {}},
        {"missing.json", ": No such file or directory", {}},
        {"locked.json", ": Permission denied", asUser},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Child child(dir, {"--settings", dir.File(c.name)}, c.options);
        EXPECT_EQ(RunToEnd(child), 3);
        const auto lines = Lines(child.Err());
        ASSERT_EQ(lines.size(), 1u) << child.Err();
        EXPECT_TRUE(std::regex_match(lines[0], TimedLine)) << lines[0];
        EXPECT_NE(lines[0].find(dir.File(c.name)), std::string::npos) << "names the file: " << lines[0];
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        EXPECT_FALSE(std::filesystem::exists(dir.File("missing.json")));
    }
}

// A run that joins nothing, so that it needs no test network.
TEST(HeadlessProgramTest, StandardErrorLinesCarryTheTimeExceptForTheJournal)
{
    TempDir dir;
    const std::string settings = dir.File("quiet.json");
    WriteFile(settings, R"({ "multicast" : { "groups" : [] } })");

    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "plain");
        // The journal names its stream by device and inode. The child's
        // standard error is a file made here, so its numbers are known.
        Child::Options options;
        options.errFile = dir.File(journal ? "stderr-journal" : "stderr-plain");
        WriteFile(options.errFile, "");
        struct stat status {};
        ASSERT_EQ(::stat(options.errFile.c_str(), &status), 0);
        if (journal)
            options.extraEnv = {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)};

        Child child(dir, {"--settings", settings}, options);
        // Past the start-up join, so that its lines are there too.
        ASSERT_TRUE(WaitFor([&] { return child.ErrHas("No groups are listed"); }, Slowdown * 2000ms)) << child.Err();
        EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0);
        const auto lines = Lines(child.Err());
        ASSERT_GE(lines.size(), 2u) << child.Err();
        for (const auto &line : lines)
            EXPECT_EQ(std::regex_match(line, TimedLine), !journal) << line;
        EXPECT_TRUE(lines.front().ends_with("Application started")) << lines.front();
        EXPECT_TRUE(lines.back().ends_with("Stopped by SIGTERM")) << lines.back();
        EXPECT_EQ(ReadFile(settings), R"({ "multicast" : { "groups" : [] } })");
    }
}

TEST(HeadlessProgramTest, StopBeforeTheFirstJoinEndsAtOnce)
{
    TempDir dir;
    const std::string settings = dir.File("quiet.json");
    WriteFile(settings, R"({ "multicast" : { "groups" : [] } })");
    Child child(dir, {"--settings", settings});
    ASSERT_TRUE(WaitFor([&] { return child.ErrHas("Application started"); }, Slowdown * 2000ms)) << child.Err();
    EXPECT_EQ(child.Stop(SIGINT, Slowdown * 400ms), 0) << child.Err();
    EXPECT_FALSE(child.ErrHas("Joined")) << child.Err();
    EXPECT_TRUE(child.ErrHas("Stopped by SIGINT")) << child.Err();
}

TEST(HeadlessProgramTest, StartedWithoutStandardDescriptorsItLogsToTheFileOnly)
{
    TempDir dir;
    const std::string settings = dir.File("quiet.json");
    WriteFile(settings, R"({ "Logging" : { "LogToFile" : true, "Flush" : true }, "multicast" : { "groups" : [] } })");
    Child::Options closed;
    closed.closeStandard = true;
    Child child(dir, {"--settings", settings}, closed);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.File("quiet.log")).find("No groups are listed") != std::string::npos; },
                        Slowdown * 2000ms)) << ReadFile(dir.File("quiet.log"));
    // Its log lines went nowhere else: the numbers 0 to 2 are not its sockets.
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(child.pid) + "/fd/" + std::to_string(fd), error);
        EXPECT_EQ(target.string(), "/dev/null") << fd;
    }
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0);
}

// Thirty groups on the joining end of the test network.
std::vector<std::string> ServiceGroups()
{
    std::vector<std::string> groups;
    for (int i = 1; i <= 30; ++i)
        groups.push_back("239.5.0." + std::to_string(i));
    return groups;
}

// Those groups in a settings file written by hand the way an administrator
// would: a comment, a layout of its own.
std::string ServiceSettings(bool logToFile)
{
    const std::vector<std::string> list = ServiceGroups();
    std::string groups;
    for (size_t i = 0; i < list.size(); ++i)
        groups += std::string(i == 0 ? "" : ",") + (i % 5 == 0 ? "\n      " : " ") + "\"" + list[i] + "\"";
    return "// groups for the test feed\n"
           "{\n"
           "  \"Logging\": { \"LogToFile\": " + std::string(logToFile ? "true" : "false") + ", \"Flush\": false },\n"
           "  \"multicast\": {\n"
           "    \"bindAddress\": \"" + std::string(TestNetwork::JoinerAddress) + "\",\n"
           "    \"groups\": [" + groups + " ]\n"
           "  }\n"
           "}\n";
}

size_t JoinedHere(const std::vector<std::string> &groups)
{
    const auto joined = IgmpMemberships()[TestNetwork::JoinerDevice];
    size_t n = 0;
    for (const auto &group : groups)
        n += joined.count(group);
    return n;
}

class HeadlessRunTest : public SharedNetworkTest<TestNetwork> {
protected:

    Child::Options InJoiner(bool asNobody = false) const
    {
        Child::Options options;
        options.prefix = {"/usr/bin/env", "ip", "netns", "exec", network->joiner};
        if (asNobody) {
            // As a service's throw-away user would: no privilege, none to gain.
            for (const char *arg : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "--no-new-privs", "--"})
                options.prefix.push_back(arg);
        }
        return options;
    }

    TempDir dir;
    const std::string settingsFile = dir.File("service.json");
    const std::vector<std::string> groups = ServiceGroups();
};

TEST_F(HeadlessRunTest, HoldsTheGroupsUntilAStopSignal)
{
    const std::string text = ServiceSettings(true);
    WriteFile(settingsFile, text);
    const std::string logFile = dir.File("service.log");

    for (const auto &[signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(logFile);
        Child child(dir, {"--settings", settingsFile}, InJoiner());
        ASSERT_TRUE(WaitFor([&] { return JoinedHere(groups) == groups.size(); }, Slowdown * 1500ms))
            << JoinedHere(groups) << " of 30 joined\n" << child.Err();

        // Nothing of the toolkit is in the process, not even loaded later.
        const std::string maps = ReadFile("/proc/" + std::to_string(child.pid) + "/maps");
        ASSERT_NE(maps.find("libjsoncpp"), std::string::npos) << "not the program's own map";
        EXPECT_EQ(maps.find("libQt"), std::string::npos);

        // The same lines in the log file.
        ASSERT_TRUE(WaitFor([&] { return child.ErrHas("Joined 30 groups on 192.0.2.1"); }, Slowdown * 1000ms))
            << child.Err();
        EXPECT_TRUE(WaitFor([&] { return ReadFile(logFile) == child.Err(); }, Slowdown * 1000ms))
            << "log file:\n" << ReadFile(logFile) << "standard error:\n" << child.Err();

        EXPECT_EQ(child.Stop(signal, Slowdown * 2000ms), 0) << child.Err();
        EXPECT_EQ(JoinedHere(groups), 0u) << "memberships left after the end";
        EXPECT_EQ(ReadFile(settingsFile), text) << "the settings file changed";
        const auto lines = Lines(child.Err());
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().ends_with(std::string("Stopped by ") + name)) << child.Err();
        for (const auto &line : lines)
            EXPECT_TRUE(std::regex_match(line, TimedLine)) << line;
    }
}

TEST_F(HeadlessRunTest, JoinsAgainAfterTheInterfaceIsRemade)
{
    // The throw-away user of a service only reads its settings, and cannot
    // write a log file beside them.
    WriteFile(settingsFile, ServiceSettings(false));
    const std::string logged = dir.File("logged.json"), logFile = dir.File("logged.log");
    WriteFile(logged, ServiceSettings(true));
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(settingsFile.c_str(), 0644);

    for (const bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        Child child(dir, {"--settings", asNobody ? settingsFile : logged}, InJoiner(asNobody));
        ASSERT_TRUE(WaitFor([&] { return JoinedHere(groups) == groups.size(); }, Slowdown * 1500ms))
            << JoinedHere(groups) << " of 30 joined\n" << child.Err();

        // A change that costs no membership is logged with what the kernel holds.
        ASSERT_EQ(std::system(("ip -n " + network->joiner + " addr add 192.0.2.99/24 dev "
                               + TestNetwork::JoinerDevice).c_str()), 0);
        EXPECT_TRUE(WaitFor([&] { return child.ErrHas("Network change: 30 of 30 groups joined\n"); },
                            Slowdown * 2500ms)) << child.Err();
        EXPECT_FALSE(child.ErrHas("joined 30 groups again")) << child.Err();

        // A re-plugged adapter: the interface goes, and every membership with it.
        ASSERT_TRUE(network->RemakeLink()) << network->skipReason;
        EXPECT_TRUE(WaitFor([&] { return JoinedHere(groups) == groups.size(); }, Slowdown * 3000ms))
            << JoinedHere(groups) << " of 30 back\n" << child.Err();
        // Logged once the last request is answered, just after the table shows it.
        EXPECT_TRUE(WaitFor([&] { return child.ErrHas("Network change: joined 30 groups again"); }, Slowdown * 500ms))
            << child.Err();
        if (!asNobody) {
            // The line comes long after any other, so only the loop's own
            // flush brings it to the file: within a second, with flushing off.
            EXPECT_TRUE(WaitFor([&] { return ReadFile(logFile) == child.Err(); }, 1000ms))
                << "log file:\n" << ReadFile(logFile) << "standard error:\n" << child.Err();
        }
        EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
        EXPECT_EQ(JoinedHere(groups), 0u);
    }
}

TEST_F(HeadlessRunTest, CheckNamesWhatTheRunJoins)
{
    WriteFile(settingsFile, std::string("{ \"multicast\" : { \"bindAddress\" : \"") + TestNetwork::JoinerAddress
                                + "\", \"groups\" : [ \"# feed A\", \"\", \"239.7.0.1 first\", \"239.7.1.0/29\","
                                  " \"239.7.2.1-239.7.2.3 three\" ] } }");
    std::set<std::string> expected = {"239.7.0.1", "239.7.2.1", "239.7.2.2", "239.7.2.3"};
    for (int i = 0; i < 8; ++i)
        expected.insert("239.7.1." + std::to_string(i));

    Child check(dir, {"--check", "--settings", settingsFile});
    EXPECT_EQ(RunToEnd(check), 0) << check.Out() << check.Err();
    EXPECT_NE(check.Out().find("valid: 3 entries, 12 groups to join, 0 refused\n"), std::string::npos) << check.Out();

    Child run(dir, {"--settings", settingsFile}, InJoiner());
    const auto joined = [] {
        std::set<std::string> groups;
        auto table = IgmpMemberships();
        for (const auto &[group, users] : table[TestNetwork::JoinerDevice])
            if (group.starts_with("239.7."))
                groups.insert(group);
        return groups;
    };
    EXPECT_TRUE(WaitFor([&] { return joined() == expected; }, Slowdown * 1500ms))
        << joined().size() << " of the 12 groups\n" << run.Err();
    EXPECT_EQ(run.Stop(SIGTERM, Slowdown * 2000ms), 0) << run.Err();
}

} // namespace

TEST(HeadlessProgramTest, ASettingsFileNamedDotLogIsNeverItsLog)
{
    TempDir dir;
    const std::string settings = dir.File("groups.log");
    const std::string text = R"({ "Logging" : { "LogToFile" : true, "Flush" : true }, "multicast" : { "groups" : [] } })";
    WriteFile(settings, text);
    Child child(dir, {"--settings", settings});
    const std::string log = dir.File("groups.log.log");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("No groups are listed") != std::string::npos; }, Slowdown * 2000ms))
        << child.Err();
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
    EXPECT_EQ(ReadFile(settings), text);
    EXPECT_NE(ReadFile(log).find("Stopped by SIGTERM"), std::string::npos) << ReadFile(log);
}
