// The parts of the headless program that need no network: its command
// line, its standard-error lines, and the strict settings load.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakeNetlinkApi.h"
#include "FakeSocketApi.h"
#include "GroupCheck.h"
#include "HeadlessRun.h"
#include "HeadlessHandOver.h"
#include "JoinGroups.h"
#include "LineText.h"
#include "MetricsFileName.h"
#include "ProgramOptions.h"
#include "ScopedEnv.h"
#include "Log.h"
#include "Settings.h"
#include "ServiceNotify.h"
#include "ServiceUserAccess.h"
#include "StderrSink.h"
#include "StopSignals.h"
#include "StrictSettingsLoad.h"
#include "TempDir.h"

namespace {

// Each row is one command line and what ParseProgramOptions must make of it. A row that expects an
// error has only the error text compared, so its other columns, such as the true in the row for
// --reload with --check, are not looked at.
TEST(ProgramOptionsTest, Table)
{
    // There is no column for --instance or --reload, so rows with those options show only that a
    // value is accepted or refused, not what is stored for it.
    struct Case {
        std::vector<std::string> arguments;
        std::string settingsFile, metricsFile;
        bool check, json, help, version;
        std::string error;
    };
    // The word after an option that needs a value is taken as that value even if it starts with
    // dashes, so --odd-name.json is a file name here. For --reload, 4242 passes, while 1, trailing
    // text as in 12x, and twenty nines are refused; the last is larger than an unsigned 64-bit
    // number can hold (18446744073709551615), so it must be reported as an error and not wrapped
    // round to some other process.
    const Case cases[] = {
        {{}, "", "", false, false, false, false, ""},
        {{"--headless", "--settings", "/etc/velmora/velmora.json"}, "/etc/velmora/velmora.json", "", false, false, false, false, ""},
        {{"--settings=a.json", "--check"}, "a.json", "", true, false, false, false, ""},
        {{"--check", "--settings", "--odd-name.json"}, "--odd-name.json", "", true, false, false, false, ""},
        {{"--check", "--json"}, "", "", true, true, false, false, ""},
        {{"--metrics-file", "/var/lib/prometheus/node-exporter/velmora.prom"}, "",
         "/var/lib/prometheus/node-exporter/velmora.prom", false, false, false, false, ""},
        {{"--metrics-file=m.prom", "--settings", "s.json"}, "s.json", "m.prom", false, false, false, false, ""},
        {{"--help"}, "", "", false, false, true, false, ""},
        {{"-v"}, "", "", false, false, false, true, ""},
        {{"--settings"}, "", "", false, false, false, false, "--settings needs a file name"},
        {{"--settings="}, "", "", false, false, false, false, "--settings needs a file name"},
        {{"--metrics-file"}, "", "", false, false, false, false, "--metrics-file needs a file name"},
        {{"--settings", "a", "--settings", "b"}, "", "", false, false, false, false, "--settings given more than once"},
        {{"--json"}, "", "", false, false, false, false, "--json goes with --check or --diagnose"},
        {{"--check=yes"}, "", "", false, false, false, false, "--check takes no value"},
        {{"--chek"}, "", "", false, false, false, false, "unknown argument: --chek"},
        {{"-x"}, "", "", false, false, false, false, "unknown argument: -x"},
        {{"a.json"}, "", "", false, false, false, false, "unknown argument: a.json"},
        {{"--instance", "studio", "--metrics-file", "d/"}, "", "d/", false, false, false, false, ""},
        {{"--instance"}, "", "", false, false, false, false, "--instance needs a value"},
        {{"--instance", "../etc"}, "", "", false, false, false, false, "--instance takes a name without a slash or a leading dot"},
        {{"--instance", ".hidden"}, "", "", false, false, false, false, "--instance takes a name without a slash or a leading dot"},
        {{"--reload", "4242"}, "", "", false, false, false, false, ""},
        {{"--reload", "1"}, "", "", false, false, false, false, "--reload needs the number of a running process"},
        {{"--reload", "12x"}, "", "", false, false, false, false, "--reload needs the number of a running process"},
        {{"--reload", "99999999999999999999"}, "", "", false, false, false, false, "--reload needs the number of a running process"},
        {{"--reload", "4242", "--check"}, "", "", true, false, false, false, "--reload does not go with --check or --diagnose"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const auto &a : c.arguments)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const ProgramOptions options = ParseProgramOptions(c.arguments);
        EXPECT_EQ(options.error, c.error);
        // What the fields hold after an error is left open here, so the parser may stop at any
        // point once it has found one.
        if (c.error.empty()) {
            EXPECT_EQ(options.settingsFile, c.settingsFile);
            EXPECT_EQ(options.metricsFile, c.metricsFile);
            EXPECT_EQ(options.check, c.check);
            EXPECT_EQ(options.json, c.json);
            EXPECT_EQ(options.help, c.help);
            EXPECT_EQ(options.version, c.version);
        }
    }
}

// The expected names follow from three things: whether the given path is a folder, whether it
// holds %i, and whether there is an instance name.
TEST(MetricsFileNameTest, FolderAndInstanceGiveEachUnitItsOwnFile)
{
    TempDir dir;
    const std::string folder = dir.File("textfiles");
    // The folder must really exist, because the rows that give it without a trailing slash count
    // on its being found on disk.
    std::filesystem::create_directory(folder);
    // A trailing slash is enough to mean a folder, even one that does not exist; without the slash
    // the path has to be an existing folder. A folder gets velmora.prom, or velmora-hall.prom for
    // the instance hall. A full file name without %i stays as given even with an instance. With no
    // instance %i becomes velmora, so /m/%i.prom turns into /m/velmora.prom.
    const struct {
        std::string given, instance, expected;
    } cases[] = {
        {"", "studio", ""},
        {"/var/lib/prometheus/node-exporter/velmora.prom", "studio", "/var/lib/prometheus/node-exporter/velmora.prom"},
        {"/missing/folder/", "", "/missing/folder/velmora.prom"},
        {"/missing/folder/", "studio", "/missing/folder/velmora-studio.prom"},
        {folder, "", folder + "/velmora.prom"},
        {folder, "hall", folder + "/velmora-hall.prom"},
        {"/m/velmora-%i.prom", "studio", "/m/velmora-studio.prom"},
        {"/m/%i.prom", "", "/m/velmora.prom"},
        // Each %i once, and none in what the name put in.
        {"/m/%i/%i.prom", "a%ib", "/m/a%ib/a%ib.prom"},
        // A name that is not there yet is a file, not a folder.
        {folder + "/new", "x", folder + "/new"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given + " " + c.instance);
        EXPECT_EQ(MetricsFileName(c.given, c.instance), c.expected);
    }
}

// What --check as root warns of: the service's user, tried with its own ids.
TEST(ServiceUserAccessTest, ReadsAsTheUserWouldWithFoldersAndModes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: taking another user's ids needs root";
    TempDir dir;
    // Another user needs search permission on this folder too. Without it even open.json would be
    // out of reach for nobody, and the first expectation below would fail for the wrong reason.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string open = dir.File("open.json"), closed = dir.File("closed.json");
    WriteFile(open, "{}");
    WriteFile(closed, "{}");
    // Modes are set with chmod after the files are written, so the umask of whoever runs the test
    // has no say in them.
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
    // The file inside gets mode 0644 and its folder 0700, so only the folder can be what keeps
    // nobody out. The folder is closed last, once all that goes in it is there.
    const std::string hidden = dir.File("private");
    std::filesystem::create_directory(hidden);
    WriteFile(hidden + "/open.json", "{}");
    ASSERT_EQ(::chmod((hidden + "/open.json").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);

    EXPECT_EQ(UserCanRead(open, "nobody"), std::optional<bool>(true));
    EXPECT_EQ(UserCanRead(closed, "nobody"), std::optional<bool>(false));
    EXPECT_EQ(UserCanRead(hidden + "/open.json", "nobody"), std::optional<bool>(false)) << "a closed folder on the way";
    // A file that is not there counts as not readable, a plain false. An empty result is kept for
    // the case where the question cannot be answered, as with the unknown user two lines down.
    EXPECT_EQ(UserCanRead(dir.File("missing.json"), "nobody"), std::optional<bool>(false));
    // The same 0600 file that nobody may not read is readable for root, which shows that the
    // answer depends on the user and not on the file alone.
    EXPECT_EQ(UserCanRead(closed, "root"), std::optional<bool>(true));
    EXPECT_EQ(UserCanRead(open, "no-such-user-here"), std::nullopt);
}

// The limit is accepted only along with --metrics-per-group, so all rows but the last start from a
// command line that has it.
TEST(ProgramOptionsTest, SeriesLimit)
{
    struct Case {
        std::vector<std::string> arguments;
        size_t limit;
        std::string error;
    };
    const std::vector<std::string> perGroup = {"--metrics-file", "m.prom", "--metrics-per-group"};
    // Puts the base arguments in front of the row's own. The row's words stay last, which is also
    // what lets the trace below name a row by its final argument.
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), perGroup.begin(), perGroup.end());
        return more;
    };
    // With no limit given the value is 10000, and 0 is a valid limit of its own. The two long
    // numbers sit on either side of the edge of a 64-bit size_t: 18446744073709551615 is 2^64 - 1
    // and equals SIZE_MAX, while one more no longer fits and must be refused, not wrapped to 0.
    // Signs and suffixes, as in -1 and 10k, are refused too.
    const Case cases[] = {
        {perGroup, 10000, ""},
        {with({"--metrics-series-limit", "250"}), 250, ""},
        {with({"--metrics-series-limit=0"}), 0, ""},
        {with({"--metrics-series-limit", "18446744073709551615"}), SIZE_MAX, ""},
        {with({"--metrics-series-limit", "18446744073709551616"}), 0,
         "--metrics-series-limit needs a whole number: 18446744073709551616"},
        {with({"--metrics-series-limit", "-1"}), 0, "--metrics-series-limit needs a whole number: -1"},
        {with({"--metrics-series-limit", "10k"}), 0, "--metrics-series-limit needs a whole number: 10k"},
        {with({"--metrics-series-limit"}), 0, "--metrics-series-limit needs a value"},
        {{"--metrics-file", "m.prom", "--metrics-series-limit", "5"}, 0,
         "--metrics-series-limit goes with --metrics-per-group"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const ProgramOptions options = ParseProgramOptions(c.arguments);
        EXPECT_EQ(options.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(options.metricsSeriesLimit, c.limit);
        }
    }
}

// The hand-over passes on what the headless program reads, and nothing of
// the window's own.
TEST(ProgramOptionsTest, HandOverArgumentsParseBackToTheSameRun)
{
    // --headless is given here but does not appear in the arguments expected below: the program
    // that receives them is headless already. No settings file is given, so the path in the result
    // can come only from the second parameter of HandOverArguments.
    ProgramOptions given = ParseProgramOptions({"--headless", "--check", "--json", "--metrics-file", "m.prom"});
    ASSERT_EQ(given.error, "");
    const std::vector<std::string> arguments = HandOverArguments(given, "/abs/velmora.json");
    // The whole list is compared, order included, so an argument added to the hand-over later
    // shows up here at once.
    EXPECT_EQ(arguments, (std::vector<std::string>{"--settings", "/abs/velmora.json", "--check", "--json",
                                                   "--metrics-file", "m.prom"}));
    // Parsing the result again proves that both ends agree on the spelling, and that --json still
    // arrives together with the --check it needs.
    const ProgramOptions read = ParseProgramOptions(arguments);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.settingsFile, "/abs/velmora.json");
    EXPECT_TRUE(read.check && read.json);
    EXPECT_EQ(read.metricsFile, "m.prom");
}

TEST(ProgramOptionsTest, HelpListsEveryOptionOfTheHeadlessProgramWithinEightyColumns)
{
    const std::string help = HeadlessUsage("velmora-headless");
    // Going through the parser's own table means that an option added there without a help text
    // fails this test with no change to the test itself.
    for (const ProgramOption &option : ProgramOptionTable()) {
        // The table keeps names without their leading dashes. The comparison below works both
        // ways: an option must be in the help exactly if it is not the one whose flag is the
        // headless member.
        const std::string name = std::string("--") + option.name;
        // --headless is accepted and says nothing here.
        EXPECT_EQ(help.find(name) != std::string::npos, option.flag != &ProgramOptions::headless) << name;
    }
    // The limit of 79 characters leaves the last of eighty columns free, so a full line does not
    // wrap on a terminal that wide.
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << line;
}

// The man page describes every option of the table.
TEST(ProgramOptionsTest, ManualPagesNameEveryOption)
{
    const std::string window = ReadFile(VELMORA_SOURCE_DIR "/dist/linux/velmora.1");
    const std::string headless = ReadFile(VELMORA_SOURCE_DIR "/dist/linux/velmora-headless.1");
    // Stop here if a page has no text; otherwise each option would be reported as undocumented and
    // hide the real cause.
    ASSERT_FALSE(window.empty());
    ASSERT_FALSE(headless.empty());
    for (const ProgramOption &option : ProgramOptionTable()) {
        // roff writes every dash as \-.
        std::string name = "\\-\\-";
        // Escapes the dashes inside the name as well, so metrics-file is looked for as
        // \-\-metrics\-file. A page that writes a plain dash does not match.
        for (const char *c = option.name; *c; ++c)
            name += *c == '-' ? std::string("\\-") : std::string(1, *c);
        // The programs member is a set of bits, and an option may belong to both programs. Each
        // bit is therefore tested by itself and not as an alternative to the other.
        if (option.programs & ProgramOption::Window) {
            EXPECT_NE(window.find(name), std::string::npos) << "velmora.1: " << name;
        }
        // As in the help, --headless is left out of what the headless program's page has to name.
        if ((option.programs & ProgramOption::Headless) && option.flag != &ProgramOptions::headless) {
            EXPECT_NE(headless.find(name), std::string::npos) << "velmora-headless.1: " << name;
        }
    }
}

// What the logger makes of each message, written through the sink to a file.
std::string SinkOutput(const std::vector<std::pair<std::string, LogSeverity>> &messages, bool journal)
{
    // The folder lasts until the function returns, after the file's text has been copied into the
    // result.
    TempDir dir;
    const std::string name = dir.File("err");
    // The file has to exist first, because the open below does not ask for it to be created.
    WriteFile(name, "");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a string does not allow.
    EXPECT_GE(fd, 0);
    CStderrSink sink(fd, journal);
    CLog &log = *CSingleton<CLog>::Instance();
    // From here on the logger calls a sink that lives on this function's stack. The binding must
    // not outlast the sink, which is why the logger is destroyed further down.
    log.callbackLog.Bind<&CStderrSink::OnLog>(&sink);
    for (const auto &[message, severity] : messages) {
        // Info messages go through Log and the others through LogAt, so both ways into the logger
        // are covered. The text is passed as an argument to "%s", so a percent sign in a message
        // would not be taken as a format.
        if (severity == LogSeverity::Info)
            log.Log("%s", message.c_str());
        else
            log.LogAt(severity, "%s", message.c_str());
    }
    // Ends the logger while the sink and its descriptor are still there, so no later message can
    // reach either of them once they are gone. The next call of this function then binds its own
    // sink to a new instance.
    CSingleton<CLog>::Destroy();
    ::close(fd);
    return ReadFile(name);
}

// The same messages are written twice, once for the journal and once with the time in front, and
// one table gives the expected text for both.
TEST(StderrSinkTest, LinesWithAndWithoutTheJournal)
{
    struct Case {
        std::string message;
        LogSeverity severity;
        std::string priority; // what the journal's line starts with
        std::string text;     // after it in the journal; after the time elsewhere
    };
    // Line breaks inside a message become one space and those at its end are dropped, so "Socket
    // Error # 22\nInvalid argument.\r\n" comes out as a single line. Without this the journal
    // would take the second part as an entry of its own, with no priority. An empty message still
    // gives a line.
    const Case cases[] = {
        {"Application started", LogSeverity::Info, "<6>", "Application started\n"},
        {"Failed to bind to 192.0.2.7 address", LogSeverity::Error, "<3>", "Failed to bind to 192.0.2.7 address\n"},
        {"1 entry was refused", LogSeverity::Warning, "<4>", "1 entry was refused\n"},
        // Only the logger's own time goes, not one in the message.
        {"2026-12-23 09:26:17 ", LogSeverity::Info, "<6>", "2026-12-23 09:26:17 \n"},
        {"Join: 2026-12-23 09:26:17 x", LogSeverity::Info, "<6>", "Join: 2026-12-23 09:26:17 x\n"},
        // One message stays one line, also for the journal.
        {"Socket Error # 22\nInvalid argument.\r\n", LogSeverity::Error, "<3>", "Socket Error # 22 Invalid argument.\n"},
        {"", LogSeverity::Info, "<6>", "\n"},
        // Longest message: the priority takes the place of the time, nothing is cut.
        {std::string(CLog::MaxTextLength, 'x'), LogSeverity::Warning, "<4>", std::string(CLog::MaxTextLength, 'x') + "\n"},
    };
    // All rows go through one sink in one run, so the journal's text is compared as a whole and a
    // stray byte between two messages would be found too.
    std::vector<std::pair<std::string, LogSeverity>> messages;
    std::string journal;
    for (const Case &c : cases) {
        messages.emplace_back(c.message, c.severity);
        journal += c.priority + c.text;
    }
    EXPECT_EQ(SinkOutput(messages, true), journal);

    // The pattern covers twenty characters: ten for the date, a space, eight for the time and a
    // space. As regex_match must use up all of its input, this also holds CLog::PrefixLength to
    // twenty.
    const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    std::istringstream plain(SinkOutput(messages, false));
    std::string line;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(std::getline(plain, line));
        // Must come before the substr calls, since substr throws if it is asked to start beyond
        // the end of the line.
        ASSERT_GE(line.size(), size_t{CLog::PrefixLength});
        EXPECT_TRUE(std::regex_match(line.substr(0, CLog::PrefixLength), time)) << line;
        // getline has taken the line end off, so it is put back to compare with the same column
        // the journal used.
        EXPECT_EQ(line.substr(CLog::PrefixLength) + "\n", c.text);
    }
    // One line for each message and none left over: a message split in two would leave a line
    // here.
    EXPECT_FALSE(std::getline(plain, line)) << line;
}

// The text to match is the device and inode number of the descriptor's file with a colon between
// them, the form systemd uses in JOURNAL_STREAM. A program can inherit that variable while its
// standard error has been sent elsewhere, so the variable being set is not enough.
TEST(StderrSinkTest, JournalStreamMustNameTheDescriptorsFile)
{
    TempDir dir;
    const std::string name = dir.File("err");
    WriteFile(name, "");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Taken from the open descriptor, not from the name, as the descriptor is what the check
    // itself is given.
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    const std::string dev = std::to_string(status.st_dev), ino = std::to_string(status.st_ino);

    EXPECT_TRUE(CStderrSink::IsJournalStream(fd, (dev + ":" + ino).c_str()));
    EXPECT_FALSE(CStderrSink::IsJournalStream(fd, nullptr));
    EXPECT_FALSE(CStderrSink::IsJournalStream(fd, ""));
    // The right device with the next inode number is another file. The line below adds one
    // character after a correct pair, so a check that stops reading at the end of the number would
    // fail.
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
    // The list asks for 1 + 4 + 1 = 6 groups, as a /30 leaves two bits free and so covers four
    // addresses. An empty bind address takes away the five IPv4 groups and leaves the IPv6 one;
    // "eth0" takes away all six. The refused count stays 0 throughout, since it is about entries
    // and these are well formed. A refused bind address alone makes the status 1.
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
        // Right after the writing the file position is at the end, so ftell gives the length of
        // the text. The rewind must come after this and before the read.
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
    // Compares two paths that must agree: the text CheckSettingsFile prints for a file, and the
    // reasons PlanJoin gives for the same lines handed to it directly.
    TempDir dir;
    // Each of these lines must be refused. The last one, 5000 characters long, is there for the
    // limit on the length of a reason further down.
    const std::vector<std::string> lines = {"1.2.3.4", "0x0a000001 office", "239.1.1.300", "192.0.2.1@239.1.1.1/31",
                                            "ff3e::1-ff3e::2", "239.0.0.0/15", std::string(5000, 'z')};
    std::string json = R"({ "multicast" : { "bindAddress" : "192.0.2.1", "groups" : [)";
    // Puts a comma before each entry but the first. The entries hold no quotes or backslashes, so
    // they can go into the JSON as they are; a new one that does would need escaping.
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
    // One planned line for each entry given, so the loop below cannot pass by having skipped some.
    ASSERT_EQ(plan.lines.size(), lines.size());
    for (const PlannedLine &line : plan.lines) {
        SCOPED_TRACE(line.lineNumber);
        ASSERT_EQ(line.kind, GroupLineKind::Refused);
        // The full printed line is built from the plan, number and line end included, so a reason
        // that is cut short or filed under another line number is not found.
        const std::string said = "line " + std::to_string(line.lineNumber) + ": refused: " + std::string(plan.ReasonOf(line)) + "\n";
        EXPECT_NE(text.find(said), std::string::npos) << text;
        EXPECT_LT(plan.ReasonOf(line).size(), 600u) << "a long line is quoted in short";
    }
    EXPECT_NE(text.find("1.2.3.4 is not a multicast group"), std::string::npos) << text;
    EXPECT_NE(text.find("\"0x0a000001\" is 10.0.0.1, which is not a multicast group"), std::string::npos) << text;
}

// An empty string from LoadSettingsStrictly means the file was loaded; anything else is the
// message for the user, with the file's name in it.
TEST(StrictSettingsLoadTest, EverythingShortOfAWholeFileIsAnError)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *text; // nullptr: no file
        std::string error; // after the file name; empty for a load
    };
    // The @ stands for the full path, known only once the folder exists. Columns count from 1 and
    // leave out a byte order mark: in "{ " after the mark the text ends at column 3. In
    // damaged.json column 45 is the closing bracket after the last comma. For a wrong or unknown
    // key the place given is that of its value, so Loging, which starts at column 3, is reported
    // at column 14. A file with nothing but blanks or the mark counts as empty.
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
        {"wrong-kind.json", R"({ "frmMain" : { "AppWidth" : "wide" }, "multicast" : { "groups" : [] } })",
         "The settings file @ is not a valid settings file: frmMain.AppWidth: expected a whole number from "
         "-2147483648 to 2147483647, found a string (line 1, column 30)"},
        // Every problem, in the order of the text.
        {"two-problems.json", "{ \"multicast\" : { \"groups\" : \"239.1.1.1\" },\n  \"Loging\" : {} }",
         "The settings file @ is not a valid settings file: multicast.groups: expected a list of strings, found a "
         "string (line 1, column 30); Loging: unknown key; did you mean Logging? (line 2, column 14)"},
        {"commented.json", "// what this is for\n/* and more */ { \"multicast\" : { \"groups\" : [ \"239.1.1.1\" ] } }\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        // No text at all leaves the file out, while an empty text still creates it; the first two
        // rows differ in just this.
        if (c.text)
            WriteFile(file, c.text);
        std::string expected = c.error;
        if (const auto at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, file);
        // New for each row, so nothing loaded by one row can carry over to the next.
        Settings settings;
        EXPECT_EQ(LoadSettingsStrictly(file, settings), expected);
    }

    Settings settings;
    // A folder can be opened for reading like a file and fails only later, so it gets its own
    // check that the system's reason reaches the message.
    EXPECT_EQ(LoadSettingsStrictly(dir.path.string(), settings),
              "Cannot read the settings file " + dir.path.string() + ": Is a directory");
    // Uses the file the last row left in the folder. The table compares only messages; this shows
    // that the values behind the comments are really read.
    EXPECT_EQ(LoadSettingsStrictly(dir.File("commented.json"), settings), "");
    EXPECT_EQ(settings.multicast.groups, std::vector<std::string>{"239.1.1.1"});
}

// Holds the file in the source tree to the same rules a user's file must meet, so a key that is
// renamed in the code but not there is noticed.
TEST(StrictSettingsLoadTest, ShippedServiceSettingsPassTheStrictCheck)
{
    const std::string file = VELMORA_SOURCE_DIR "/dist/linux/velmora.json";
    Settings settings;
    EXPECT_EQ(LoadSettingsStrictly(file, settings), "");
}

TEST(HeadlessHandOverTest, FindsTheProgramBesideOrInTheBuildTree)
{
    TempDir dir;
    // Creates a small runnable file with its folders and returns its full path. The owner's
    // execute permission matters, since a file without it is passed over in the search.
    const auto make = [&](const std::string &relative) {
        const auto path = dir.path / relative;
        std::filesystem::create_directories(path.parent_path());
        WriteFile(path.string(), "#!/bin/sh\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    const std::string window = make("prefix/bin/velmora");
    // With no headless program in either place the answer is an empty string.
    EXPECT_EQ(HeadlessProgramPath(window), "");
    // Found in this order: beside (an install or an unpacked archive), a build tree.
    make("prefix/headless/velmora-headless");
    // The result keeps the "..", as it is the window program's folder with a relative part added,
    // so the expected text is spelled the same way.
    EXPECT_EQ(HeadlessProgramPath(window), dir.File("prefix/bin/../headless/velmora-headless"));
    // Both places are filled now, and the one beside the window program must win.
    const std::string beside = make("prefix/bin/velmora-headless");
    EXPECT_EQ(HeadlessProgramPath(window), beside);
    // A file that cannot be run does not count.
    std::filesystem::permissions(beside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(HeadlessProgramPath(window), dir.File("prefix/bin/../headless/velmora-headless"));
}

TEST(HeadlessHandOverTest, ReplacesTheProcessWithTheGivenArguments)
{
    TempDir dir;
    const std::string window = dir.File("velmora");
    WriteFile(window, "");
    // ExecHeadless comes back only if the program could not be started, so this call is harmless
    // in the test process itself as long as there is nothing to run. 127 is what a shell returns
    // for a command it cannot find.
    EXPECT_EQ(ExecHeadless(window, {"--version"}), 127) << "nothing to hand over to";

    // Placed beside the window file, which is the first place searched. From here on a call of
    // ExecHeadless would replace the caller, so it is made in a child process.
    std::filesystem::copy_file(VELMORA_HEADLESS, dir.File("velmora-headless"));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child's standard output becomes the pipe, and that survives the change of program. If
    // ExecHeadless does return, _exit ends the child at once; otherwise it would go on as a second
    // copy of the test program.
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::_exit(ExecHeadless(window, {"--headless", "--version"}));
    }
    ::close(out[1]);
    std::string printed;
    char buffer[256];
    // read returns 0 only when no process holds the writing end any more. The parent has closed
    // its own copy above, or this loop would wait for ever after the child is done.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    // Waiting comes after reading, so a child with more output than the pipe can hold is never
    // stuck while the parent waits for it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(printed, "velmora 0.0.1.0\n");
}

// Blocks the stop signals as the headless program does, and on the way out
// takes any still pending and gives the old mask back.
class BlockedStopSignals {
public:
    // Blocked signals stay pending until they are asked for. Without this a signal raised by the
    // test would have its default effect and end the test program.
    BlockedStopSignals() { ::pthread_sigmask(SIG_BLOCK, &StopSignals(), &saved); }
    // The order matters: a signal still pending when the old mask returns would be delivered at
    // that moment and end the process.
    ~BlockedStopSignals()
    {
        // A timeout of zero makes sigtimedwait look without waiting. It returns the number of each
        // signal it takes and -1 when none is left, which ends the loop.
        const timespec none{};
        while (::sigtimedwait(&StopSignals(), nullptr, &none) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }

private:
    // The mask from before the constructor, so signals that were blocked already stay blocked
    // afterwards.
    sigset_t saved{};
};

// Raises signals after given granted memberships, as a signal arriving during
// a join would.
class SignallingSockets final : public CSocketApi {
public:
    // Does the real work of a socket; this class only counts and raises signals on top of it.
    FakeSocketApi fake;
    std::map<size_t, int> raiseAt; // granted membership number (from 1) -> signal
    // Counts over the whole life of the object, not for each join, so a reload's requests go on
    // from where the first join ended.
    size_t requests = 0;

    int Socket(int &fd) override { return fake.Socket(fd); }
    int SetSockOpt(int fd, int level, int option, const void *value, socklen_t length) override
    {
        const int error = fake.SetSockOpt(fd, level, option, value, length);
        // Only IPv4 joins that were granted are counted; refused ones and other options do not
        // move the number. The signal goes to this process while the signals are blocked, so it
        // stays pending until the run looks for it, and the join is not interrupted in the middle
        // of a request.
        if (error == 0 && level == IPPROTO_IP && option == IP_ADD_MEMBERSHIP)
            if (const auto signal = raiseAt.find(++requests); signal != raiseAt.end())
                ::kill(::getpid(), signal->second);
        return error;
    }
    int GetSockOpt(int fd, int level, int option, void *value, socklen_t *length) override
    {
        return fake.GetSockOpt(fd, level, option, value, length);
    }
    int Bind(int fd, const sockaddr_in &address) override { return fake.Bind(fd, address); }
    int Shutdown(int fd) override { return fake.Shutdown(fd); }
    int Close(int fd) override { return fake.Close(fd); }
};

// A stop signal ends a join between two requests; SIGHUP does so only when
// it ends the run, never when it asks for a reload: a reload cut short would
// close the old sockets with part of the list not joined again.
TEST(HeadlessRunSignalTest, OnlyAStopEndsAJoinEarly)
{
    constexpr size_t Groups = 1000;
    struct Case {
        const char *name;
        bool reloads; // a settings file to read again
        std::map<size_t, int> raiseAt;
        // The run's lines, each beginning so, in this order and no others.
        std::vector<std::string> lines;
    };
    const std::string joined = "Joined " + std::to_string(Groups) + " groups on 192.0.2.1";
    // In the last row SIGHUP comes at the 100th grant, yet the first join has to finish with all
    // 1000. SIGTERM is set for grant 1000 + 100, which is the 100th of the reload's own join.
    const Case cases[] = {
        {"SIGTERM", true, {{100, SIGTERM}}, {"Join stopped: ", "Stopped by SIGTERM"}},
        {"SIGINT", false, {{100, SIGINT}}, {"Join stopped: ", "Stopped by SIGINT"}},
        {"SIGHUP without a file", false, {{100, SIGHUP}}, {"Join stopped: ", "Stopped by SIGHUP"}},
        // The reload's join (of a list of other groups, as an unchanged one
        // asks for nothing) is ended by a stop in its turn, which ends the run.
        {"SIGHUP with a file", true, {{100, SIGHUP}, {Groups + 100, SIGTERM}},
         {joined, "Reloaded ", "Join stopped: ", "Stopped by SIGTERM"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Settings settings;
        settings.multicast.bindAddress = "192.0.2.1";
        settings.multicast.groups = {"239.9.0.0-239.9.3.231"};
        // The file gets the 239.9 list, and the settings in memory are then changed to the 239.8
        // list. The run starts with the second and finds the first when it reloads, so the two
        // have no group in common.
        ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
        settings.multicast.groups = {"239.8.0.0-239.8.3.231"};

        SignallingSockets sockets;
        sockets.raiseAt = c.raiseAt;
        FakeNetlinkApi netlink;
        netlink.openError = EACCES; // no watcher: the run's loop has only its signals and timer
        CMembershipSession::Environment environment;
        environment.sockets = &sockets;
        environment.netlink = &netlink;
        // The run's view of the kernel's groups comes from the fake sockets' own table, so it fits
        // what was joined; the machine's real memberships play no part. IPv6 has none.
        environment.readKernelGroups = [&](int family) {
            return family == AF_INET ? ParseIgmpTable(sockets.fake.IgmpTable()) : std::vector<KernelGroup>{};
        };
        environment.readIgmpVersions = [](const std::unordered_set<unsigned> &) {
            return std::unordered_map<unsigned, std::string>{};
        };

        // Stands before the run, and so before the first signal, and lasts until the run is gone.
        BlockedStopSignals blocked;
        const std::string logFile = dir.File("log");
        int status = -1;
        {
            const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            CStderrSink sink(fd, false);
            CHeadlessRun::Options options;
            // With a settings file SIGHUP asks for a reload; without one there is nothing to read
            // again and it stops the run like the others.
            if (c.reloads)
                options.settingsFile = dir.File("velmora.json");
            CHeadlessRun run(settings, std::move(environment), sink, std::move(options));
            status = run.Run();
            ::close(fd);
        }
        // Being stopped by a signal is a normal end, also when it cut a join short.
        EXPECT_EQ(status, 0);
        const std::string log = ReadFile(logFile);
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            // Takes off the time and the space after it, so lines can be compared by how they
            // begin.
            line.erase(0, std::min(line.size(), size_t(LocalTimeLength + 1)));
            // This line is a result of the failed netlink open set up above and says nothing about
            // signals, so it is left out of the count and the order.
            if (!line.starts_with("Network changes are not watched"))
                lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), c.lines.size()) << log;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
            // A few requests after the signal, and before the end of the list.
            if (c.lines[i] == "Join stopped: ") {
                // The number follows the prefix directly, and stoul stops at the first character
                // that is not a digit. It counts the requests of the join that was stopped: in the
                // reload row it must lie below 1000 although 1000 groups had been joined before.
                const size_t requested = std::stoul(lines[i].substr(c.lines[i].size()));
                EXPECT_GE(requested, 100u);
                EXPECT_LT(requested, Groups);
            }
        }
        EXPECT_EQ(sockets.fake.open.size(), 0u) << "every socket closed at the end";
    }
}

TEST(ServiceNotifyTest, OneDatagramToTheNamedSocketOrNone)
{
    TempDir dir;
    const std::string listening = dir.File("notify");
    // The test plays the service manager's part: a bound datagram socket that keeps what it is
    // sent until it is read.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", listening.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    // Starts with a slash, so it is an absolute path and can be refused only for its length, which
    // is one more than the whole sun_path array.
    const std::string tooLong = "/" + std::string(sizeof address.sun_path, 'x');
    const std::string nobody = dir.File("nobody");
    struct Case {
        const char *name;
        const char *variable;
        int error;
        bool arrives;
    };
    // An unset or empty variable means that no service manager is listening, which is no error. A
    // relative or overlong name gives EINVAL, and a path with no socket behind it passes on the
    // system's ENOENT.
    const Case cases[] = {
        {"listening", listening.c_str(), 0, true},
        {"unset", nullptr, 0, false},
        {"empty", "", 0, false},
        {"relative path", "notify", EINVAL, false},
        {"longer than a socket name", tooLong.c_str(), EINVAL, false},
        {"nobody there", nobody.c_str(), ENOENT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional takes the variable away, which the "unset" row needs to differ from
        // the "empty" one.
        const ScopedEnv variable("NOTIFY_SOCKET", c.variable ? std::optional<std::string>(c.variable) : std::nullopt);
        EXPECT_EQ(NotifyServiceManager("READY=1\nSTATUS=3 of 3 groups joined"), c.error);
        char buffer[256];
        // A local datagram is in the receiver's queue by the time the send returns, so there is no
        // need to wait. Without MSG_DONTWAIT the rows that send nothing would block here. Reading
        // also empties the queue for the next row.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (c.arrives) {
            ASSERT_GT(n, 0);
            // Both assignments arrive in one datagram, with the line break between them and no
            // terminating zero.
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "READY=1\nSTATUS=3 of 3 groups joined");
        } else {
            EXPECT_LT(n, 0) << "nothing arrived";
        }
    }
    ::close(fd);
}

} // namespace
