#include <gtest/gtest.h>

#include "Settings.h"

namespace {

bool SameRecord(const Settings &a, const Settings &b)
{
    return a.ToJsonText() == b.ToJsonText();
}

TEST(SettingsRecord, FreshRecordHoldsTheMulticastDefaults)
{
    const Settings fresh;
    EXPECT_EQ(fresh.multicast.bindAddress, "0.0.0.0");
    EXPECT_EQ(fresh.multicast.groups, std::vector<std::string>{"224.0.1.75"});
    EXPECT_EQ(appSettings.multicast.bindAddress, "0.0.0.0");
    EXPECT_EQ(appSettings.multicast.groups, std::vector<std::string>{"224.0.1.75"});
}

TEST(SettingsRecord, CopyAndAssignmentKeepEveryField)
{
    Settings original;
    original.frmMain = {-5, 7, 410, 299, true, true};
    original.Logging = {true, true, 123, 0};
    original.multicast.bindAddress = " 10.0.0.1 ";
    original.multicast.groups = {"239.1.1.1", "", "  x", "239.1.1.1"};

    Settings copy(original);
    EXPECT_TRUE(SameRecord(copy, original));

    Settings target;
    target.multicast.groups = {"something else"};
    target = copy;
    EXPECT_TRUE(SameRecord(target, original));
    EXPECT_EQ(target.multicast.groups, original.multicast.groups);
    EXPECT_EQ(target.Logging.Flush, true);
    EXPECT_EQ(target.Logging.MaxFileSize, 123);

    Settings empty;
    empty.multicast.groups.clear();
    target = empty;
    EXPECT_TRUE(target.multicast.groups.empty());
}

} // namespace
