/*
 * Checks how Settings is loaded from and saved to its JSON file, together with ReadFileText,
 * StrictSettingsProblems and RecoverGroups. The fixture gives a test its own folder, file name and
 * fresh record; documents go in through Load, and the outcome is judged by the code Read returns
 * and by the one-line text Fields makes of the record. Read gives 0 for an accepted document, 1
 * when a value cannot be converted and 2 when there is no usable document. The save tests vary
 * links, permissions and free space around Write, then look at the bytes, the mode and the
 * folder's entries.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileText.h"
#include "RecoverGroups.h"
#include "Settings.h"
#include "StrictSettings.h"
#include "SmallMount.h"
#include "NonRegularFiles.h"
#include "TempDir.h"

#ifndef VELMORA_TEST_DATA
#error "VELMORA_TEST_DATA must name the test data folder"
#endif

namespace {

// The screen the expected positions and sizes in LoadTable are worked out for; another size here
// changes those numbers.
constexpr ScreenSize FullHd{1920, 1080};
const std::string DataDir = VELMORA_TEST_DATA;

// Puts the record on one line, so that a single comparison covers many fields and a failure shows
// them side by side. MembershipColumns and Notifications are not in it; tests that care about them
// compare them separately.
std::string Fields(const Settings &s)
{
    // Each group gets its own brackets, so an empty string shows as [] and differs from an empty
    // list, which adds nothing.
    std::string groups;
    for (const auto &g : s.multicast.groups)
        groups += "[" + g + "]";
    // snprintf cuts the line at 511 characters, so long group lists need a direct comparison of
    // the vectors.
    char text[512];
    std::snprintf(text, sizeof text, "x=%d y=%d h=%d w=%d max=%d top=%d | file=%d flush=%d size=%d lines=%u | %s %s",
                  s.frmMain.AppPositionX, s.frmMain.AppPositionY, s.frmMain.AppHeight, s.frmMain.AppWidth,
                  s.frmMain.Maximized, s.frmMain.AlwaysOnTop, s.Logging.LogToFile, s.Logging.Flush,
                  s.Logging.MaxFileSize, s.Logging.MaxUiLogLines, s.multicast.bindAddress.c_str(), groups.c_str());
    return text;
}

// What Fields gives for an untouched record. The size is 10 * 1024 * 1024 bytes. A changed default
// has to be changed here, in the full lines of LoadTable and in default-settings.json.
const std::string Defaults = "x=30 y=30 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]";

class SettingsFileTest : public ::testing::Test {
protected:
    // Goes through a real file, so the reading and the parsing are both under test. The record is
    // not reset first: a test that loads several documents has to assign a new Settings itself.
    int Load(const std::string &text)
    {
        WriteFile(file, text);
        return settings.Read(file, FullHd);
    }

    TempDir dir;
    // Must stay declared after dir, as members are initialised in that order and this one asks dir
    // for its path.
    std::string file = dir.File("velmora.json");
    Settings settings;
};

TEST_F(SettingsFileTest, DefaultRecordWritesTheGoldenDocument)
{
    // The comparison is byte for byte, so line ends, indentation and key order are part of what is
    // fixed.
    ASSERT_EQ(settings.Write(file), 0);
    EXPECT_EQ(ReadFile(file), ReadFile(DataDir + "/default-settings.json"));
}

// Pairs a document with Read's result and the whole record after it, so a value that spills into
// another field is noticed too.
TEST_F(SettingsFileTest, LoadTable)
{
    struct Case {
        const char *document;
        // 0 also covers documents with nothing usable in them, such as an array, a number or a
        // section of the wrong kind, which leave the defaults. 1 means a value of a kind that does
        // not convert, such as a string for a width. 2 means the text did not parse, as with an
        // empty or cut file.
        int result;
        // Conversions are lenient: null counts as zero or empty text, 400.7 loses its fraction, a
        // non-empty string is true for a switch, and -1 line wraps to 4294967295 as an unsigned
        // number. A null width therefore becomes 0 and is then raised to the minimum of 250. In
        // the group list null gives an empty entry and true the word "true", while 5 stops the
        // load with the entries before it kept.
        std::string fields;
    };
    const std::string base = Defaults;
    // Sizes below 250 by 200 are raised to that. The largest accepted are 1940 (1920 + 20) by 1068
    // (1080 - 32 + 20); beyond them the minimum is used, not the limit. Positions are raised to 0,
    // then held to what the size leaves: x 1800 becomes 1920 - 350 = 1570, the huge y becomes 1080
    // - 32 - 300 = 748, and the largest window lands at -20, -20. A MaxFileSize of -1 or of 1 GiB
    // plus one byte falls back to the default, while 0 is kept.
    const Case cases[] = {
        {"{}", 0, Defaults},
        {"", 2, Defaults},
        {"{\"frmMain\": ", 2, Defaults},
        {"[1, 2]", 0, Defaults},
        {"42", 0, Defaults},
        {"{\"frmMain\": \"wide\", \"multicast\": [\"239.1.1.1\"]}", 0, Defaults},
        {"// note\r\n{ /* block */ \"frmMain\": {\"AppWidth\": 400} // end\n}", 0,
         "x=30 y=30 h=300 w=400 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"AppWidth\": 249, \"AppHeight\": 199}}", 0,
         "x=30 y=30 h=200 w=250 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"AppWidth\": 1940, \"AppHeight\": 1068}}", 0,
         "x=-20 y=-20 h=1068 w=1940 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"AppWidth\": 1941, \"AppHeight\": 1069}}", 0,
         "x=30 y=30 h=200 w=250 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"AppWidth\": null}}", 0,
         "x=30 y=30 h=300 w=250 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"AppWidth\": 400.7}}", 0,
         "x=30 y=30 h=300 w=400 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"AppPositionX\": 1800, \"AppPositionY\": -5}}", 0,
         "x=1570 y=0 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"AppPositionX\": -5, \"AppPositionY\": 2147483647}}", 0,
         "x=0 y=748 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"Maximized\": 1, \"AlwaysOnTop\": \"x\"}}", 0,
         "x=30 y=30 h=300 w=350 max=1 top=1 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"Maximized\": \"\"}}", 0, Defaults},
        {"{\"Logging\": {\"MaxFileSize\": -1}}", 0, Defaults},
        {"{\"Logging\": {\"MaxFileSize\": 1073741825}}", 0, Defaults},
        {"{\"Logging\": {\"MaxFileSize\": 0, \"LogToFile\": true, \"Flush\": true, \"MaxUiLogLines\": 300}}", 0,
         "x=30 y=30 h=300 w=350 max=0 top=0 | file=1 flush=1 size=0 lines=300 | 0.0.0.0 [224.0.1.75]"},
        {"{\"Logging\": {\"MaxUiLogLines\": -1}}", 0,
         "x=30 y=30 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=4294967295 | 0.0.0.0 [224.0.1.75]"},
        {"{\"Logging\": {\"MaxUiLogLines\": 4294967295}}", 0,
         "x=30 y=30 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=4294967295 | 0.0.0.0 [224.0.1.75]"},
        {"{\"multicast\": {\"bindAddress\": null}}", 0,
         "x=30 y=30 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 |  [224.0.1.75]"},
        {"{\"multicast\": {\"groups\": []}}", 0,
         "x=30 y=30 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 "},
        {"{\"multicast\": {\"groups\": \"239.1.1.1\"}}", 0, Defaults},
        {"{\"multicast\": {\"groups\": [\"239.1.1.1\", null, true]}}", 0,
         "x=30 y=30 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [239.1.1.1][][true]"},
        {"{\"multicast\": {\"groups\": [\"239.1.1.1\", 5, \"239.1.1.2\"]}}", 1,
         "x=30 y=30 h=300 w=350 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [239.1.1.1]"},
        {"{\"multicast\": {\"bindAddress\": 10}}", 1, Defaults},
        {"{\"frmMain\": {\"appwidth\": 900}}", 0, Defaults},
        // A failing value keeps what was loaded before it and the defaults after it.
        {"{\"frmMain\": {\"AppWidth\": 400, \"AppHeight\": 250, \"AppPositionX\": \"left\", \"Maximized\": true},"
         " \"Logging\": {\"LogToFile\": true}, \"multicast\": {\"groups\": []}}",
         1, "x=30 y=30 h=250 w=400 max=0 top=0 | file=0 flush=0 size=10485760 lines=5000 | 0.0.0.0 [224.0.1.75]"},
        {"{\"frmMain\": {\"AppWidth\": \"400\"}}", 1, Defaults},
        {"{\"frmMain\": {\"AppWidth\": 2147483648}}", 1, Defaults},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        // A load does not put the multicast part back to its defaults, so without a new record the
        // groups of one case would show up in the next.
        settings = Settings();
        // Leftovers of an earlier load must not survive the reset of the first two groups.
        settings.frmMain.Maximized = true;
        settings.Logging.LogToFile = true;
        EXPECT_EQ(Load(c.document), c.result);
        // Holds for the documents that give 2 as well: the window and logging values set above
        // must be back at their defaults even when the text does not parse.
        EXPECT_EQ(Fields(settings), c.fields);
    }
}

TEST_F(SettingsFileTest, MissingFileAndEmptyNameGiveTwo)
{
    // A value that is not the default, so that a reset of the multicast part by a failed read
    // would be seen.
    settings.multicast.bindAddress = "kept";
    EXPECT_EQ(settings.Read(dir.File("none.json"), FullHd), 2);
    // Starts with text in it, because the read has to clear it and not merely leave it alone.
    std::string problem = "stale";
    EXPECT_EQ(settings.Read("", FullHd, &problem), 2);
    EXPECT_EQ(problem, "") << "no name is no file, as a missing one";
    EXPECT_EQ(settings.multicast.bindAddress, "kept");
    // Gives the same 2 as a missing file; only the problem text tells a caller that something is
    // there which must not be overwritten.
    EXPECT_EQ(settings.Read(dir.path.string(), FullHd, &problem), 2) << "a directory is no document";
    EXPECT_EQ(problem, "Is a directory") << "and is reported, so that nothing is written there";
}

TEST_F(SettingsFileTest, ReadFileTextTakesWholeRegularFilesUpTo64MiBAndNothingElse)
{
    struct Case {
        std::string name;
        // Prepares the path for the case, or leaves it missing, and returns false if it could not.
        std::function<bool(const std::string &path)> make;
        int result;
        std::string reason;
        size_t size;
    };
    // Makes a file of the wanted length by resizing an empty one, so the 64 MiB cases need no such
    // buffer in the test.
    const auto sized = [](size_t size) {
        return [size](const std::string &path) {
            WriteFile(path, "");
            std::filesystem::resize_file(path, size);
            return true;
        };
    };
    // The first case holds 70000 + 3 bytes, with a different ending so that a lost last piece is
    // noticed. The two cases at MaxFileTextBytes fix the limit as inclusive: that size is read,
    // one byte more gives EFBIG and no text.
    std::vector<Case> cases = {
        {"longer than one read", [](const std::string &path) { WriteFile(path, std::string(70000, 'a') + "end"); return true; },
         0, "", 70003},
        {"empty", [](const std::string &path) { WriteFile(path, ""); return true; }, 0, "", 0},
        {"missing", [](const std::string &) { return true; }, ENOENT, "No such file or directory", 0},
        {"exactly the limit", sized(MaxFileTextBytes), 0, "", MaxFileTextBytes},
        {"one byte over the limit", sized(MaxFileTextBytes + 1), EFBIG, "it is larger than 64 MiB", 0},
    };
    // Adds the kinds of file that are not regular. Those that need root to create are left out for
    // other users, and a folder has an error number of its own, EISDIR instead of EINVAL.
    for (const SpecialFile &special : SpecialFiles())
        if (!special.needsRoot || ::geteuid() == 0)
            cases.push_back({special.kind, special.make, std::string(special.kind) == "folder" ? EISDIR : EINVAL,
                             special.reason, 0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("case");
        // The cases share one path, and what the last one left may be a folder or a special file,
        // so it is removed before the next is made.
        std::filesystem::remove_all(path);
        ASSERT_TRUE(c.make(path));
        // Both start with old content: a failed read must leave the text empty, and a successful
        // one must empty the reason.
        std::string text = "left over", reason = "stale";
        EXPECT_EQ(ReadFileText(path, text, reason), c.result);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(text.size(), c.size) << "the whole file, and nothing from before";
        if (c.name == "longer than one read") {
            EXPECT_EQ(text, std::string(70000, 'a') + "end");
        }
    }
    // The kernel's tables tell no size and are read whole all the same.
    std::string text;
    EXPECT_EQ(ReadFileText("/proc/self/status", text), 0);
    EXPECT_NE(text.find("\nUmask:"), std::string::npos) << text;
}

TEST_F(SettingsFileTest, RecordRoundTripKeepsEveryField)
{
    // Position and size lie within the limits for FullHd, since a corrected value would not come
    // back as it was written. The address and groups carry spaces, an empty entry, a duplicate,
    // quotes, a backslash and control characters, which must be neither trimmed, merged nor lost.
    Settings original;
    original.frmMain = {100, 120, 287, 296, true, true, {}, true};
    original.Logging = {true, true, 4096, 0};
    original.multicast.bindAddress = " 192.0.2.1 ";
    original.multicast.groups = {"239.1.1.2", "", " 239.1.1.1", "239.1.1.2", "\"quoted\\\"\t\x01"};
    ASSERT_EQ(original.Write(file), 0);
    ASSERT_EQ(settings.Read(file, FullHd), 0);
    EXPECT_EQ(Fields(settings), Fields(original));
    EXPECT_EQ(settings.multicast.groups, original.multicast.groups);
    // The written text also shows the window keys Fields leaves out, should the load have changed
    // them from their defaults.
    EXPECT_EQ(settings.ToJsonText(), original.ToJsonText());
}

// The memberships window's columns and the notices' switch: written only
// when they differ from what a file without them means, so that such a
// file keeps its bytes; read back by the window's loader, and known to the
// strict check, which refuses a wrong kind.
TEST_F(SettingsFileTest, WindowKeysAreWrittenOnlyWhenSetAndKnownToTheStrictCheck)
{
    Settings stored;
    // Searches for the bare key names, so the keys must be absent altogether and not merely
    // written with an empty or default value.
    EXPECT_EQ(stored.ToJsonText().find("MembershipColumns"), std::string::npos);
    EXPECT_EQ(stored.ToJsonText().find("Notifications"), std::string::npos);
    stored.frmMain.MembershipColumns = "Group=130,Line=40,Label=200";
    stored.frmMain.Notifications = false;
    ASSERT_EQ(stored.Write(file), 0);
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("\"MembershipColumns\""), std::string::npos) << text;
    EXPECT_TRUE(StrictSettingsProblems(text).empty()) << text;
    ASSERT_EQ(settings.Read(file, FullHd), 0);
    EXPECT_EQ(settings.frmMain.MembershipColumns, stored.frmMain.MembershipColumns);
    EXPECT_FALSE(settings.frmMain.Notifications);

    // The tolerant loader takes a non-empty string as true for Maximized; the strict check reports
    // such a value instead.
    const auto problems = StrictSettingsProblems(
        R"({ "frmMain" : { "MembershipColumns" : 5, "Notifications" : "no" }, "multicast" : { "groups" : [] } })");
    std::vector<std::string> paths;
    for (const SettingsProblem &problem : problems)
        paths.push_back(problem.path);
    // Exactly these two paths, in document order: neither the empty group list nor the missing
    // keys count as a problem.
    EXPECT_EQ(paths, (std::vector<std::string>{"frmMain.MembershipColumns", "frmMain.Notifications"}));
}

// The tolerant scan of a damaged file's group list: whole strings only,
// decoded as JSON writes them, and nothing past what breaks the list.
TEST(RecoverGroups, TakesTheWholeStringsOfTheListAsFarAsTheyGo)
{
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> groups;
    } cases[] = {
        {"cut inside a string", R"({"multicast": {"groups": ["239.1.1.1", "239.1.1.2", "239.1.)", {"239.1.1.1", "239.1.1.2"}},
        {"cut after a comma", R"({"multicast": {"groups": ["239.1.1.1",)", {"239.1.1.1"}},
        {"whole list, other damage after it", R"({"multicast": {"groups": ["a", "b"]}} trailing)", {"a", "b"}},
        {"escapes", R"({"multicast":{"groups":["\"q\"\\","tab\there","\u00e9t\u00e9","\ud83d\ude00"]}})",
         {"\"q\"\\", "tab\there", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}},
        {"a broken escape ends the scan", R"({"multicast": {"groups": ["ok", "bad\x", "later"]}})", {"ok"}},
        {"a number ends the scan", R"({"multicast": {"groups": ["ok", 5, "later"]}})", {"ok"}},
        {"missing comma", "{\"multicast\": {\"groups\": [\"239.1.1.1\" \"239.1.1.2\"]}}", {"239.1.1.1"}},
        {"the multicast group's list, not another", R"({"other": {"groups": ["x"]}, "multicast": {"groups": ["y"]}})",
         {"y"}},
        {"no list", R"({"multicast": {"groups": "239.1.1.1"}})", {}},
        {"no groups at all", R"({"frmMain": {)", {}},
        {"empty", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecoverGroups(c.text), c.groups);
    }
}

TEST_F(SettingsFileTest, EightBitTextSurvivesByteForByte)
{
    Settings original;
    original.multicast.bindAddress = "caf\xc3\xa9";
    // The literal is split after \xe9 because a hex escape takes in every hex digit that follows,
    // and a and b are such digits. \xe9 alone and \xff\xfe are not valid UTF-8.
    original.multicast.groups = {"\xe9" "ab", "\xff\xfe", "x\x7fy"};
    ASSERT_EQ(original.Write(file), 0);
    const std::string text = ReadFile(file);
    // Looks at the file itself: the bytes must stand there as they are, since an escaped form
    // could pass the comparison after the load.
    EXPECT_NE(text.find("\"\xe9" "ab\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"caf\xc3\xa9\""), std::string::npos) << text;
    ASSERT_EQ(settings.Read(file, FullHd), 0);
    EXPECT_EQ(settings.multicast.bindAddress, original.multicast.bindAddress);
    EXPECT_EQ(settings.multicast.groups, original.multicast.groups);
}

TEST_F(SettingsFileTest, EscapesAreDecodedOnLoad)
{
    ASSERT_EQ(Load("{\"multicast\": {\"bindAddress\": \"a\\u00e9\\n\\\"\"}}"), 0);
    EXPECT_EQ(settings.multicast.bindAddress, "a\xc3\xa9\n\"");
}

TEST_F(SettingsFileTest, GroupArrayLayout)
{
    struct Case {
        size_t count;
        std::string group;
        bool oneLine;
    };
    // A group of 67 characters is 69 with its quotes and 4 + 69 = 73 fits, while 68 gives 74 and
    // does not. For the short address, quoted to 14 characters, four entries with separators and
    // brackets take 4 * 14 + 3 * 2 + 4 = 66, and five take 82.
    const Case cases[] = {
        {0, "", true},
        {25, "1", false},
        // One line while it is shorter than 74 characters: 4 + 69 fits, 4 + 70 does not.
        {1, std::string(67, 'g'), true},
        {1, std::string(68, 'g'), false},
        {4, "239.255.1.10", true},
        {5, "239.255.1.10", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        settings.multicast.groups.assign(c.count, c.group);
        const std::string text = settings.ToJsonText();
        const auto key = text.find("\"groups\" : ");
        ASSERT_NE(key, std::string::npos);
        const std::string tail = text.substr(key);
        if (c.count == 0) {
            // 15 is the length of the expected text, CR and LF included.
            EXPECT_EQ(tail.substr(0, 15), "\"groups\" : []\r\n");
        } else if (c.oneLine) {
            std::string line = "\"groups\" : [ ";
            for (size_t i = 0; i < c.count; ++i)
                line += (i ? ", \"" : "\"") + c.group + "\"";
            // The 4 added to the length are the space, the closing bracket, CR and LF.
            EXPECT_EQ(tail.substr(0, line.size() + 4), line + " ]\r\n");
        } else {
            std::string block = "\"groups\" : [\r\n";
            for (size_t i = 0; i < c.count; ++i)
                block += "         \"" + c.group + (i + 1 < c.count ? "\",\r\n" : "\"\r\n");
            block += "      ]\r\n   }\r\n}\r\n";
            // Compares up to the end of the document, which also fixes groups as the last key and
            // the closing indentation.
            EXPECT_EQ(tail, block);
        }
    }
}

TEST_F(SettingsFileTest, UnknownKeysAndCommentsAreGoneAfterASave)
{
    // The key appwidth differs from AppWidth only in case and is unknown for that reason, so the
    // record stays at its defaults and the save gives the default document.
    ASSERT_EQ(Load("{ // why\n \"extra\": 1, \"frmMain\": {\"appwidth\": 5} }"), 0);
    ASSERT_EQ(settings.Write(file), 0);
    EXPECT_EQ(ReadFile(file), ReadFile(DataDir + "/default-settings.json"));
}

TEST_F(SettingsFileTest, HostileDocumentsLoadWithoutHarm)
{
    struct Case {
        std::string name;
        std::string text;
        int result;
    };
    // 10 MiB is below the limit of ReadFileText, so the size alone does not turn the file away
    // before it is parsed.
    std::string garbage(10 * 1024 * 1024, '\0');
    // Fills the buffer by a fixed formula instead of a random source, so a failure repeats with
    // the same bytes.
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The 1001 closed brackets are well-formed JSON and are refused for their depth alone; a
    // shallow array gives 0 in LoadTable.
    const Case cases[] = {
        {"1001 brackets", std::string(1001, '['), 2},
        {"1001 closed", std::string(1001, '[') + std::string(1001, ']'), 2},
        {"100000 brackets", std::string(100000, '['), 2},
        {"truncated", "{\"frmMain\": {\"AppWidth\": 3", 2},
        {"garbage", garbage, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        settings = Settings();
        EXPECT_EQ(Load(c.text), c.result);
        EXPECT_EQ(Fields(settings), Defaults);
    }
}

TEST_F(SettingsFileTest, PublicParserSuiteNeverCrashesOrInventsSettings)
{
    const auto suite = std::filesystem::path(DataDir) / "json-test-suite" / "test_parsing";
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(suite)) {
        SCOPED_TRACE(entry.path().filename().string());
        settings = Settings();
        const int result = settings.Read(entry.path().string(), FullHd);
        // 1 is not accepted here, as it would mean that a settings value was found and could not
        // be converted.
        EXPECT_TRUE(result == 0 || result == 2) << result;
        // None of these documents holds a settings object.
        EXPECT_EQ(Fields(settings), Defaults);
        ++files;
    }
    // Without the count, an empty or incomplete suite folder would pass, because the loop would
    // check little or nothing.
    EXPECT_EQ(files, 318u);
}

TEST_F(SettingsFileTest, SaveReplacesTheTargetOfALink)
{
    const std::string real = dir.File("real.json");
    WriteFile(real, "old");
    // The link's target is relative and so is resolved from the link's own folder, where real.json
    // lies.
    ASSERT_EQ(::symlink("real.json", file.c_str()), 0);
    ASSERT_EQ(settings.Write(file), 0);
    // A save that renamed a new file over the given path would turn the link into a regular file
    // and leave real.json with its old text.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(ReadFile(real), settings.ToJsonText());
}

TEST_F(SettingsFileTest, NewFileGetsThePermissionsOfAPlainCreate)
{
    // The mask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early. With 027 a plain create asking for 0666 ends at 0640.
    const mode_t previous = ::umask(027);
    const int result = settings.Write(file);
    ::umask(previous);
    ASSERT_EQ(result, 0);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(SettingsFileTest, SaveKeepsPermissionsAndLeavesNoTemporaryFile)
{
    WriteFile(file, "old");
    ::chmod(file.c_str(), 0640);
    ASSERT_EQ(settings.Write(file), 0);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mode has to come from the old file: under the common mask 022 a newly created one would
    // have 0644.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path))
        ++entries;
    // Only the settings file itself may remain in the folder.
    EXPECT_EQ(entries, 1u);
}

// Permission bits do not bind root, so under root the save runs in a child
// process that has become the unprivileged user "nobody", owning the folder.
int WriteAsUnprivileged(const Settings &settings, const std::string &file, const std::filesystem::path &dir)
{
    // A user other than root is bound by the permission bits already, so no child process is
    // needed.
    if (::geteuid() != 0)
        return settings.Write(file);
    constexpr uid_t nobody = 65534;
    // Both paths must exist before the call, or chown fails and the result is -1. Owning them
    // makes the mode bits of the owner the ones that decide in the child.
    for (const auto &path : {dir, std::filesystem::path(file)})
        if (::chown(path.c_str(), nobody, nobody) != 0)
            return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The status 100 keeps a failed switch apart from the 0 and 1 of Write. Leaving by
        // _exit keeps the child from running the test program's exit handlers or flushing output
        // buffers copied from the parent.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(100);
        ::_exit(settings.Write(file));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which neither caller expects, so a crash in Write fails
    // the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SettingsFileTest, WritableFileInClosedDirectoryIsRewrittenInPlace)
{
    // The old text is long so that a rewrite which did not shorten the file would leave a tail of
    // x behind.
    WriteFile(file, std::string(5000, 'x'));
    ::chmod(dir.path.c_str(), 0555);
    // With mode 0555 no new file can be created in the folder, so only writing into the existing
    // one can succeed. The mode is opened again afterwards, before anything has to be removed from
    // the folder.
    EXPECT_EQ(WriteAsUnprivileged(settings, file, dir.path), 0);
    ::chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(ReadFile(file), settings.ToJsonText());
}

TEST_F(SettingsFileTest, ReadOnlyFileInReadOnlyDirectorySurvives)
{
    WriteFile(file, "previous");
    ::chmod(file.c_str(), 0444);
    ::chmod(dir.path.c_str(), 0555);
    // Neither way is open here: the folder takes no temporary file and the file itself has no
    // write bit. The save must report 1 and leave the old text as it was.
    EXPECT_EQ(WriteAsUnprivileged(settings, file, dir.path), 1);
    ::chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(ReadFile(file), "previous");
}

TEST_F(SettingsFileTest, FullFileSystemLeavesTheOldFileWhole)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Skipped: mounting a small tmpfs needs root";
    const SmallMount small(dir.File("small"), "size=64k");
    if (!small.mounted)
        GTEST_SKIP() << "Skipped: cannot mount a tmpfs here";
    const std::string &mountPoint = small.path;
    const std::string target = mountPoint + "/velmora.json";
    WriteFile(target, "previous");
    // With pages of 4 KiB, the filler takes 60 of the 64 KiB and the small settings file the last
    // page, so a new file finds no room for its data.
    WriteFile(mountPoint + "/filler", std::string(60 * 1024, 'f'));
    // Each group takes a line of 29 bytes (9 spaces, 17 for the quoted address, a comma, CR and
    // LF), so the document needs about 58000 bytes.
    settings.multicast.groups.assign(2000, "239.255.255.255");
    const int result = settings.Write(target);
    const std::string after = ReadFile(target);
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(mountPoint))
        ++entries;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(after, "previous");
    // The two entries are the settings file and the filler.
    EXPECT_EQ(entries, 2u) << "the temporary file is removed";
}

} // namespace
