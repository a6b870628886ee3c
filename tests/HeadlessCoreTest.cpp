// The parts of the headless program that need no network: its command
// line, its standard-error lines, and the strict settings load.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "GroupCheck.h"
#include "HeadlessHandOver.h"
#include "HeadlessOptions.h"
#include "JoinGroups.h"
#include "Log.h"
#include "Settings.h"
#include "StderrSink.h"
#include "StrictSettingsLoad.h"
#include "TempDir.h"

namespace {

TEST(HeadlessOptionsTest, Table)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string settingsFile;
        bool check, help, version;
        std::string error;
    };
    const Case cases[] = {
        {{}, "", false, false, false, ""},
        {{"--headless", "--settings", "/etc/velmora/velmora.json"}, "/etc/velmora/velmora.json", false, false, false, ""},
        {{"--settings=a.json", "--check"}, "a.json", true, false, false, ""},
        {{"--check", "--settings", "--odd-name.json"}, "--odd-name.json", true, false, false, ""},
        {{"--help"}, "", false, true, false, ""},
        {{"-v"}, "", false, false, true, ""},
        {{"--settings"}, "", false, false, false, "--settings needs a file name"},
        {{"--settings="}, "", false, false, false, "--settings needs a file name"},
        {{"--settings", "a", "--settings", "b"}, "b", false, false, false, "--settings given more than once"},
        {{"--chek"}, "", false, false, false, "unknown argument: --chek"},
        {{"a.json"}, "", false, false, false, "unknown argument: a.json"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const auto &a : c.arguments)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const HeadlessOptions options = ParseHeadlessOptions(c.arguments);
        EXPECT_EQ(options.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(options.settingsFile, c.settingsFile);
            EXPECT_EQ(options.check, c.check);
            EXPECT_EQ(options.help, c.help);
            EXPECT_EQ(options.version, c.version);
        }
    }
}

// What the logger makes of each message, written through the sink to a file.
std::string SinkOutput(const std::vector<std::string> &messages, bool journal)
{
    TempDir dir;
    const std::string name = dir.File("err");
    WriteFile(name, "");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    CStderrSink sink(fd, journal);
    CLog &log = *CSingleton<CLog>::Instance();
    log.callbackLog.Bind<&CStderrSink::OnLog>(&sink);
    for (const std::string &message : messages)
        log.Log("%s", message.c_str());
    CSingleton<CLog>::Destroy();
    ::close(fd);
    return ReadFile(name);
}

TEST(StderrSinkTest, LinesWithAndWithoutTheJournal)
{
    struct Case {
        std::string message;
        std::string journal; // written to the journal; elsewhere after the time
    };
    const Case cases[] = {
        {"Application started", "Application started\n"},
        // Only the logger's own time goes, not one in the message.
        {"2026-12-23 09:26:17 ", "2026-12-23 09:26:17 \n"},
        {"Join: 2026-12-23 09:26:17 x", "Join: 2026-12-23 09:26:17 x\n"},
        // One message stays one line, also for the journal.
        {"Socket Error # 22\nInvalid argument.\r\n", "Socket Error # 22 Invalid argument.\n"},
        {"", "\n"},
    };
    std::vector<std::string> messages;
    std::string journal;
    for (const Case &c : cases) {
        messages.push_back(c.message);
        journal += c.journal;
    }
    EXPECT_EQ(SinkOutput(messages, true), journal);

    const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    std::istringstream plain(SinkOutput(messages, false));
    std::string line;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(std::getline(plain, line));
        ASSERT_GE(line.size(), size_t{CLog::PrefixLength});
        EXPECT_TRUE(std::regex_match(line.substr(0, CLog::PrefixLength), time)) << line;
        EXPECT_EQ(line.substr(CLog::PrefixLength) + "\n", c.journal);
    }
    EXPECT_FALSE(std::getline(plain, line)) << line;
}

TEST(StderrSinkTest, JournalStreamMustNameTheDescriptorsFile)
{
    TempDir dir;
    const std::string name = dir.File("err");
    WriteFile(name, "");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    const std::string dev = std::to_string(status.st_dev), ino = std::to_string(status.st_ino);

    EXPECT_TRUE(CStderrSink::IsJournalStream(fd, (dev + ":" + ino).c_str()));
    EXPECT_FALSE(CStderrSink::IsJournalStream(fd, nullptr));
    EXPECT_FALSE(CStderrSink::IsJournalStream(fd, ""));
    EXPECT_FALSE(CStderrSink::IsJournalStream(fd, (dev + ":" + std::to_string(status.st_ino + 1)).c_str()));
    EXPECT_FALSE(CStderrSink::IsJournalStream(fd, (dev + ":" + ino + "x").c_str()));
    EXPECT_FALSE(CStderrSink::IsJournalStream(fd, "journal"));

    ::close(fd);
}

// A bind address the system refuses leaves the groups it refuses out of
// the count of groups to join.
TEST(GroupCheckTest, SummaryCountsOnlyWhatTheBindAddressLetsJoin)
{
    TempDir dir;
    struct Case {
        const char *bind;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"", 1,
         "bind address empty: refused: it names no interface, so the system refuses every IPv4 group\n"
         "line 1: IPv4 group 239.1.1.1\n"
         "line 2: IPv4 groups 239.2.0.0 to 239.2.0.3 (4 groups)\n"
         "line 3: IPv6 group ff3e::8000:1\n"
         "invalid: 3 entries, 1 group to join, 0 refused\n"},
        {"eth0", 1,
         "bind address \"eth0\": refused: not an IPv4 address, so nothing can be joined\n"
         "line 1: IPv4 group 239.1.1.1\n"
         "line 2: IPv4 groups 239.2.0.0 to 239.2.0.3 (4 groups)\n"
         "line 3: IPv6 group ff3e::8000:1\n"
         "invalid: 3 entries, 0 groups to join, 0 refused\n"},
        {"192.0.2.1", 0,
         "bind address 192.0.2.1\n"
         "line 1: IPv4 group 239.1.1.1\n"
         "line 2: IPv4 groups 239.2.0.0 to 239.2.0.3 (4 groups)\n"
         "line 3: IPv6 group ff3e::8000:1\n"
         "valid: 3 entries, 6 groups to join, 0 refused\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bind);
        const std::string file = dir.File("check.json");
        WriteFile(file, std::string(R"({ "multicast" : { "bindAddress" : ")") + c.bind
                            + R"(", "groups" : [ "239.1.1.1", "239.2.0.0/30", "ff3e::8000:1" ] } })");
        FILE *out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(CheckSettingsFile(file, out), c.status);
        std::string text(static_cast<size_t>(std::ftell(out)), '\0');
        std::rewind(out);
        EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
        std::fclose(out);
        EXPECT_EQ(text, c.out);
    }
}

// What --check says of a refused line is what the join reports for it.
TEST(GroupCheckTest, RefusalsAreTheJoinsOwn)
{
    TempDir dir;
    const std::vector<std::string> lines = {"1.2.3.4", "0x0a000001 office", "239.1.1.300", "192.0.2.1@239.1.1.1/31",
                                            "ff3e::1-ff3e::2", "239.0.0.0/15", std::string(5000, 'z')};
    std::string json = R"({ "multicast" : { "bindAddress" : "192.0.2.1", "groups" : [)";
    for (size_t i = 0; i < lines.size(); ++i)
        json += (i ? ", \"" : "\"") + lines[i] + "\"";
    WriteFile(dir.File("check.json"), json + "] } }");
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(CheckSettingsFile(dir.File("check.json"), out), 1);
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);

    const JoinPlan plan = PlanJoin(lines);
    ASSERT_EQ(plan.lines.size(), lines.size());
    for (const GroupLine &line : plan.lines) {
        SCOPED_TRACE(line.lineNumber);
        ASSERT_EQ(line.kind, GroupLineKind::Refused);
        const std::string said = "line " + std::to_string(line.lineNumber) + ": refused: " + line.reason + "\n";
        EXPECT_NE(text.find(said), std::string::npos) << text;
        EXPECT_LT(line.reason.size(), 600u) << "a long line is quoted in short";
    }
    EXPECT_NE(text.find("1.2.3.4 is not a multicast group"), std::string::npos) << text;
    EXPECT_NE(text.find("\"0x0a000001\" is 10.0.0.1, which is not a multicast group"), std::string::npos) << text;
}

TEST(StrictSettingsLoadTest, EverythingShortOfAWholeFileIsAnError)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *text; // nullptr: no file
        std::string error; // after the file name; empty for a load
    };
    const Case cases[] = {
        {"missing.json", nullptr, "Cannot read the settings file @: No such file or directory"},
        {"empty.json", "", "The settings file @ is empty"},
        {"blank.json", " \r\n\t\n", "The settings file @ is empty"},
        {"bom-only.json", "\xEF\xBB\xBF", "The settings file @ is empty"},
        {"bom-blank.json", "\xEF\xBB\xBF \n", "The settings file @ is empty"},
        {"bom-damaged.json", "\xEF\xBB\xBF{ ", "The settings file @ is not a valid JSON document: line 1, column 3: "
                                              "Missing '}' or object member name"},
        {"damaged.json", "{ \"multicast\" : { \"groups\" : [ \"239.1.1.1\", ] }",
         "The settings file @ is not a valid JSON document: line 1, column 45: Syntax error: value, object or array expected."},
        {"wrong-kind.json", R"({ "frmMain" : { "AppWidth" : "wide" } })",
         "The settings file @ cannot be used: line 1, column 30: \"AppWidth\" holds a value that cannot be read as a "
         "32-bit whole number"},
        {"commented.json", "// what this is for\n/* and more */ { \"multicast\" : { \"groups\" : [ \"239.1.1.1\" ] } }\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        if (c.text)
            WriteFile(file, c.text);
        std::string expected = c.error;
        if (const auto at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, file);
        Settings settings;
        EXPECT_EQ(LoadSettingsStrictly(file, settings), expected);
    }

    Settings settings;
    EXPECT_EQ(LoadSettingsStrictly(dir.path.string(), settings),
              "Cannot read the settings file " + dir.path.string() + ": Is a directory");
    EXPECT_EQ(LoadSettingsStrictly(dir.File("commented.json"), settings), "");
    EXPECT_EQ(settings.multicast.groups, std::vector<std::string>{"239.1.1.1"});
}

TEST(StrictSettingsLoadTest, ShippedServiceSettingsHoldTheDefaults)
{
    const std::string file = VELMORA_SOURCE_DIR "/dist/linux/velmora.json";
    const std::string text = ReadFile(file);
    ASSERT_TRUE(text.starts_with("// ")) << "the file says what it is for on its first line";
    Settings settings;
    EXPECT_EQ(settings.Read(file, {1920, 1080}), 0);
    EXPECT_EQ(LoadSettingsStrictly(file, settings), "");
    EXPECT_EQ(settings.ToJsonText(), Settings().ToJsonText());
}

TEST(HeadlessHandOverTest, FindsTheProgramBesideInLibexecOrInTheBuildTree)
{
    TempDir dir;
    const auto make = [&](const std::string &relative) {
        const auto path = dir.path / relative;
        std::filesystem::create_directories(path.parent_path());
        WriteFile(path.string(), "#!/bin/sh\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    const std::string window = make("prefix/bin/velmora");
    EXPECT_EQ(HeadlessProgramPath(window), "");
    // Found in this order: an unpacked archive, an install prefix, a build tree.
    make("prefix/headless/velmora-headless");
    EXPECT_EQ(HeadlessProgramPath(window), dir.File("prefix/bin/../headless/velmora-headless"));
    make("prefix/libexec/velmora/velmora-headless");
    EXPECT_EQ(HeadlessProgramPath(window), dir.File("prefix/bin/../libexec/velmora/velmora-headless"));
    const std::string beside = make("prefix/bin/velmora-headless");
    EXPECT_EQ(HeadlessProgramPath(window), beside);
    // A file that cannot be run does not count.
    std::filesystem::permissions(beside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(HeadlessProgramPath(window), dir.File("prefix/bin/../libexec/velmora/velmora-headless"));
}

TEST(HeadlessHandOverTest, ReplacesTheProcessWithTheGivenArguments)
{
    TempDir dir;
    const std::string window = dir.File("velmora");
    WriteFile(window, "");
    EXPECT_EQ(ExecHeadless(window, {"--version"}), 127) << "nothing to hand over to";

    std::filesystem::copy_file(VELMORA_HEADLESS, dir.File("velmora-headless"));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::_exit(ExecHeadless(window, {"--headless", "--version"}));
    }
    ::close(out[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(printed, "velmora 0.0.1.0\n");
}

} // namespace
