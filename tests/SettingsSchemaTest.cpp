// The table of keys against the three that read it: whatever a row says,
// the writer writes, the strict check accepts what the writer wrote and
// names the key of a wrong value, and the lenient loader takes the key back.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "Settings.h"
#include "SettingsSchema.h"
#include "StrictSettings.h"

namespace {

constexpr ScreenSize Screen{1920, 1080};

Json::Value Parsed(const std::string &text)
{
    Json::Value root;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, root));
    return root;
}

// A record whose every field differs from its default and survives the
// loader's fitting to the screen.
Settings Changed()
{
    Settings s;
    s.frmMain = {40, 50, 400, 500, true, true, "0:120,1:80", false};
    s.Logging = {true, true, 2048, 100};
    s.multicast = {"192.0.2.1", {"239.1.2.3", "", "ff05::1"}};
    return s;
}

// Keys written only away from their default are left out of a new record's
// file, so that files from before those keys keep their bytes.
TEST(SettingsSchemaTest, TheWriterWritesTheTableAndNothingElse)
{
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "every field changed" : "defaults");
        const Json::Value root = Parsed((changed ? Changed() : Settings()).ToJsonText());
        std::set<std::string> groups;
        for (const SettingsSchema::Group &group : SettingsSchema::Groups()) {
            groups.insert(group.name);
            std::set<std::string> keys;
            for (const SettingsSchema::Key &key : group.keys)
                if (changed || !key.omitAtDefault)
                    keys.insert(key.name);
            const auto written = root[group.name].getMemberNames();
            EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), keys) << group.name;
        }
        const auto written = root.getMemberNames();
        EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), groups);
    }
}

TEST(SettingsSchemaTest, WhatTheWriterWritesPassesTheStrictCheckAndLoadsBackWhole)
{
    for (const Settings &record : {Settings(), Changed()}) {
        const std::string text = record.ToJsonText();
        for (const SettingsProblem &problem : StrictSettingsProblems(text))
            ADD_FAILURE() << problem.Text();
        Settings loaded;
        loaded.multicast = {"other", {"other"}};
        ASSERT_EQ(loaded.ReadText(text, Screen), 0);
        EXPECT_EQ(loaded.ToJsonText(), text);
    }
}

TEST(SettingsSchemaTest, AWrongValueAtAnyKeyIsNamedByTheStrictCheckAndEndsTheLenientLoad)
{
    for (const SettingsSchema::Group &group : SettingsSchema::Groups()) {
        for (const SettingsSchema::Key &key : group.keys) {
            const std::string path = std::string(group.name) + "." + key.name;
            SCOPED_TRACE(path);
            Json::Value root = Parsed(Changed().ToJsonText());
            // A string for a list, and a list for everything else: no kind
            // takes both, and the lenient loader refuses a list for a number
            // or a text.
            root[group.name][key.name] = key.kind == SettingsSchema::Kind::TextList ? Json::Value("239.1.1.1")
                                                                                      : Json::Value(Json::arrayValue);
            const std::string text = root.toStyledString();
            const std::vector<SettingsProblem> problems = StrictSettingsProblems(text);
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].path, path);
            EXPECT_TRUE(problems[0].message.starts_with("expected ")) << problems[0].message;

            Settings loaded;
            std::string problem;
            const int result = loaded.ReadText(text, Screen, &problem);
            switch (key.kind) {
            case SettingsSchema::Kind::Bool:
                // An empty list reads as false.
                EXPECT_EQ(result, 0) << problem;
                break;
            case SettingsSchema::Kind::TextList:
                // Anything but a list leaves the list as it was.
                EXPECT_EQ(result, 0) << problem;
                EXPECT_EQ(loaded.multicast.groups, Settings().multicast.groups);
                break;
            default:
                EXPECT_EQ(result, 1);
                EXPECT_NE(problem.find("\"" + std::string(key.name) + "\""), std::string::npos) << problem;
            }
        }
    }
}

TEST(SettingsSchemaTest, ARequiredKeyLeftOutIsTheOneProblemAndTheWriterAlwaysWritesIt)
{
    Settings empty;
    empty.multicast.groups.clear();
    const Json::Value root = Parsed(empty.ToJsonText());
    for (const SettingsSchema::Group &group : SettingsSchema::Groups())
        for (const SettingsSchema::Key &key : group.keys)
            if (key.whenMissing != nullptr) {
                Json::Value without = root;
                without[group.name].removeMember(key.name);
                const std::vector<SettingsProblem> problems = StrictSettingsProblems(without.toStyledString());
                ASSERT_EQ(problems.size(), 1u) << key.name;
                EXPECT_EQ(problems[0].message, key.whenMissing);
                EXPECT_TRUE(root[group.name].isMember(key.name)) << key.name;
            }
}

} // namespace
