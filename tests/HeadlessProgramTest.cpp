// The real headless program as a child process: its command line, --check,
// a settings file it cannot use, and a run in a test network that joins,
// holds and drops the memberships.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <atomic>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <json/reader.h>
#include <json/value.h>

#include "ChildProcess.h"
#include "NonRegularFiles.h"
#include "PrivateNetwork.h"
#include "Promtool.h"
#include "Schedule.h"
#include "Settings.h"
#include "TempDir.h"
#include "SharedNetwork.h"
#include "SmallMount.h"
#include "Slowdown.h"
#include "TestNetwork.h"
#include "TestSockets.h"
#include "WaitFor.h"

namespace {

using namespace std::chrono_literals;

// The runs these tests start join on a test link, not on the host's network.
testing::Environment *const privateNetwork = testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Held as a std::string so that it can be pasted into shell commands such as the readelf call,
// passed to copy_file and serve as the default of ChildOptions::program.
const std::string Program = VELMORA_HEADLESS;
// Used with regex_match, so a line has to begin with the date and time and have a blank after
// them. A line that starts with a journal priority such as <6> therefore does not match. The dot
// does not match a line break, which is why a log is cut up by Lines() before it is tested.
const std::regex TimedLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*)");

// Cuts a text at its line breaks and drops them. A last line that was not ended is kept but
// marked, so a comparison with the expected line or its ending fails and shows the cause: "a\nb"
// gives "a" and "b (no line break)". An empty text gives no lines.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // The search result is stored in the condition and start moves just behind the break, so two
    // breaks in a row give an empty line rather than being merged.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // After a text that ends with a break, start equals the size and nothing is added. That is why
    // callers can compare line counts directly.
    if (start < text.size())
        lines.push_back(text.substr(start) + " (no line break)");
    return lines;
}

// Stands outside Child for a language reason: the default member initialisers of a struct nested
// in Child would not be usable yet in the constructor's default argument `= {}`, and compilers
// refuse that.
struct ChildOptions {
    std::vector<std::string> prefix;    // e.g. ip netns exec NAME
    std::vector<std::string> extraEnv;  // NAME=value
    std::string errFile;                // standard error into this file, else a fresh one
    std::string program = Program;
    // With this set, Spawn() names no files for the child's output, so a test has to follow the
    // run through its log file instead of Out() and Err().
    bool closeStandard = false;         // start with descriptors 0 to 2 closed
};

// The program started with a given command line and environment, its
// standard output and error going to files in `dir`.
class Child : public ChildProcess {
public:
    using Options = ChildOptions;

    // Delegates so that Files() runs once and its pair serves both the base class and the two
    // members. ChildProcess is constructed before out and err exist, so the names cannot be taken
    // from the members when the process is started.
    Child(const TempDir &dir, const std::vector<std::string> &arguments, const Options &options = {})
        : Child(Files(dir, options), arguments, options)
    {
    }

    // Reads the file anew on each call, which lets a WaitFor condition see what the child has
    // written since the last look.
    std::string Out() const { return ReadFile(out); }
    std::string Err() const { return ReadFile(err); }
    // A plain search in the whole text. A text that ends in \n also checks that the line stops
    // there, as the tests do with "30 of 30 groups joined\n".
    bool ErrHas(const std::string &text) const { return Err().find(text) != std::string::npos; }

private:
    using OutAndErr = std::pair<std::string, std::string>;

    // The base class starts the process, so by the time out and err are filled in the child may
    // already be writing to those files.
    Child(const OutAndErr &files, const std::vector<std::string> &arguments, const Options &options)
        : ChildProcess(Command(arguments, options), Spawn(files, options)), out(files.first), err(files.second)
    {
    }

    static OutAndErr Files(const TempDir &dir, const Options &options)
    {
        // The number goes up with each Child in this test process, so several children sharing one
        // TempDir get stdout-1, stdout-2 and so on and do not write over each other. A caller's
        // own errFile is taken as it is, because the journal tests have already read that file's
        // device and inode.
        const std::string number = std::to_string(++serial);
        return {dir.File("stdout-" + number), options.errFile.empty() ? dir.File("stderr-" + number) : options.errFile};
    }

    static std::vector<std::string> Command(const std::vector<std::string> &arguments, const Options &options)
    {
        // The order is prefix, program, arguments. The commands used as prefixes (env, ip netns
        // exec, setpriv) replace themselves with what follows them, so the process id stays the
        // same and ends up being the program's own. Signals sent to child.pid and look-ups under
        // /proc depend on that.
        std::vector<std::string> args = options.prefix;
        args.push_back(options.program);
        args.insert(args.end(), arguments.begin(), arguments.end());
        return args;
    }

    // A server's environment: no display of any kind, no toolkit settings.
    static SpawnOptions Spawn(const OutAndErr &files, const Options &options)
    {
        // JOURNAL_STREAM is among the names taken out, so that a test run started under the
        // journal does not hand its own value down. The journal tests pass the same name in
        // extraEnv, so they need a value set here to win over its removal.
        SpawnOptions spawn;
        spawn.setEnv = options.extraEnv;
        spawn.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "JOURNAL_STREAM"};
        spawn.closeStandard = options.closeStandard;
        // File names would give the child new standard descriptors, which is just what
        // closeStandard is meant to avoid.
        if (!options.closeStandard) {
            spawn.out = files.first;
            spawn.err = files.second;
        }
        return spawn;
    }

    // Inline, so that the counter is defined within the class. It is raised before use, so the
    // first child has number 1.
    static inline int serial = 0;
    std::string out, err;
};

// Runs to the end and returns the status; a hang counts as a failure.
int RunToEnd(Child &child)
{
    // Wait() returns -1 while the process still runs. The check is an EXPECT, so the -1 also goes
    // back to the caller, whose own comparison with the expected status then fails too.
    const int status = child.Wait(Slowdown * 5000ms);
    EXPECT_NE(status, -1) << "still running";
    return status;
}

// Runs the command through the shell, so quotes, pipes and 2>&1 work in it. The exit status is
// dropped and a pipe that cannot be opened gives an empty text. Callers therefore first look for
// something that has to be there before they check that something else is not.
std::string Output(const std::string &command)
{
    std::string text;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        // fread adds no terminating zero, so the piece is appended with its length. The loop ends
        // at the first read of zero bytes.
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// Looks twice: readelf lists the libraries the program itself names, ldd also those that come in
// through other libraries.
TEST(HeadlessProgramTest, LinksNoQtLibrary)
{
    // The search for libc.so shows that readelf ran and listed something. Without it a missing
    // tool would give a text without "Qt" and the test would pass for the wrong reason.
    const std::string needed = Output("readelf -d '" + Program + "' 2>&1 | grep NEEDED");
    ASSERT_NE(needed.find("libc.so"), std::string::npos) << "readelf listed no libraries:\n" << needed;
    EXPECT_EQ(needed.find("Qt"), std::string::npos) << needed;
    // Nor through another library.
    const std::string loaded = Output("ldd '" + Program + "' 2>&1");
    // The same control for ldd: libjsoncpp has to be in the list before the absence of Qt means
    // anything.
    ASSERT_NE(loaded.find("libjsoncpp"), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find("Qt"), std::string::npos) << loaded;
}

TEST(HeadlessProgramTest, CommandLine)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // Compared with starts_with, so an empty text here accepts whatever was printed. The same
        // goes for errPart, since an empty text is found in every string.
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
        // Takes the first argument as the name of the case, so a case needs at least one argument.
        SCOPED_TRACE(c.arguments.front());
        Child child(dir, c.arguments);
        EXPECT_EQ(RunToEnd(child), c.status);
        EXPECT_TRUE(child.Out().starts_with(c.out)) << child.Out();
        EXPECT_NE(child.Err().find(c.errPart), std::string::npos) << child.Err();
    }
}

// Runs --check on one file for each case and compares status and both outputs in full. In this
// table 0 goes with a usable list, 1 with a refused line or bind address, and 3 with a file that
// cannot be used at all. With 3 the reason is on standard error and standard output stays empty.
TEST(HeadlessProgramTest, CheckTable)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *text; // nullptr: no such file
        int status;
        // The whole of standard output, not a part, so a new or changed line of --check has to be
        // entered here too.
        std::string out;
        // The sign @ stands for the path of the file, which is not known before the TempDir
        // exists.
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
        // A case without text writes nothing, so the program meets a path that does not exist.
        if (c.text)
            WriteFile(file, c.text);
        std::string err = c.err;
        // Replaces the first @ of the expected error. The expected standard output is left alone,
        // since there @ is real text between a source and a group.
        if (const auto at = err.find('@'); at != std::string::npos)
            err.replace(at, 1, file);
        Child child(dir, {"--check", "--settings", file});
        EXPECT_EQ(RunToEnd(child), c.status);
        EXPECT_EQ(child.Out(), c.out);
        EXPECT_EQ(child.Err(), err);
        // Compares the bytes, so a rewrite with the same meaning but another layout would fail as
        // well.
        if (c.text) {
            EXPECT_EQ(ReadFile(file), c.text) << "--check changed the file";
        }
    }
}

// The program is copied into the test's folder, because "beside it" means beside the executable:
// the test must not depend on, or write to, the folder the build put the program in.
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

// Without --check the same kinds of file end a normal run: status 3 and exactly one line on
// standard error. Unlike the messages of --check, that line carries the time.
TEST(HeadlessProgramTest, SettingsThatCannotBeUsedEndTheRunWithStatusThree)
{
    TempDir dir;
    // The literal is split after \x7f because a hex escape takes in as many hex digits as follow,
    // and the E of ELF would be one of them.
    WriteFile(dir.File("garbage.json"), "\x7f" "ELF not settings");
    WriteFile(dir.File("wrong-kind.json"), R"({ "multicast" : { "bindAddress" : 17 } })");
    std::filesystem::create_directory(dir.File("folder.json"));
    // Read-protected from the user who runs it: root reads anything, so
    // root runs it as nobody.
    WriteFile(dir.File("locked.json"), "{}");
    ::chmod(dir.File("locked.json").c_str(), 0);
    ::chmod(dir.path.c_str(), 0755);
    // Stays without a prefix for an ordinary user, for whom mode 0 is barrier enough. For root the
    // program runs as user 65534, who needs the folder's mode 0755 to reach the file at all.
    // Otherwise the refusal would come from the folder and not from the file.
    Child::Options asUser;
    if (::geteuid() == 0)
        asUser.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

    struct Case {
        const char *name;
        // A part of the single line expected, after the file's name. For wrong-kind.json it holds
        // two complaints, so a run has to list what it finds instead of stopping at the first.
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
        // An ASSERT, because lines[0] is read right after it.
        ASSERT_EQ(lines.size(), 1u) << child.Err();
        EXPECT_TRUE(std::regex_match(lines[0], TimedLine)) << lines[0];
        EXPECT_NE(lines[0].find(dir.File(c.name)), std::string::npos) << "names the file: " << lines[0];
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        // Checked after each case, the one naming missing.json included: a run must not create the
        // settings file it could not find.
        EXPECT_FALSE(std::filesystem::exists(dir.File("missing.json")));
    }
}

// A run that joins nothing, so that it needs no test network.
TEST(HeadlessProgramTest, StandardErrorLinesCarryTheTimeExceptForTheJournal)
{
    // An empty group list is enough to get a start line, a line from the start-up join and a stop
    // line, which is what the two rounds compare.
    TempDir dir;
    const std::string settings = dir.File("quiet.json");
    WriteFile(settings, R"({ "multicast" : { "groups" : [] } })");

    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal" : "plain");
        // The journal names its stream by device and inode. The child's
        // standard error is a file made here, so its numbers are known.
        Child::Options options;
        // The file has to exist before stat() can give its numbers, and the child has to write
        // into this same file. A new file put in its place would have another inode, and the value
        // in JOURNAL_STREAM would no longer fit.
        options.errFile = dir.File(journal ? "stderr-journal" : "stderr-plain");
        WriteFile(options.errFile, "");
        struct stat status {};
        ASSERT_EQ(::stat(options.errFile.c_str(), &status), 0);
        // The form is device:inode in decimal, as systemd sets the variable. The child compares it
        // with its own standard error to see whether that goes to the journal.
        if (journal)
            options.extraEnv = {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)};

        Child child(dir, {"--settings", settings}, options);
        // Past the start-up join, so that its lines are there too.
        ASSERT_TRUE(WaitFor([&] { return child.ErrHas("No groups are listed"); }, Slowdown * 2000ms)) << child.Err();
        EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0);
        const auto lines = Lines(child.Err());
        // At least the start line and the stop line. front() and back() below also need the list
        // not to be empty.
        ASSERT_GE(lines.size(), 2u) << child.Err();
        // One comparison serves both rounds: in the plain round each line has to match the timed
        // form, in the journal round none may.
        for (const auto &line : lines)
            EXPECT_EQ(std::regex_match(line, TimedLine), !journal) << line;
        // Compared from the end, since what stands in front of the message differs between the two
        // rounds.
        EXPECT_TRUE(lines.front().ends_with("Application started")) << lines.front();
        EXPECT_TRUE(lines.back().ends_with("Stopped by SIGTERM")) << lines.back();
        EXPECT_EQ(ReadFile(settings), R"({ "multicast" : { "groups" : [] } })");
    }
}

// Signals as soon as the start line is there, without waiting for the line of the start-up join as
// the test above does. The limit is 400 ms instead of the 2000 ms given elsewhere, so a program
// that finished some waiting step before it looked at the signal would fail here.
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

// A process that starts with descriptors 0 to 2 closed gets just those numbers for the first
// things it opens. A socket could then become number 2 and receive the log lines meant for
// standard error. The test looks in /proc to see that /dev/null holds the three numbers instead.
TEST(HeadlessProgramTest, StartedWithoutStandardDescriptorsItLogsToTheFileOnly)
{
    TempDir dir;
    const std::string settings = dir.File("quiet.json");
    // Flush is on so that the lines are in the file while the program runs. The log is the
    // settings file's name with the ending changed: quiet.json gives quiet.log in the same folder.
    WriteFile(settings, R"({ "Logging" : { "LogToFile" : true, "Flush" : true }, "multicast" : { "groups" : [] } })");
    Child::Options closed;
    closed.closeStandard = true;
    Child child(dir, {"--settings", settings}, closed);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.File("quiet.log")).find("No groups are listed") != std::string::npos; },
                        Slowdown * 2000ms)) << ReadFile(dir.File("quiet.log"));
    // Its log lines went nowhere else: the numbers 0 to 2 are not its sockets.
    for (int fd = 0; fd <= 2; ++fd) {
        // With an error code a missing link gives an empty path instead of an exception, so a
        // descriptor that is still closed shows up as a failed comparison.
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
    // Flushing is off here, so a test that compares the log file with standard error has to wait
    // until the lines get there.
    const std::vector<std::string> list = ServiceGroups();
    std::string groups;
    // The separator goes in front of each item, so no comma is left at the end. A new row starts
    // where i is divisible by 5, which lays the thirty groups out as six rows of five.
    for (size_t i = 0; i < list.size(); ++i)
        groups += std::string(i == 0 ? "" : ",") + (i % 5 == 0 ? "\n      " : " ") + "\"" + list[i] + "\"";
    // The test with the full disk looks for the text "groups": [ in this string and inserts lines
    // after it, so that spelling has to stay as it is.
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
    // Counts how many of the given groups the kernel has on the joining device. If the device is
    // not in the table, operator[] gives an empty entry and the result is 0, which is what a test
    // sees while the link is being remade.
    const auto joined = IgmpMemberships()[TestNetwork::JoinerDevice];
    size_t n = 0;
    for (const auto &group : groups)
        n += joined.count(group);
    return n;
}

// The groups the joining end holds, of those starting with 239.
std::set<std::string> HeldGroups()
{
    std::set<std::string> groups;
    // The table needs a name of its own: the loop runs over a reference into it, and a temporary
    // would be gone before the first pass.
    auto table = IgmpMemberships();
    for (const auto &[group, users] : table[TestNetwork::JoinerDevice])
        if (group.starts_with("239."))
            groups.insert(group);
    return groups;
}

// The network is shared between the tests of this fixture, while googletest makes a new fixture
// object, and with it a new folder, for each test. What a test leaves behind in the network is
// therefore seen by the next one, but its files are not.
class HeadlessRunTest : public SharedNetworkTest<TestNetwork> {
protected:

    // Builds the prefix that puts the program into the joiner's network namespace. setpriv comes
    // after ip netns exec, because entering a namespace needs the privilege that setpriv gives up.
    Child::Options InJoiner(bool asNobody = false) const
    {
        Child::Options options;
        options.prefix = {"/usr/bin/env", "ip", "netns", "exec", network->joiner};
        if (asNobody) {
            // As the service's unprivileged user would: no privilege, none to gain.
            for (const char *arg : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "--no-new-privs", "--"})
                options.prefix.push_back(arg);
        }
        return options;
    }

    // Has to stay in front of settingsFile, which is initialised from it. Members are initialised
    // in the order of their declaration.
    TempDir dir;
    const std::string settingsFile = dir.File("service.json");
    const std::vector<std::string> groups = ServiceGroups();
};

// One full run for each of the two stop signals: join, hold, compare the log file with standard
// error, stop, and look at the kernel's table again.
TEST_F(HeadlessRunTest, HoldsTheGroupsUntilAStopSignal)
{
    const std::string text = ServiceSettings(true);
    WriteFile(settingsFile, text);
    const std::string logFile = dir.File("service.log");

    // SIGHUP reloads instead (the reload tests below).
    for (const auto &[signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        // A log left from the first signal would make the comparison with this child's standard
        // error fail in the second round.
        std::filesystem::remove(logFile);
        Child child(dir, {"--settings", settingsFile}, InJoiner());
        ASSERT_TRUE(WaitFor([&] { return JoinedHere(groups) == groups.size(); }, ScaledLimit(15000ms)))
            << JoinedHere(groups) << " of 30 joined\n" << child.Err();

        // Nothing of the toolkit is in the process, not even loaded later.
        const std::string maps = ReadFile("/proc/" + std::to_string(child.pid) + "/maps");
        // Shows that the map read is that of the program and not of a prefix command that has not
        // replaced itself yet. Only then does the missing Qt library prove something.
        ASSERT_NE(maps.find("libjsoncpp"), std::string::npos) << "not the program's own map";
        EXPECT_EQ(maps.find("libQt"), std::string::npos);

        // The same lines in the log file.
        ASSERT_TRUE(WaitFor([&] { return child.ErrHas("Joined 30 groups on 192.0.2.1"); }, Slowdown * 1000ms))
            << child.Err();
        // Waits instead of comparing once: flushing is off in these settings, so the file may lag
        // behind standard error.
        EXPECT_TRUE(WaitFor([&] { return ReadFile(logFile) == child.Err(); }, Slowdown * 1000ms))
            << "log file:\n" << ReadFile(logFile) << "standard error:\n" << child.Err();

        // Status 0 means that the program took the signal and ended by itself. A process killed by
        // the signal would not give it.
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

// The log file on a small file system of the test's own, filled up while
// reloads log their lines, then freed: the failure is said once, its end
// once, and every line of the full period reaches the file, in order.
TEST_F(HeadlessRunTest, LogLinesOfAFullDiskReachTheFileOnceThereIsRoomAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: mounting a small tmpfs needs root";
    const SmallMount small(dir.File("small"), "size=256k");
    if (!small.mounted)
        GTEST_SKIP() << "Skipped: cannot mount a tmpfs here";
    // The log is made beside the settings file, so placing service.json on the small mount puts
    // service.log there too. The child's standard error stays in the outer folder and keeps
    // working while the mount is full, which makes it the record to compare with.
    const std::string settings = small.path + "/service.json", logFile = small.path + "/service.log";
    const std::string filler = small.path + "/filler";
    // Lines that are no group, each said at every reload: some 5 KiB of
    // log a reload, more than the last page of the file has free.
    std::string refused;
    // Each item ends with a comma and a blank, so the whole block can be put in front of the first
    // real group without any further separator.
    for (int i = 0; i < 60; ++i)
        refused += "\"not a group " + std::to_string(i) + "\", ";
    const std::string text = ServiceSettings(true);
    // find() gives the start of the text, so its length is added to get to the place just behind
    // the bracket.
    const size_t list = text.find("\"groups\": [") + std::strlen("\"groups\": [");
    WriteFile(settings, text.substr(0, list) + refused + text.substr(list));
    Child child(dir, {"--settings", settings}, InJoiner());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(logFile).find("Joined 30 groups") != std::string::npos; }, Slowdown * 3000ms))
        << child.Err();
    // The filler is written only after the join has reached the log, so the program starts with a
    // working log and loses it while running. ENOSPC confirms that the mount is really full.
    ASSERT_EQ(FillUp(filler), ENOSPC);
    // Counts lines on standard error that contain the text. The test is about messages said once,
    // so it needs numbers and not just a yes or no.
    const auto count = [&](const std::string &text) {
        size_t n = 0;
        for (const std::string &line : Lines(child.Err()))
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    // Each reload logs its lines and opens the log file again. The first
    // one's lines meet the full disk before the next reload, so that a
    // reopen that forgot the failure would say it again.
    const std::string full = "The log file " + logFile + " cannot be written: No space left on device";
    // Waits for the count to reach the number of this reload before the next signal goes out.
    // Signals of one kind that are still pending merge into one, so four sent in a row could end
    // as fewer reloads.
    for (size_t reload = 1; reload <= 4; ++reload) {
        ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
        ASSERT_TRUE(WaitFor([&] { return count("Reloaded ") == reload; }, Slowdown * 2000ms)) << child.Err();
        if (reload == 1) {
            ASSERT_TRUE(WaitFor([&] { return count(full) == 1; }, Slowdown * 3000ms)) << child.Err();
        }
    }
    // Removing the filler gives the room back. The reload after it gives the program new lines to
    // write and a log file to open, and with that the chance to notice.
    std::filesystem::remove(filler);
    ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return count("is written again") == 1; }, Slowdown * 3000ms)) << child.Err();
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();

    EXPECT_EQ(count(full), 1u) << child.Err();
    // No line may speak of anything lost: the lines of the full period have to be kept until they
    // can be written.
    EXPECT_EQ(count("lost"), 0u) << child.Err();
    // The file holds every line standard error got, but the two about the file itself.
    std::string expected;
    // Built from standard error in its own order, so the comparison finds missing lines, doubled
    // ones and ones out of order alike.
    for (const std::string &line : Lines(child.Err()))
        if (line.find("The log file ") == std::string::npos)
            expected += line + "\n";
    EXPECT_EQ(ReadFile(logFile), expected);
}

TEST_F(HeadlessRunTest, JoinsAgainAfterTheInterfaceIsRemade)
{
    // The unprivileged user of a service only reads its settings, and cannot
    // write a log file beside them.
    WriteFile(settingsFile, ServiceSettings(false));
    // Two settings files with the same groups: logged.json switches the log file on and is used by
    // the round as root, service.json leaves it off for the round as nobody.
    const std::string logged = dir.File("logged.json"), logFile = dir.File("logged.log");
    WriteFile(logged, ServiceSettings(true));
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(settingsFile.c_str(), 0644);

    for (const bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        Child child(dir, {"--settings", asNobody ? settingsFile : logged}, InJoiner(asNobody));
        ASSERT_TRUE(WaitFor([&] { return JoinedHere(groups) == groups.size(); }, ScaledLimit(15000ms)))
            << JoinedHere(groups) << " of 30 joined\n" << child.Err();

        // A change that costs no membership is logged with what the kernel holds.
        ASSERT_EQ(std::system(("ip -n " + network->joiner + " addr add 192.0.2.99/24 dev "
                               + TestNetwork::JoinerDevice).c_str()), 0);
        EXPECT_TRUE(WaitFor([&] { return child.ErrHas("Network change: 30 of 30 groups joined\n"); },
                            ScaledLimit(10000ms))) << child.Err();
        // Has to be checked before the link is remade, since from then on this very line is
        // expected.
        EXPECT_FALSE(child.ErrHas("joined 30 groups again")) << child.Err();

        // A re-plugged adapter: the interface goes, and every membership with it.
        ASSERT_TRUE(network->RemakeLink()) << network->skipReason;
        // Looks at the kernel's table first and at the log afterwards, so a failure shows whether
        // the groups did not come back or were just not reported.
        EXPECT_TRUE(WaitFor([&] { return JoinedHere(groups) == groups.size(); }, ScaledLimit(15000ms)))
            << JoinedHere(groups) << " of 30 back\n" << child.Err();
        // Logged once the last request is answered, just after the table shows it.
        EXPECT_TRUE(WaitFor([&] { return child.ErrHas("Network change: joined 30 groups again"); }, ScaledLimit(5000ms)))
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

    // Runs without the prefix, outside the joiner's namespace: --check reads the file and needs no
    // network that has the bind address.
    Child check(dir, {"--check", "--settings", settingsFile});
    EXPECT_EQ(RunToEnd(check), 0) << check.Out() << check.Err();
    EXPECT_NE(check.Out().find("valid: 3 entries, 12 groups to join, 0 refused\n"), std::string::npos) << check.Out();

    Child run(dir, {"--settings", settingsFile}, InJoiner());
    // Compares whole sets, so a group joined beyond those that --check counted fails the test just
    // like a missing one.
    EXPECT_TRUE(WaitFor([&] { return HeldGroups() == expected; }, ScaledLimit(15000ms)))
        << HeldGroups().size() << " of the 12 groups\n" << run.Err();
    EXPECT_EQ(run.Stop(SIGTERM, Slowdown * 2000ms), 0) << run.Err();
}

// A service manager's notify socket, made by the test: the child finds it
// in $NOTIFY_SOCKET and sends its state there.
class NotifySocket {
public:
    // Does not throw and does not fail a test by itself. The result is in `bound`, which a test
    // has to assert before it hands the name to a child.
    explicit NotifySocket(const std::string &path) : path(path)
    {
        // A datagram socket keeps each message apart, which Messages() relies on. SOCK_CLOEXEC
        // keeps the descriptor out of the programs the test starts.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    std::string Environment() const { return "NOTIFY_SOCKET=" + path; }

    // Every message so far, each one whole.
    const std::vector<std::string> &Messages()
    {
        // Takes in what has arrived without waiting and adds it to the messages kept from earlier
        // calls. Nothing is removed from that list, so its size at one moment can serve as a mark:
        // what lies behind it came later.
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            messages.emplace_back(buffer, static_cast<size_t>(n));
        return messages;
    }
    // Whether a message from index `from` on holds the line `line`.
    bool Has(const std::string &line, size_t from = 0)
    {
        // Compares whole lines and not parts of them, so READY=1 would not be found in a longer
        // value. The index lets a test ask for what came after a certain moment, such as the
        // READY=1 of a reload and not that of the start.
        const auto &all = Messages();
        // A message is lines of NAME=value, the last without a line break.
        for (size_t i = from; i < all.size(); ++i)
            for (const std::string &each : Lines(all[i] + "\n"))
                if (each == line)
                    return true;
        return false;
    }

    std::string path;
    int fd = -1;
    bool bound = false;
    std::vector<std::string> messages;
};

std::string Joined(const std::vector<std::string> &messages)
{
    // For failure messages. The brackets show where one message ends, since a message can have
    // several lines.
    std::string all;
    for (const auto &m : messages)
        all += "[" + m + "] ";
    return all;
}

// A settings file of `groups` on the joining end.
std::string SettingsOf(const std::vector<std::string> &groups, const std::string &bind = TestNetwork::JoinerAddress)
{
    std::string list;
    for (const auto &group : groups)
        list += std::string(list.empty() ? "" : ", ") + "\"" + group + "\"";
    return "{ \"multicast\" : { \"bindAddress\" : \"" + bind + "\", \"groups\" : [ " + list + " ] } }\n";
}

std::vector<std::string> Numbered(const std::string &prefix, int first, int last)
{
    // Both ends are included: Numbered("239.5.0.", 1, 10) gives ten groups.
    std::vector<std::string> groups;
    for (int i = first; i <= last; ++i)
        groups.push_back(prefix + std::to_string(i));
    return groups;
}

TEST_F(HeadlessRunTest, ReloadJoinsTheNewListWithoutAGapAndLeavesTheRest)
{
    const std::vector<std::string> first = Numbered("239.5.0.", 1, 30);
    std::vector<std::string> second = Numbered("239.5.0.", 1, 10);
    for (const auto &group : Numbered("239.6.0.", 1, 5))
        second.push_back(group);
    WriteFile(settingsFile, SettingsOf(first));
    NotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.bound) << std::strerror(errno);

    Child::Options options = InJoiner();
    options.extraEnv = {notify.Environment()};
    Child child(dir, {"--settings", settingsFile}, options);
    ASSERT_TRUE(WaitFor([&] { return notify.Has("READY=1"); }, Slowdown * 3000ms)) << Joined(notify.Messages()) << child.Err();
    // Read right after READY=1 without a further wait, since a service manager starts dependent
    // units on that message: the groups have to be held by then.
    EXPECT_EQ(HeldGroups(), std::set<std::string>(first.begin(), first.end())) << "ready before the join ended";
    EXPECT_TRUE(notify.Has("STATUS=30 of 30 groups joined")) << Joined(notify.Messages());

    // A receiver that joins nothing itself: it gets 239.5.0.1's datagrams
    // only while the program holds the group.
    constexpr uint16_t Port = 5004;
    // On Linux a socket bound to the port also gets datagrams for groups that another socket on
    // the host has joined, unless IP_MULTICAST_ALL is switched off. So its traffic depends on the
    // memberships of the program under test.
    TestSocket receiver(AF_INET);
    ASSERT_TRUE(BindToPort(receiver.fd, AF_INET, Port));
    // 4 << 20 is 4 MiB. SO_RCVBUFFORCE may go beyond the system's limit for ordinary sockets but
    // needs privilege. The result is not checked.
    const int buffer = 4 << 20;
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    int sender = -1;
    {
        // A socket belongs to the namespace it was made in, so the thread can go on sending from
        // the peer's side after this scope has ended.
        ScopedNetns peer(network->peer);
        ASSERT_TRUE(peer.entered);
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port);
    ::inet_pton(AF_INET, "239.5.0.1", &to.sin_addr);
    std::atomic<bool> sending{true};
    // Counts only datagrams the kernel took from sendto(), so that a failed send is not mistaken
    // for a lost one.
    std::atomic<int> sent{0};
    std::thread feed([&] {
        // Often enough that a leave and join again in between loses some.
        for (Schedule pace(std::chrono::microseconds(50)); sending; pace.Next()) {
            const int n = sent;
            if (::sendto(sender, &n, sizeof n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == sizeof n)
                ++sent;
        }
    });
    // Drained all along, so that no datagram is lost for want of room.
    std::atomic<bool> receiving{true};
    std::atomic<int> got{0};
    std::thread drain([&] {
        int n = 0;
        // The inner loop empties the socket, then poll() waits up to 20 ms for more. The limit is
        // there so that the thread notices the end of `receiving` when no traffic comes.
        for (pollfd ready{receiver.fd, POLLIN, 0}; receiving; ::poll(&ready, 1, 20))
            while (::recv(receiver.fd, &n, sizeof n, MSG_DONTWAIT) == sizeof n)
                ++got;
    });

    // Makes sure that traffic flows before the list is replaced. Otherwise equal counts could mean
    // that nothing was sent during the reload.
    ASSERT_TRUE(WaitFor([&] { return sent > 200; }, Slowdown * 2000ms));
    WriteFile(settingsFile, SettingsOf(second));
    // Taken before the signal, so that the READY=1 of the start is not counted as that of the
    // reload.
    const size_t before = notify.Messages().size();
    ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
    EXPECT_TRUE(WaitFor([&] { return notify.Has("RELOADING=1", before) && notify.Has("READY=1", before); },
                        Slowdown * 3000ms)) << Joined(notify.Messages());
    EXPECT_TRUE(WaitFor([&] { return HeldGroups() == std::set<std::string>(second.begin(), second.end()); },
                        Slowdown * 2000ms)) << HeldGroups().size() << " groups held\n" << child.Err();
    // Another 200 datagrams after the reload show that the group still delivers, and put the
    // reload well inside the time that is measured.
    const int atReload = sent;
    EXPECT_TRUE(WaitFor([&] { return sent > atReload + 200; }, Slowdown * 2000ms));
    sending = false;
    feed.join();
    ::close(sender);
    // The order matters: first the sender ends, then the receiver gets time to catch up, and only
    // then is it stopped. Stopping it earlier would count datagrams still in its buffer as lost.
    EXPECT_TRUE(WaitFor([&] { return got >= sent; }, Slowdown * 2000ms));
    receiving = false;
    drain.join();
    // Equality and not "at least", so a datagram delivered twice during the change would be seen
    // as well.
    EXPECT_EQ(got.load(), sent.load()) << "datagrams lost while the list was replaced";

    EXPECT_TRUE(child.ErrHas("Reloaded " + settingsFile + ": 15 groups listed, 5 new, 20 left, 10 kept\n")) << child.Err();
    EXPECT_TRUE(notify.Has("STATUS=15 of 15 groups joined", before)) << Joined(notify.Messages());
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
    EXPECT_TRUE(notify.Has("STOPPING=1")) << Joined(notify.Messages());
    EXPECT_TRUE(HeldGroups().empty());
}

// The UDP sockets a process holds, by inode: the same inodes are the same
// sockets. Other sockets (the observing helper's pipe, a netlink look) come
// and go on their own schedule and are no part of what a reload keeps.
std::set<std::string> SocketsOf(pid_t pid)
{
    // The tables list the UDP sockets of the whole network namespace, so they are first collected
    // and then matched with the descriptors of this one process.
    std::set<std::string> udp;
    for (const char *table : {"/net/udp", "/net/udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            // The inode is the tenth field of a row. The loop reads ten fields into the same
            // string, so the last one stays in it. A shorter row leaves the stream failed and is
            // passed over below.
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            // Written in the form in which /proc shows a socket behind a descriptor, so that the
            // two can be compared as text.
            if (fields)
                udp.insert("socket:[" + field + "]");
        }
    }
    std::set<std::string> sockets;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor may be closed between the listing and this look. With an error code that
        // gives an empty path, which is in no table and drops out.
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (udp.contains(target))
            sockets.insert(target);
    }
    return sockets;
}

// The kernel's table and the process's sockets across reloads: what both
// lists have stays on the sockets that hold it.
TEST_F(HeadlessRunTest, ReloadKeepsTheSocketsAndMembershipsOfTheGroupsInBothLists)
{
    std::vector<std::string> groups = Numbered("239.5.0.", 1, 200);
    WriteFile(settingsFile, SettingsOf(groups));
    Child child(dir, {"--settings", settingsFile}, InJoiner());
    ASSERT_TRUE(WaitFor([&] { return HeldGroups() == std::set<std::string>(groups.begin(), groups.end()); },
                        ScaledLimit(15000ms))) << child.Err();
    const std::set<std::string> sockets = SocketsOf(child.pid);
    // Linux allows 20 memberships on one socket by default, so 200 groups need at least 200 / 20 =
    // 10.
    ASSERT_GE(sockets.size(), 10u) << "200 groups take ten sockets or more, at most twenty on each";

    struct Step {
        const char *name;
        std::vector<size_t> replaced; // places in the list given a group of 239.6.0.0/24
        const char *reloaded;
    };
    const Step steps[] = {
        {"unchanged", {}, ": 200 groups listed, 0 new, 0 left, 200 kept\n"},
        {"three lines changed", {3, 90, 170}, ": 200 groups listed, 3 new, 3 left, 197 kept\n"},
        {"unchanged again", {}, ": 200 groups listed, 0 new, 0 left, 200 kept\n"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        for (const size_t at : step.replaced)
            groups[at] = "239.6.0." + std::to_string(at);
        WriteFile(settingsFile, SettingsOf(groups));
        // The third step expects the same text as the first, and that text already stands in the
        // log. The number of lines before the signal is what tells this reload's lines from the
        // old ones.
        const size_t before = Lines(child.Err()).size();
        ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
        ASSERT_TRUE(WaitFor([&] { return child.ErrHas("Reloaded " + settingsFile + step.reloaded); }, Slowdown * 2000ms))
            << child.Err();
        ASSERT_TRUE(WaitFor([&] { return Lines(child.Err()).size() >= before + 2; }, Slowdown * 2000ms)) << child.Err();
        EXPECT_TRUE(WaitFor([&] { return HeldGroups() == std::set<std::string>(groups.begin(), groups.end()); },
                            Slowdown * 2000ms)) << HeldGroups().size() << "\n" << child.Err();
        // Holds for the step with three changes too: the new groups have to go onto sockets that
        // already exist, and no socket may be closed for the groups that left.
        EXPECT_EQ(SocketsOf(child.pid), sockets) << "sockets made or closed by a reload";
    }
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
}

TEST_F(HeadlessRunTest, ReloadWithAFileThatCannotBeUsedKeepsEveryMembership)
{
    const std::vector<std::string> groups = Numbered("239.5.0.", 1, 30);
    const std::set<std::string> held(groups.begin(), groups.end());
    WriteFile(settingsFile, SettingsOf(groups));
    Child child(dir, {"--settings", settingsFile}, InJoiner());
    ASSERT_TRUE(WaitFor([&] { return HeldGroups() == held; }, Slowdown * 5000ms)) << child.Err();

    struct Case {
        // Removing the file before each case gives the last one its missing file and the others a
        // fresh one.
        const char *text; // nullptr: the file is gone
        std::string reason;
    };
    const Case cases[] = {
        {R"({ "multicast" : { "groups" : "239.7.0.1" } })", "multicast.groups: expected a list of strings, found a string"},
        {"{ \"multicast\" : ", "is not a valid JSON document"},
        {nullptr, "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        std::filesystem::remove(settingsFile);
        if (c.text)
            WriteFile(settingsFile, c.text);
        // The number of lines before the signal, used as the index at which the search for the
        // answer starts. Without it the refusal of an earlier case would be found again.
        const size_t refusals = Lines(child.Err()).size();
        ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
        // The first line after the signal that speaks of the reload: the
        // observing helper may say something of its own meanwhile.
        std::string line;
        ASSERT_TRUE(WaitFor([&] {
            const std::vector<std::string> lines = Lines(child.Err());
            // Stops at the first fitting line and keeps it in the outer variable, so a later poll
            // does not replace it.
            for (size_t i = refusals; i < lines.size() && line.empty(); ++i)
                if (lines[i].find("Reload") != std::string::npos)
                    line = lines[i];
            return !line.empty();
        }, Slowdown * 2000ms)) << child.Err();
        EXPECT_NE(line.find("Reload refused, every membership stays as it is: "), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_EQ(HeldGroups(), held);
        // A wait of 0 ms just asks: -1 means that the program still runs after the refused reload.
        EXPECT_EQ(child.Wait(0ms), -1) << "ended";
    }
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
}

// What a unit's ExecReload= runs: its status fails exactly when the
// program will refuse the file, the program is signalled either way, and
// its status line says a refused reload until a reload is taken.
TEST_F(HeadlessRunTest, ReloadRequestFailsWhenTheProgramRefusesTheFile)
{
    const std::vector<std::string> groups = Numbered("239.5.0.", 1, 4);
    const std::set<std::string> held(groups.begin(), groups.end());
    WriteFile(settingsFile, SettingsOf(groups));
    NotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.bound) << std::strerror(errno);
    Child::Options options = InJoiner();
    options.extraEnv = {notify.Environment()};
    Child child(dir, {"--settings", settingsFile}, options);
    ASSERT_TRUE(WaitFor([&] { return notify.Has("READY=1"); }, Slowdown * 3000ms)) << Joined(notify.Messages());
    // The last status line the program sent since message `from`.
    const auto lastStatus = [&](size_t from) {
        // The last one counts, because the program may send a status more than once during a
        // reload.
        std::string last;
        const std::vector<std::string> &all = notify.Messages();
        for (size_t i = from; i < all.size(); ++i)
            for (const std::string &line : Lines(all[i] + "\n"))
                if (line.starts_with("STATUS="))
                    last = line;
        return last;
    };

    std::vector<std::string> withRefusedLine = groups;
    withRefusedLine.push_back("not a group");
    // The cases build on each other. After the second one the program holds a list with one
    // refused line, so the two refused reloads that follow still have to show "1 line refused".
    // The last case clears both that and the note about the refused reload. The file with the
    // unknown key lists no groups, yet the four have to stay.
    const struct {
        const char *what;
        std::string text; // empty: the file is gone
        int status;
        std::string counts; // of the list held
    } cases[] = {
        {"cut short", "{ \"multicast\" : ", 3, "4 of 4 groups joined"},
        {"a line refused, as a reload takes it", SettingsOf(withRefusedLine), 0, "4 of 4 groups joined \u2013 1 line refused"},
        {"gone", "", 3, "4 of 4 groups joined \u2013 1 line refused"},
        {"an unknown key", R"({ "multicast" : { "groups" : [], "colour" : 1 } })", 3, "4 of 4 groups joined \u2013 1 line refused"},
        {"good again", SettingsOf(groups), 0, "4 of 4 groups joined"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(settingsFile);
        if (!c.text.empty())
            WriteFile(settingsFile, c.text);
        // Taken before the request runs, since the request signals the program and the answer may
        // come before the request has ended.
        const size_t before = notify.Messages().size();
        Child request(dir, {"--settings", settingsFile, "--reload", std::to_string(child.pid)});
        EXPECT_EQ(RunToEnd(request), c.status) << request.Err();
        // The request prints the same refusal that the running program logs, and does so exactly
        // when its status is 3.
        EXPECT_EQ(request.ErrHas("Reload refused, every membership stays as it is: "), c.status == 3) << request.Err();
        // READY=1 is expected after a refused reload too: it ends the reloading state for the
        // service manager, which would otherwise go on waiting.
        EXPECT_TRUE(WaitFor([&] { return notify.Has("READY=1", before) && !lastStatus(before).empty(); },
                            Slowdown * 3000ms)) << Joined(notify.Messages());
        const std::string status = lastStatus(before);
        EXPECT_TRUE(status.starts_with("STATUS=" + c.counts)) << status;
        // The comparison works both ways: the note has to be there after a refusal and has to be
        // gone after a reload that was taken.
        EXPECT_EQ(status.ends_with("; last reload refused, the list before it is held"), c.status == 3) << status;
        EXPECT_EQ(HeldGroups(), held);
        EXPECT_EQ(child.Wait(0ms), -1) << "ended";
    }
    // A process that is not there is no reload.
    Child nobody(dir, {"--settings", settingsFile, "--reload", "999999999"});
    EXPECT_EQ(RunToEnd(nobody), 1) << nobody.Err();
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
}

// The template's instances share one command line: a folder becomes each
// one's own file, readable by the exporter whatever the service's umask.
TEST_F(HeadlessRunTest, MetricsFolderGetsTheInstancesOwnFileReadableByOthers)
{
    WriteFile(settingsFile, SettingsOf({"239.5.0.1"}));
    const std::string folder = dir.File("textfiles");
    std::filesystem::create_directory(folder);
    // Three ways to name the target: an existing folder with an instance gives
    // velmora-studio.prom, a folder without an instance gives velmora.prom, and %i in a file name
    // is replaced by the instance.
    const struct {
        std::vector<std::string> arguments;
        std::string file;
    } cases[] = {
        {{"--metrics-file", folder, "--instance", "studio"}, "velmora-studio.prom"},
        {{"--metrics-file", folder + "/"}, "velmora.prom"},
        {{"--metrics-file", folder + "/%i-groups.prom", "--instance", "hall"}, "hall-groups.prom"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> arguments = {"--settings", settingsFile};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // The unit's umask; the child takes it at its start.
        const mode_t umask = ::umask(077);
        // The child inherits the mask when it is started, so the test can set its own back as soon
        // as the constructor has returned.
        Child child(dir, arguments, InJoiner());
        ::umask(umask);
        const std::string file = folder + "/" + c.file;
        EXPECT_TRUE(WaitFor([&] { return ReadFile(file).find("velmora_up 1") != std::string::npos; },
                            Slowdown * 3000ms)) << child.Err();
        struct stat status{};
        ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
        // Under a mask of 077 a file made in the usual way would come out as 0600. The program
        // therefore has to set 0644 itself. The mask 07777 cuts the file type off the mode and
        // leaves the permissions.
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
    }
}

// An empty list idles with one line; a reload to a list joins it, and back
// to empty leaves every group.
TEST_F(HeadlessRunTest, EmptyListIdlesUntilAReloadListsGroups)
{
    WriteFile(settingsFile, SettingsOf({"# nothing yet"}));
    NotifySocket notify(dir.File("notify"));
    ASSERT_TRUE(notify.bound) << std::strerror(errno);
    Child::Options options = InJoiner();
    options.extraEnv = {notify.Environment()};
    Child child(dir, {"--settings", settingsFile}, options);
    ASSERT_TRUE(WaitFor([&] { return notify.Has("READY=1"); }, Slowdown * 3000ms)) << Joined(notify.Messages());
    EXPECT_TRUE(notify.Has("STATUS=No groups listed")) << Joined(notify.Messages());
    // Counts over the whole run so far, so the numbers in the steps below are running totals and
    // not the lines of one step.
    const auto noGroupLines = [&] {
        size_t n = 0;
        for (const std::string &line : Lines(child.Err()))
            n += line.ends_with("No groups are listed in the settings; nothing is joined");
        return n;
    };
    EXPECT_EQ(noGroupLines(), 1u) << child.Err();
    EXPECT_FALSE(child.ErrHas("Joined")) << child.Err();

    struct Step {
        std::vector<std::string> groups;
        std::string reloaded;
        size_t noGroupLines;
    };
    // The totals go 1, 2, 2: the first list has groups and adds no line, the empty one adds one,
    // the last has a group again. In the last step the doubled group and the line that is no
    // multicast address leave one group to count.
    const Step steps[] = {
        {Numbered("239.5.0.", 1, 5), ": 5 groups listed, 5 new, 0 left, 0 kept\n", 1},
        {{}, ": 0 groups listed, 0 new, 5 left, 0 kept\n", 2},
        // Counted as everywhere else: a group listed twice once, a line that
        // names no multicast group not at all.
        {{"239.5.0.1", "239.5.0.1", "10.1.2.3"}, ": 1 group listed, 1 new, 0 left, 0 kept\n", 2},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.reloaded);
        WriteFile(settingsFile, SettingsOf(step.groups));
        ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
        std::set<std::string> held;
        for (const std::string &group : step.groups)
            if (group.starts_with("239."))
                held.insert(group);
        EXPECT_TRUE(WaitFor([&] { return HeldGroups() == held; }, Slowdown * 2000ms)) << child.Err();
        EXPECT_TRUE(WaitFor([&] { return child.ErrHas("Reloaded " + settingsFile + step.reloaded); }, Slowdown * 2000ms))
            << child.Err();
        // The line comes after the reload's own.
        EXPECT_TRUE(WaitFor([&] { return noGroupLines() == step.noGroupLines; }, Slowdown * 2000ms)) << child.Err();
    }
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0);
}

// Under the journal every line carries its priority instead of the time.
TEST_F(HeadlessRunTest, JournalPrioritiesOfEachKindOfLine)
{
    // The number in angle brackets is the syslog level that the journal reads off the front of a
    // line: 3 is an error, 4 a warning, 6 information.
    struct Case {
        const char *name;
        std::string settings;
        std::vector<std::string> lines; // each must be there, priority first
        // Compared with the start of a line, so the reason at the end, such as the system's error
        // text, may differ.
        bool runs;
    };
    const Case cases[] = {
        {"refused line", SettingsOf({"239.5.0.1", "feed"}),
         {"<6>Application started", "<6>Joined 1 group on 192.0.2.1",
          "<4>Refused line 2 \"feed\": \"feed\" is not a group address"},
         true},
        // The journal and a terminal show what hostile lines hold; they obey none of it.
        {"hostile lines", SettingsOf({"239.5.0.1", "239.5\\u0000.0.2", "\u202e1.1.1.932", "239.5.0.3 \x1b]0;x\x07\x1b[2J"}),
         {"<6>Joined 1 group on 192.0.2.1",
          "<4>Refused line 2 \"239.5\\x00.0.2\": \"239.5\\x00.0.2\" holds the control character \\u0000",
          "<4>Refused line 3 \"\\u202e1.1.1.932\": \"\\u202e1.1.1.932\" is not a group address",
          "<4>Refused line 4 \"239.5.0.3 \\x1b]0;x\\x07\\x1b[2J\": "},
         true},
        {"absent bind address", SettingsOf({"239.5.0.1"}, "192.0.2.77"),
         {"<3>Failed to bind to 192.0.2.77 address: ",
          "<4>Waiting for 192.0.2.77 to appear on an interface; the groups are joined then"},
         true},
        {"no groups", SettingsOf({}), {"<4>No groups are listed in the settings; nothing is joined"}, true},
        {"unusable file", "{}", {"<3>The settings file "}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(settingsFile, c.settings);
        Child::Options options = InJoiner();
        // A file of its own for each case, so that lines of an earlier case cannot satisfy a later
        // one.
        options.errFile = dir.File(std::string("journal-") + c.name);
        WriteFile(options.errFile, "");
        struct stat status {};
        ASSERT_EQ(::stat(options.errFile.c_str(), &status), 0);
        options.extraEnv = {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)};
        Child child(dir, {"--settings", settingsFile}, options);
        const auto has = [&](const std::string &start) {
            for (const std::string &line : Lines(child.Err()))
                if (line.starts_with(start))
                    return true;
            return false;
        };
        for (const std::string &line : c.lines)
            EXPECT_TRUE(WaitFor([&] { return has(line); }, Slowdown * 2000ms)) << line << "\n" << child.Err();
        // A run that holds its groups is ended by the test. With the unusable file it has to end
        // by itself with status 3.
        if (c.runs)
            EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0);
        else
            EXPECT_EQ(RunToEnd(child), 3);
        // After the priority no second < may follow, so a line that was given two priorities
        // fails.
        for (const std::string &line : Lines(child.Err()))
            EXPECT_TRUE(std::regex_match(line, std::regex("<[346]>[^<].*"))) << line;
        // Searched as single characters, which also makes the zero byte findable. \xe2 is the
        // first byte of the direction override U+202E in UTF-8, so finding it would mean that the
        // character was passed on raw.
        for (const char raw : {'\x1b', '\x07', '\0', '\xe2'})
            EXPECT_EQ(child.Err().find(raw), std::string::npos) << child.Err();
    }
}

TEST_F(HeadlessRunTest, MetricsFileCountsTheGroupsAndPromtoolAcceptsIt)
{
    std::vector<std::string> groups = Numbered("239.5.0.", 1, 30);
    // This line is no group address. It shows up as 1 under "refused" and leaves the count of
    // joined groups at 30.
    groups.push_back("feed");
    WriteFile(settingsFile, SettingsOf(groups));
    const std::string metrics = dir.File("velmora.prom");
    // A copy with no observing helper to find: nothing but the steady
    // rewrite moves the file between checks.
    std::filesystem::create_directories(dir.File("alone"));
    std::filesystem::copy_file(Program, dir.File("alone/velmora-headless"));
    Child::Options alone = InJoiner();
    alone.program = dir.File("alone/velmora-headless");
    Child child(dir, {"--settings", settingsFile, "--metrics-file", metrics}, alone);
    // Compares whole lines, so the value is checked along with the name: "… 3" would not pass for
    // "… 30".
    const auto has = [&](const std::string &line) {
        for (const std::string &each : Lines(ReadFile(metrics)))
            if (each == line)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor([&] { return has("velmora_groups{state=\"joined\"} 30"); }, Slowdown * 3000ms))
        << ReadFile(metrics) << child.Err();
    for (const char *line : {"velmora_groups{state=\"missing\"} 0", "velmora_groups{state=\"refused\"} 1",
                             "velmora_rejoins_total 0", "velmora_up 1", "# TYPE velmora_rejoins_total counter"})
        EXPECT_TRUE(has(line)) << line << "\n" << ReadFile(metrics);
    // The group in the expression takes the whole seconds. The three decimals have to be there but
    // are left out of the comparison with the clock.
    const std::regex stamp(R"(velmora_last_check_timestamp_seconds (\d+)\.\d{3})");
    std::smatch match;
    // Needs a name, because the match keeps iterators into the string it was found in.
    const std::string text = ReadFile(metrics);
    ASSERT_TRUE(std::regex_search(text, match, stamp)) << text;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(std::stoll(match[1]) - now), 60) << text;
    // Written beside and renamed: nothing else is left in the folder.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    // A re-plugged adapter: joined again, counted once.
    ASSERT_TRUE(network->RemakeLink()) << network->skipReason;
    // Thirty groups came back but the counter goes up by 1: it counts the event and not the
    // groups.
    EXPECT_TRUE(WaitFor([&] { return has("velmora_rejoins_total 1") && has("velmora_groups{state=\"joined\"} 30"); },
                        Slowdown * 4000ms)) << ReadFile(metrics) << child.Err();

    // A refused reload is counted, and said until one succeeds.
    EXPECT_TRUE(has("velmora_reload_failures_total 0") && has("velmora_last_reload_success 1")) << ReadFile(metrics);
    WriteFile(settingsFile, "{ \"multicast\" : ");
    ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
    EXPECT_TRUE(WaitFor([&] { return has("velmora_reload_failures_total 1") && has("velmora_last_reload_success 0"); },
                        Slowdown * 3000ms)) << ReadFile(metrics) << child.Err();
    WriteFile(settingsFile, SettingsOf(groups));
    ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
    // The failure counter stays at 1 after the good reload, as a counter must not fall. The other
    // series goes back to 1.
    EXPECT_TRUE(WaitFor([&] { return has("velmora_reload_failures_total 1") && has("velmora_last_reload_success 1"); },
                        Slowdown * 3000ms)) << ReadFile(metrics) << child.Err();

    // Rewritten at a steady interval with nothing to report, so that its
    // age tells a run that is gone from one with nothing new.
    const auto written = [&] {
        // The line break at the front of the expression keeps the comment lines about this series
        // from matching. The value is copied out as a string before the local text it points into
        // is gone.
        std::smatch found;
        const std::string now = ReadFile(metrics);
        return std::regex_search(now, found, std::regex(R"(\nvelmora_metrics_written_timestamp_seconds (\S+)\n)"))
                   ? found[1].str()
                   : std::string();
    };
    // Twice more with nothing happening: the steady rewrite, not the last
    // event's write.
    EXPECT_EQ(ReadFile(metrics).find("velmora_groups_receiving"), std::string::npos) << "a helper runs";
    std::set<std::string> seen = {written()};
    ASSERT_FALSE(seen.begin()->empty()) << ReadFile(metrics);
    // Each poll adds the current stamp, and a stamp already seen changes nothing. Three different
    // ones mean the first value and two rewrites after it.
    EXPECT_TRUE(WaitFor([&] { return seen.insert(written()).second, seen.size() >= 3; }, Slowdown * 25000ms))
        << ReadFile(metrics);

    ExpectPromtoolAccepts(metrics);
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0);
    // The file is left in place at the end with velmora_up at 0, so a reader can tell a stopped
    // run from a running one.
    EXPECT_TRUE(has("velmora_up 0")) << ReadFile(metrics);
}

TEST_F(HeadlessRunTest, PerGroupSeriesForEveryListedGroupUpToTheLimit)
{
    // A label saved in Latin-1 and one with a direction override: the file
    // must stay readable whatever the list holds.
    WriteFile(settingsFile, SettingsOf({"239.6.0.0/30 caf\xe9", "239.6.1.1 \xe2\x80\xae" "cam", "feed"}));
    const std::string metrics = dir.File("velmora.prom");
    struct Case {
        const char *limit;
        bool cut;
    };
    // With five groups a limit of 1000 cuts nothing, while a limit of 3 has to leave some out.
    for (const Case c : {Case{"1000", false}, Case{"3", true}}) {
        SCOPED_TRACE(c.limit);
        Child child(dir, {"--settings", settingsFile, "--metrics-file", metrics, "--metrics-per-group",
                          "--metrics-series-limit", c.limit},
                    InJoiner());
        // Counts lines by their beginning, so the same helper serves for a whole line with its
        // value and for the number of lines of one series.
        const auto lines = [&](const std::string &start) {
            size_t count = 0;
            for (const std::string &line : Lines(ReadFile(metrics)))
                count += line.starts_with(start) ? 1 : 0;
            return count;
        };
        ASSERT_TRUE(WaitFor([&] { return lines("velmora_groups{state=\"joined\"} 5") == 1; }, Slowdown * 3000ms))
            << ReadFile(metrics) << child.Err();
        const std::string text = ReadFile(metrics);
        if (!c.cut) {
            EXPECT_EQ(lines("velmora_group_member{"), 5u) << text;
            // The byte 0xe9 is not valid UTF-8 by itself, so it is spelt out as \xe9. The metrics
            // format wants a backslash in a label doubled, and the C++ literal doubles each of
            // those once more, hence four.
            EXPECT_EQ(lines("velmora_group_member{group=\"239.6.0.3\",source=\"\",label=\"caf\\\\xe9\"} 1"), 1u) << text;
            EXPECT_EQ(lines("velmora_group_member{group=\"239.6.1.1\",source=\"\",label=\"\\\\u202ecam\"} 1"), 1u)
                << text;
            EXPECT_EQ(lines("velmora_metrics_series_dropped 0"), 1u) << text;
        } else {
            // Whole groups only: one series each, or four with the helper's traffic.
            EXPECT_LE(lines("velmora_group_member{"), 3u) << text;
            // When groups are left out, the number dropped must not read 0, and a comment line in
            // the file names the limit.
            EXPECT_EQ(lines("velmora_metrics_series_dropped 0"), 0u) << text;
            EXPECT_EQ(lines("# velmora: per-group series stop at the limit of 3"), 1u) << text;
        }
        ExpectPromtoolAccepts(metrics);
        EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0);
    }
}

TEST_F(HeadlessRunTest, MetricsFileReplacesOnlyARegularFileOrNone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: device nodes need root to make";
    WriteFile(settingsFile, SettingsOf(Numbered("239.5.0.", 1, 3)));
    struct Case {
        const char *name;
        const char *reason;
        // A function that makes the special file at the given path and says whether it could. This
        // way one loop serves device, FIFO and socket.
        bool (*make)(const std::string &path);
        bool throughLink;
    };
    const Case cases[] = {
        {"null device", "it is a character device, not a regular file", MakeNullDevice, false},
        {"link to a null device", "it is a character device, not a regular file", MakeNullDevice, true},
        {"FIFO", "it is a FIFO, not a regular file", MakeFifo, false},
        {"link to a FIFO", "it is a FIFO, not a regular file", MakeFifo, true},
        {"socket", "it is a socket, not a regular file", MakeSocketFile, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string node = dir.File("node");
        // The program is given either the node itself or a link to it. In both cases it has to
        // find out what the path leads to before it replaces anything.
        const std::string metrics = c.throughLink ? dir.File("velmora.prom") : node;
        std::filesystem::remove_all(node);
        std::filesystem::remove(metrics);
        ASSERT_TRUE(c.make(node));
        if (c.throughLink)
            std::filesystem::create_symlink(node, metrics);
        // Recorded before the program starts, to be compared after it has ended. A file renamed
        // over the node would have another identity.
        const NodeIdentity made = IdentityOf(node);
        Child child(dir, {"--settings", settingsFile, "--metrics-file", metrics}, InJoiner());
        // The run goes on: it joins, and says why once.
        ASSERT_TRUE(WaitFor([&] { return child.ErrHas("Joined 3 groups"); }, Slowdown * 3000ms)) << child.Err();
        ASSERT_TRUE(WaitFor([&] { return child.ErrHas(c.reason); }, Slowdown * 2000ms)) << child.Err();
        // A network change writes the file again, and fails again for the same reason.
        ASSERT_TRUE(network->RemakeLink()) << network->skipReason;
        ASSERT_TRUE(WaitFor([&] { return JoinedHere(Numbered("239.5.0.", 1, 3)) == 3; }, Slowdown * 4000ms));
        EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
        const std::string line = "Cannot write the metrics file " + metrics + ": " + c.reason;
        // The file is written at least at the join and after the network change, so a count of 1
        // shows that the same reason is not repeated.
        size_t said = 0;
        for (const std::string &each : Lines(child.Err()))
            said += each.ends_with(line) ? 1 : 0;
        EXPECT_EQ(said, 1u) << child.Err();
        EXPECT_EQ(IdentityOf(node), made) << "the node was replaced or changed";
        if (c.throughLink) {
            // Needed beside the check of the node: a rename onto the path would replace the link
            // and leave the node behind it untouched.
            std::error_code error;
            EXPECT_TRUE(std::filesystem::is_symlink(metrics, error)) << "the link was replaced";
        }
        for (const auto &entry : std::filesystem::directory_iterator(dir.path))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

TEST_F(HeadlessRunTest, MetricsFileIsNewWhateverTheUmaskAndNothingPlantedBesideItBlocksTheRun)
{
    WriteFile(settingsFile, SettingsOf(Numbered("239.5.0.", 1, 3)));
    const std::string metrics = dir.File("velmora.prom");
    const mode_t umask = ::umask(077);
    Child child(dir, {"--settings", settingsFile, "--metrics-file", metrics}, InJoiner());
    ::umask(umask);
    // FIFOs at the names a temporary had in older versions (hidden, by
    // process number) and at one of the current pattern: the open of any of
    // them would wait for a reader for ever.
    const std::string pid = std::to_string(child.pid);
    // The names carry the child's process number, so the FIFOs can only be made after it has
    // started.
    for (const std::string &name : {"." + std::string("velmora.prom.") + pid + ".tmp", std::string("velmora.prom.") + pid + ".tmp",
                                    std::string("velmora.prom.AAAAAA.tmp")})
        ASSERT_TRUE(MakeFifo(dir.File(name))) << name;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(metrics).find("velmora_up 1") != std::string::npos; }, Slowdown * 3000ms))
        << child.Err();
    struct stat info {};
    // lstat() does not follow links, so a link standing at the path would not pass for a regular
    // file.
    ASSERT_EQ(::lstat(metrics.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // A program stuck in opening a FIFO could not end in time, so the status of this stop is the
    // real test.
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << "the run did not answer SIGTERM\n" << child.Err();
    EXPECT_NE(ReadFile(metrics).find("velmora_up 0"), std::string::npos);
    EXPECT_FALSE(child.ErrHas("metrics")) << child.Err();
}

TEST_F(HeadlessRunTest, CheckJsonReadsBack)
{
    WriteFile(settingsFile, SettingsOf({"# feeds", "239.5.0.1 first", "192.0.2.9@232.1.1.1", "239.2.0.0/28 block",
                                        "[2001:db8::5]@[ff3e::8000:2]", "10.0.0.1"}));
    Child check(dir, {"--check", "--json", "--settings", settingsFile});
    EXPECT_EQ(RunToEnd(check), 1) << check.Err();
    Json::Value document;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(check.Out());
    ASSERT_TRUE(Json::parseFromStream(builder, in, &document, &errors)) << errors << check.Out();
    EXPECT_EQ(document["file"].asString(), settingsFile);
    EXPECT_FALSE(document["valid"].asBool());
    EXPECT_EQ(document["bindAddress"]["text"].asString(), "192.0.2.1");
    const Json::Value &lines = document["lines"];
    // An ASSERT, because the checks below go up to lines[4].
    ASSERT_EQ(lines.size(), 5u) << check.Out();
    EXPECT_EQ(lines[0]["number"].asUInt(), 2u);
    EXPECT_EQ(lines[0]["text"].asString(), "239.5.0.1 first");
    EXPECT_EQ(lines[0]["family"].asString(), "IPv4");
    EXPECT_EQ(lines[0]["group"].asString(), "239.5.0.1");
    EXPECT_EQ(lines[0]["label"].asString(), "first");
    EXPECT_EQ(lines[1]["source"].asString(), "192.0.2.9");
    EXPECT_EQ(lines[1]["group"].asString(), "232.1.1.1");
    EXPECT_EQ(lines[2]["range"]["first"].asString(), "239.2.0.0");
    EXPECT_EQ(lines[2]["range"]["last"].asString(), "239.2.0.15");
    EXPECT_EQ(lines[2]["range"]["size"].asUInt(), 16u);
    // A range has its ends and size under "range" and no "group", so a reader of the document can
    // tell the two kinds of entry apart by the key.
    EXPECT_FALSE(lines[2].isMember("group"));
    EXPECT_EQ(lines[3]["family"].asString(), "IPv6");
    EXPECT_EQ(lines[3]["source"].asString(), "2001:db8::5");
    EXPECT_EQ(lines[4]["number"].asUInt(), 6u);
    EXPECT_NE(lines[4]["reason"].asString().find("is not a multicast group"), std::string::npos);
    // A refused line has a reason but no family, since no address was accepted from it.
    EXPECT_FALSE(lines[4].isMember("family"));
    EXPECT_EQ(document["summary"]["entries"].asUInt(), 5u);
    EXPECT_EQ(document["summary"]["groups"].asUInt(), 19u);
    EXPECT_EQ(document["summary"]["refused"].asUInt(), 1u);

    // A file that cannot be used is one document as well, with its reason.
    WriteFile(settingsFile, "{}");
    Child bad(dir, {"--check", "--json", "--settings", settingsFile});
    EXPECT_EQ(RunToEnd(bad), 3);
    std::istringstream badIn(bad.Out());
    // Standard output has to hold a whole document with status 3 too, so that a program reading it
    // needs no second way to get at the error. Parsing replaces what `document` held before.
    ASSERT_TRUE(Json::parseFromStream(builder, badIn, &document, &errors)) << errors << bad.Out();
    EXPECT_FALSE(document["valid"].asBool());
    EXPECT_NE(document["error"].asString().find("multicast: missing"), std::string::npos) << bad.Out();
}

} // namespace

TEST(HeadlessProgramTest, ASettingsFileNamedDotLogIsNeverItsLog)
{
    TempDir dir;
    const std::string settings = dir.File("groups.log");
    const std::string text = R"({ "Logging" : { "LogToFile" : true, "Flush" : true }, "multicast" : { "groups" : [] } })";
    WriteFile(settings, text);
    Child child(dir, {"--settings", settings});
    // Changing the ending to .log, as for quiet.json, would give the name of the settings file
    // itself. Here .log is added to the full name instead, so groups.log is logged to
    // groups.log.log.
    const std::string log = dir.File("groups.log.log");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("No groups are listed") != std::string::npos; }, Slowdown * 2000ms))
        << child.Err();
    EXPECT_EQ(child.Stop(SIGTERM, Slowdown * 2000ms), 0) << child.Err();
    // Log lines written into the settings file would show up here as a changed text.
    EXPECT_EQ(ReadFile(settings), text);
    EXPECT_NE(ReadFile(log).find("Stopped by SIGTERM"), std::string::npos) << ReadFile(log);
}
