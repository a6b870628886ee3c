// One count of the list's groups wherever a message gives one: the status
// bar of the real window (offscreen), the observing helper's log line and
// the diagnosis's limits, for the same list in a test network.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <QLabel>
#include <QTableView>

#include "Diagnosis.h"
#include "FormMemberships.h"
#include "ListGroupCount.h"
#include "ObserveReading.h"
#include "TestNetwork.h"
#include "WindowFixture.h"
#include "WindowObserver.h"

namespace {

// The first number after `before` in `text`, or -1.
long NumberAfter(const std::string &text, const std::string &before)
{
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(before + "([0-9]+)")))
        return -1;
    return std::stol(match[1]);
}

struct ListCase {
    const char *name;
    std::vector<std::string> lines;
    long groups; // as a person counts them
};

const ListCase Lists[] = {
    {"duplicates", {"239.1.5.1", "239.1.5.1 again", "239.1.5.2"}, 2},
    {"a range and a group within it", {"239.1.6.0/28", "239.1.6.3"}, 16},
    {"both families", {"239.1.7.1", "ff3e::7:1", "ff3e::7:2", "ff3e::7:1"}, 3},
    {"refused lines", {"239.1.8.1", "feed", "10.0.0.1", "ff3e::1-ff3e::2"}, 1},
    {"source-specific lines", {"232.1.9.1", "192.0.2.2@232.1.9.1", "192.0.2.2@232.1.9.0/30"}, 5},
};

class ListGroupCountWindow : public WindowFixture {};

TEST_F(ListGroupCountWindow, StatusBarHelperLogAndDiagnosisCountAlike)
{
    TestNetwork network;
    if (!network.skipReason.empty())
        GTEST_SKIP() << "Skipped: " << network.skipReason;
    // The window, and with it the helper it starts, in the joining host.
    ScopedNetns inJoiner(network.joiner);
    ASSERT_TRUE(inJoiner.entered);
    for (const ListCase &c : Lists) {
        SCOPED_TRACE(c.name);
        appSettings = Settings();
        appSettings.multicast.groups = c.lines;
        appSettings.multicast.bindAddress = TestNetwork::JoinerAddress;
        observeCommand = {VELMORA_OBSERVE};
        realSockets = true;
        CreateWindows();
        frmMain->show(); // the log window takes the log from then on
        auto *status = Child<QLabel>(frmMain, "lblMemberships");
        const auto watching = [&] { return ViewText().toStdString().find("Watching the traffic of") != std::string::npos; };
        ASSERT_TRUE(ProcessUntil([&] { return watching() && !status->text().isEmpty(); }, 60000)) << ViewText().toStdString();
        const std::string bar = status->text().toStdString();
        const long helper = NumberAfter(ViewText().toStdString(), "Watching the traffic of ");

        std::ostringstream out;
        DiagnosisEnvironment environment = DiagnosisEnvironment::System();
        // The look at the wire tells nothing of the limits; skipped quickly.
        environment.observe = [](const GroupLine &, const std::string &, int) {
            Observation seen;
            seen.error = EPERM;
            return seen;
        };
        environment.receive = [](const GroupLine &, const std::vector<uint16_t> &, const std::function<void()> &during) {
            during();
            return Delivery{};
        };
        RunDiagnosis(appSettings, "", environment, out);
        const long diagnosis = NumberAfter(out.str(), "Limits: ");

        EXPECT_EQ(NumberAfter(bar, " of "), c.groups) << bar;
        EXPECT_EQ(NumberAfter(bar, ""), c.groups) << "every group held: " << bar;
        EXPECT_EQ(helper, c.groups) << ViewText().toStdString();
        EXPECT_EQ(diagnosis, c.groups) << out.str();
        EXPECT_EQ(static_cast<long>(CountListGroups(ParseGroupList(c.lines)).groups), c.groups);

        // Hidden, the memberships window holds no rows; the status bar counts
        // the session's states. Shown, its rows count the same.
        auto *window = frmMain->findChild<TfrmMemberships *>("frmMemberships");
        ASSERT_NE(window, nullptr);
        auto *grid = Child<QTableView>(window, "gridMemberships");
        EXPECT_EQ(grid->model()->rowCount(), 0);
        const HealthSummary hidden = window->SummaryOf(frmMain->Session().Plan(), frmMain->Session().Names(),
                                                             frmMain->Session().JoinCount());
        frmMain->actShowMembershipsExecute();
        ASSERT_TRUE(ProcessUntil([&] {
            return grid->model()->rowCount() == static_cast<int>(frmMain->Session().Plan().states.size());
        }));
        EXPECT_EQ(window->Summary().counts.of, hidden.counts.of);
        DestroyWindows();
    }
}

// The helper's own count, handed the list with interface lines beside it:
// the same interface twice and a name no interface may have change nothing.
TEST(ListGroupCountHelper, InterfaceLinesAreNoGroups)
{
    TestNetwork network;
    if (!network.skipReason.empty())
        GTEST_SKIP() << "Skipped: " << network.skipReason;
    ScopedNetns inJoiner(network.joiner);
    ASSERT_TRUE(inJoiner.entered);
    const std::vector<std::string> lines = {"239.1.5.1", "239.1.5.1", "239.1.6.0/30", "ff3e::5:1", "feed",
                                            "192.0.2.2@232.1.9.1"};
    std::vector<std::string> logged;
    CObserveClient client([&](const std::string &line, LogSeverity) { logged.push_back(line); });
    ASSERT_TRUE(client.Start({VELMORA_OBSERVE})) << client.Detail();
    ASSERT_TRUE(client.SetGroups(PlanJoin(lines), {TestNetwork::JoinerDevice, TestNetwork::JoinerDevice, "no such/name"}));
    const auto watching = [&] {
        return std::find_if(logged.begin(), logged.end(),
                            [](const std::string &l) { return l.starts_with("Watching the traffic of "); });
    };
    ASSERT_TRUE(ReadUntil(client, [&] { return watching() != logged.end(); })) << client.Detail();
    EXPECT_EQ(NumberAfter(*watching(), "Watching the traffic of "), 7);
    EXPECT_EQ(CountListGroups(ParseGroupList(lines)).groups, 7u);
}

} // namespace
