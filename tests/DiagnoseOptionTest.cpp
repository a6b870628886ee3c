// --diagnose [GROUP] on both command lines, and the headless program running
// the diagnosis in a namespace made by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>

#include "ChildProcess.h"
#include "ProgramOptions.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestNetwork.h"
#ifdef VELMORA_WITH_APP
#include "CommandLine.h"
#endif

namespace {

using namespace std::chrono_literals;

// Rows run through ParseProgramOptions one by one. The group is optional, so the parser has to
// tell a value from the next option: in "--diagnose --settings v.json" the group stays empty and
// v.json goes to the settings, while "--settings v.json --diagnose ff3e::1" fills both.
TEST(DiagnoseOption, HeadlessCommandLineTakesAnOptionalGroup)
{
    struct Case {
        std::vector<std::string> arguments;
        bool diagnose;
        std::string group;
        std::string settings;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--diagnose"}, true, "", "", ""},
        {{"--diagnose", "239.1.1.1"}, true, "239.1.1.1", "", ""},
        {{"--diagnose=192.0.2.2@232.1.1.1"}, true, "192.0.2.2@232.1.1.1", "", ""},
        {{"--diagnose", "--settings", "v.json"}, true, "", "v.json", ""},
        {{"--settings", "v.json", "--diagnose", "ff3e::1"}, true, "ff3e::1", "v.json", ""},
        {{"--diagnose", "239.1.1.1", "239.1.1.2"}, true, "239.1.1.1", "", "unknown argument: 239.1.1.2"},
        {{"239.1.1.1"}, false, "", "", "unknown argument: 239.1.1.1"},
        {{"--diagnose", "--diagnose"}, true, "", "", "--diagnose given more than once"},
        {{"--diagnose", "--check"}, true, "", "", "--diagnose and --check do not go together"},
        {{"--diagnose", "--json"}, true, "", "", ""},
    };
    for (const Case &c : cases) {
        // Puts the row's arguments into the failure message, as the rows have no names.
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ProgramOptions options = ParseProgramOptions(c.arguments);
        EXPECT_EQ(options.error, c.error);
        EXPECT_EQ(options.diagnose, c.diagnose);
        EXPECT_EQ(options.diagnoseGroup, c.group);
        EXPECT_EQ(options.settingsFile, c.settings);
    }
    EXPECT_NE(HeadlessUsage("velmora-headless").find("--diagnose [GROUP]"), std::string::npos);
}

// A round trip: the arguments are parsed, turned into the argument list for the other program by
// HandOverArguments, and that list is parsed again. The group is written joined to the option with
// "=", even when it was given as a separate argument, so that "-x" cannot be read back as an
// option of its own.
TEST(DiagnoseOption, HandOverKeepsTheGroupWithTheOption)
{
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> handedOver;
    };
    const std::vector<Case> cases = {
        {{"--diagnose"}, {"--settings", "s.json", "--diagnose"}},
        {{"--diagnose", "239.1.1.1"}, {"--settings", "s.json", "--diagnose=239.1.1.1"}},
        // A group that looks like an option still reaches the other program as the value.
        {{"--diagnose=-x"}, {"--settings", "s.json", "--diagnose=-x"}},
        {{"--diagnose", "--json"}, {"--settings", "s.json", "--json", "--diagnose"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ProgramOptions options = ParseProgramOptions(c.arguments);
        // Stops at a refused row, since the comparison below only means something for options that
        // parsed.
        ASSERT_EQ(options.error, "");
        const std::vector<std::string> handedOver = HandOverArguments(options, "s.json");
        EXPECT_EQ(handedOver, c.handedOver);
        // What the other program reads back is what was given.
        const ProgramOptions again = ParseProgramOptions(handedOver);
        EXPECT_EQ(again.diagnose, options.diagnose);
        EXPECT_EQ(again.diagnoseGroup, options.diagnoseGroup);
    }
}

#ifdef VELMORA_WITH_APP
// Unlike ParseProgramOptions, CommandLine::Parse gets the program's name as its first element.
// Both spellings of the group must give the same Headless action and the same options.
TEST(DiagnoseOption, WindowProgramHandsItOver)
{
    const CommandLine plain = CommandLine::Parse({"velmora", "--diagnose"});
    EXPECT_EQ(plain.action, CommandLine::Action::Headless);
    EXPECT_TRUE(plain.options.diagnose);
    EXPECT_EQ(plain.options.diagnoseGroup, "");
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"velmora", "--diagnose", "239.1.1.1", "--settings", "v.json"},
          std::vector<std::string>{"velmora", "--diagnose=239.1.1.1", "--settings", "v.json"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const CommandLine named = CommandLine::Parse(arguments);
        EXPECT_EQ(named.action, CommandLine::Action::Headless) << named.err;
        EXPECT_EQ(named.options.diagnoseGroup, "239.1.1.1");
        EXPECT_EQ(named.options.settingsFile, "v.json");
    }
    // Without --diagnose a group is still an argument nobody takes.
    const CommandLine stray = CommandLine::Parse({"velmora", "239.1.1.1"});
    EXPECT_EQ(stray.action, CommandLine::Action::Exit);
    // A refused command line ends with 2, apart from the 1 with which a diagnosis reports a failed
    // check.
    EXPECT_EQ(stray.exitCode, 2);
    EXPECT_NE(CommandLine::Parse({"velmora", "--help"}).out.find("--diagnose"), std::string::npos);
}
#endif

// Runs the built program twice on a group that nobody joins or sends to, first for the text and
// then for the JSON. Membership and Traffic must both fail, which makes the exit status 1 each
// time.
TEST(DiagnoseOption, HeadlessProgramDiagnosesInANamespace)
{
    TestNetwork net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    TempDir dir;
    Settings settings;
    // The text after the group is its label: it comes back in brackets in the heading of the text
    // output and as "label" in the document.
    settings.multicast.groups = {"239.7.7.7 nothing here"};
    ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
    int status = -1;
    {
        // A child process inherits the network namespace of the thread that starts it, so the
        // thread has to enter the joiner's before ChildProcess is made. The scope ends after the
        // wait, and the files are read outside it.
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        ChildProcess program({VELMORA_HEADLESS, "--settings", dir.File("velmora.json"), "--diagnose"},
                             SpawnOptions{{}, {}, dir.File("out.txt"), "", false});
        status = program.Wait(60s);
    }
    EXPECT_EQ(status, 1);
    const std::string out = ReadFile(dir.File("out.txt"));
    EXPECT_NE(out.find("Checking 239.7.7.7 (nothing here)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAIL] Membership: the kernel holds no membership of 239.7.7.7"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAIL] Traffic: no packets for 239.7.7.7 on vm-join in 3 s"), std::string::npos) << out;

    // The same checks as one document, with the same exit status.
    {
        ScopedNetns in(net.joiner);
        ChildProcess program({VELMORA_HEADLESS, "--settings", dir.File("velmora.json"), "--diagnose", "--json"},
                             SpawnOptions{{}, {}, dir.File("out.json"), "", false});
        status = program.Wait(60s);
    }
    EXPECT_EQ(status, 1);
    Json::Value document;
    std::string errors;
    const std::string json = ReadFile(dir.File("out.json"));
    std::istringstream in(json);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &document, &errors)) << errors << json;
    EXPECT_EQ(document["group"].asString(), "239.7.7.7");
    EXPECT_EQ(document["label"].asString(), "nothing here");
    EXPECT_EQ(document["exitStatus"].asInt(), 1);
    std::map<std::string, Json::Value> checks;
    // Indexed by name, so the test does not depend on the order of the checks in the document.
    for (const Json::Value &check : document["checks"])
        checks[check["name"].asString()] = check;
    // Has to come before the lookups below: operator[] of the map adds an entry for a name it
    // lacks, after which count would find it.
    for (const char *name : {"Interface", "Route", "Membership", "Querier", "Traffic", "Reverse path", "Delivery",
                             "Local sockets", "Limits"})
        EXPECT_TRUE(checks.count(name)) << name << " missing in\n" << json;
    EXPECT_EQ(checks["Membership"]["verdict"].asString(), "fail");
    EXPECT_EQ(checks["Traffic"]["text"].asString(), "no packets for 239.7.7.7 on vm-join in 3 s");
    EXPECT_EQ(checks["Traffic"]["figures"]["packets"].asUInt64(), 0u);
    // The settings list holds one line with one group, hence 1.
    EXPECT_EQ(checks["Limits"]["figures"]["groups"].asUInt64(), 1u);
}

} // namespace
