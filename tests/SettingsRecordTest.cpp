#include <gtest/gtest.h>

#include <functional>

#include "Settings.h"

namespace {

TEST(SettingsRecord, FreshRecordHoldsTheMulticastDefaults)
{
    const Settings fresh;
    EXPECT_EQ(fresh.multicast.bindAddress, "0.0.0.0");
    EXPECT_EQ(fresh.multicast.groups, std::vector<std::string>{"224.0.1.75"});
    EXPECT_EQ(appSettings.multicast.bindAddress, "0.0.0.0");
    EXPECT_EQ(appSettings.multicast.groups, std::vector<std::string>{"224.0.1.75"});
}

// Each field on its own, away from its default: the document must carry it
// and the loader must give it back, so that a field left out of either is
// found.
TEST(SettingsRecord, EveryFieldReachesTheDocumentAndComesBack)
{
    struct Case {
        const char *field;
        std::function<void(Settings &)> change;
    };
    const Case cases[] = {
        {"AppPositionX", [](Settings &s) { s.frmMain.AppPositionX = 100; }},
        {"AppPositionY", [](Settings &s) { s.frmMain.AppPositionY = 120; }},
        {"AppHeight", [](Settings &s) { s.frmMain.AppHeight = 296; }},
        {"AppWidth", [](Settings &s) { s.frmMain.AppWidth = 287; }},
        {"Maximized", [](Settings &s) { s.frmMain.Maximized = true; }},
        {"AlwaysOnTop", [](Settings &s) { s.frmMain.AlwaysOnTop = true; }},
        {"LogToFile", [](Settings &s) { s.Logging.LogToFile = true; }},
        {"Flush", [](Settings &s) { s.Logging.Flush = true; }},
        {"MaxFileSize", [](Settings &s) { s.Logging.MaxFileSize = 4096; }},
        // Above the signed range: written and read as an unsigned number.
        {"MaxUiLogLines", [](Settings &s) { s.Logging.MaxUiLogLines = 4000000000u; }},
        {"bindAddress", [](Settings &s) { s.multicast.bindAddress = " 10.0.0.1 "; }},
        {"groups", [](Settings &s) { s.multicast.groups = {"239.1.1.1", "", "  x", "239.1.1.1"}; }},
        {"no groups", [](Settings &s) { s.multicast.groups.clear(); }},
    };
    const std::string defaults = Settings().ToJsonText();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        Settings changed;
        c.change(changed);
        const std::string text = changed.ToJsonText();
        EXPECT_NE(text, defaults) << "the field is not written";
        Settings loaded;
        ASSERT_EQ(loaded.ReadText(text, {1920, 1080}), 0);
        EXPECT_EQ(loaded.ToJsonText(), text) << "the field is not read back";
    }
}

} // namespace
