// The system units as systemd itself reads them, the settings file the
// package ships for them, and the unit's restart rule against the program's
// real exit statuses.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "PrivateNetwork.h"
#include "TempDir.h"

namespace {

// The programs started here join nothing outside the test's namespace.
testing::Environment *const privateNetwork = testing::AddGlobalTestEnvironment(new PrivateNetwork);

const std::string InstalledProgram = "/usr/bin/velmora-headless";

// The value of every `key=` line of a unit, in order.
std::vector<std::string> UnitValues(const std::string &unit, const std::string &key)
{
    std::vector<std::string> values;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            values.push_back(line.substr(key.size() + 1));
    return values;
}

// The unit as built, with its program at the build tree's path, which is
// the one thing a build tree cannot have where the package puts it.
std::string UnitForBuildTree(const std::string &name)
{
    std::string unit = ReadFile(VELMORA_UNIT_DIR "/" + name);
    const std::string built = VELMORA_HEADLESS;
    for (auto at = unit.find("=" + InstalledProgram + " "); at != std::string::npos;
         at = unit.find("=" + InstalledProgram + " ", at + built.size()))
        unit.replace(at + 1, InstalledProgram.size(), built);
    return unit;
}

TEST(ServiceUnitTest, SystemdAcceptsTheUnitAndTheTemplate)
{
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze.c_str(), X_OK) != 0)
        GTEST_SKIP() << "Skipped: systemd-analyze is not installed (Debian package systemd)";

    // The template is checked as systemd loads an instance of it.
    const struct {
        const char *unit;
        const char *settings;
        const char *instance;
    } units[] = {
        {"velmora.service", "/etc/velmora/velmora.json", ""},
        {"velmora@.service", "/etc/velmora/%i.json", " --instance %i"},
    };
    for (const auto &expected : units) {
        SCOPED_TRACE(expected.unit);
        const std::string unit = UnitForBuildTree(expected.unit);
        const std::string settings = std::string(" --settings ") + expected.settings;
        // The further options of /etc/default/velmora; the instance's name
        // from the unit, as systemd expands %i here and not in that file.
        EXPECT_EQ(UnitValues(unit, "EnvironmentFile"), std::vector<std::string>{"-/etc/default/velmora"});
        EXPECT_EQ(UnitValues(unit, "ExecStart"),
                  std::vector<std::string>{VELMORA_HEADLESS + settings + expected.instance + " $ARGS"});
        // A reload reads the file first, so that a refused one fails.
        EXPECT_EQ(UnitValues(unit, "ExecReload"),
                  std::vector<std::string>{VELMORA_HEADLESS + settings + " --reload $MAINPID"});
        // The package's static user, whose group may start the observing
        // helper; it may write the node exporter's folder and nothing else.
        EXPECT_EQ(UnitValues(unit, "User"), std::vector<std::string>{"velmora"});
        EXPECT_TRUE(UnitValues(unit, "DynamicUser").empty());
        EXPECT_EQ(UnitValues(unit, "ProtectSystem"), std::vector<std::string>{"strict"});
        EXPECT_EQ(UnitValues(unit, "ReadWritePaths"), std::vector<std::string>{"-/var/lib/prometheus/node-exporter"});
        // The observing helper's one capability and its packet sockets, and nothing more.
        EXPECT_EQ(UnitValues(unit, "CapabilityBoundingSet"), std::vector<std::string>{"CAP_NET_RAW"});
        EXPECT_EQ(UnitValues(unit, "AmbientCapabilities"), std::vector<std::string>{"CAP_NET_RAW"});
        const std::vector<std::string> families = UnitValues(unit, "RestrictAddressFamilies");
        ASSERT_EQ(families.size(), 1u);
        EXPECT_NE((" " + families.front() + " ").find(" AF_PACKET "), std::string::npos) << families.front();
        TempDir dir;
        const std::string file = dir.File(expected.unit);
        WriteFile(file, unit);

        // The man page comes with the package, not with the build tree.
        FILE *pipe = ::popen((analyze + " verify --man=no '" + file + "' 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        // It warns about unknown keys and still exits 0, so any word counts.
        EXPECT_EQ(output, "");
    }
}

TEST(ServiceUnitTest, ShippedSettingsArePlainJsonListingNoGroups)
{
    const std::string file = VELMORA_SOURCE_DIR "/dist/linux/velmora.json";
    // As jq and Python read JSON: no comments, nothing after the document.
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text = ReadFile(file);
    Json::Value root;
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;

    EXPECT_EQ(root.getMemberNames(), std::vector<std::string>{"multicast"});
    const Json::Value &multicast = root["multicast"];
    EXPECT_EQ(multicast.getMemberNames(), (std::vector<std::string>{"bindAddress", "groups"}));
    EXPECT_EQ(multicast["bindAddress"], "0.0.0.0");
    EXPECT_TRUE(multicast["groups"].isArray() && multicast["groups"].empty()) << multicast["groups"];

    // The service's own check takes it as it stands.
    ChildProcess check({VELMORA_HEADLESS, "--check", "--settings", file});
    ASSERT_GT(check.pid, 0);
    EXPECT_EQ(check.Wait(std::chrono::seconds(30)), 0);
}

// A settings file or command line that fails at start fails the same way on
// every restart: the unit must keep the service stopped on exactly those
// statuses, and restart it on any other failure.
TEST(ServiceUnitTest, BadSettingsAndCommandLinesStayStopped)
{
    const std::string unit = UnitForBuildTree("velmora.service");
    EXPECT_EQ(UnitValues(unit, "Restart"), std::vector<std::string>{"on-failure"});
    const std::vector<std::string> prevent = UnitValues(unit, "RestartPreventExitStatus");
    ASSERT_EQ(prevent.size(), 1u);
    // Numbers only: a signal named there would keep a crashed service down.
    std::set<int> stopped;
    std::istringstream statuses(prevent.front());
    for (std::string word; statuses >> word;) {
        ASSERT_EQ(word.find_first_not_of("0123456789"), std::string::npos) << word;
        stopped.insert(std::stoi(word));
    }

    TempDir dir;
    WriteFile(dir.File("broken.json"), "{ \"multicast\" : ");
    WriteFile(dir.File("empty.json"), "");
    const struct {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"a wrong command line", {"--no-such-option"}},
        {"a missing settings file", {"--settings", dir.File("missing.json")}},
        {"a settings file that is a folder", {"--settings", dir.File("")}},
        {"a settings file that is cut short", {"--settings", dir.File("broken.json")}},
        {"an empty settings file", {"--settings", dir.File("empty.json")}},
    };
    for (const auto &bad : cases) {
        SCOPED_TRACE(bad.what);
        std::vector<std::string> args{VELMORA_HEADLESS};
        args.insert(args.end(), bad.args.begin(), bad.args.end());
        SpawnOptions options;
        options.err = dir.File("stderr");
        ChildProcess run(args, options);
        ASSERT_GT(run.pid, 0);
        const int status = run.Wait(std::chrono::seconds(30));
        EXPECT_NE(status, 0) << ReadFile(dir.File("stderr"));
        EXPECT_EQ(stopped.count(status), 1u) << "exit status " << status << " would be restarted; "
                                             << ReadFile(dir.File("stderr"));
    }
    // A run that stops on an error after its start is restarted.
    EXPECT_EQ(stopped.count(1), 0u);
}

} // namespace
