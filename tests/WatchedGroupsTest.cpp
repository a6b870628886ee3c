// The compact list of watched groups: which entries a datagram counts for,
// with ranges that overlap, lines listed twice and lines that are refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "GroupLine.h"
#include "WatchedGroups.h"

namespace {

AddressKey Key(const std::string &text)
{
    uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return AddressKey::FromV4(bytes);
    ::inet_pton(AF_INET6, text.c_str(), bytes);
    return AddressKey::FromV6(bytes);
}

std::vector<WatchedGroup> Matches(const CWatchedGroups &groups, const std::string &group, const std::string &source)
{
    std::vector<WatchedGroup> found;
    groups.ForEachMatch(Key(group), Key(source), [&](uint32_t entry) { found.push_back(groups.At(entry)); });
    return found;
}

TEST(WatchedGroupsTest, OverlapsAndDuplicatesCountOnceAndRefusedLinesNever)
{
    for (const bool overlapping : {true, false}) {
        SCOPED_TRACE(overlapping ? "overlapping lines" : "lines apart");
        std::vector<std::string> lines = {"239.1.0.0-239.1.0.9", "192.0.2.2@239.1.0.7", "ff3e::1", "10.0.0.1",
                                          "255.255.255.255", "239.2.0.0/24"};
        if (overlapping)
            lines.insert(lines.end(), {"239.1.0.5-239.1.0.14", "239.1.0.7", "ff3e::1", "192.0.2.2@239.1.0.8"});
        CWatchedGroups groups;
        size_t refused = 0;
        for (const GroupLine &line : ParseGroupList(lines))
            refused += !groups.Add(line).empty();
        groups.Finish();
        EXPECT_EQ(refused, 2u);
        EXPECT_EQ(groups.Watched(), overlapping ? 10u + 1 + 1 + 256 + 5 + 1 : 10u + 1 + 1 + 256);

        struct Case {
            const char *group;
            const char *source;
            std::vector<size_t> lines; // of the entries it counts for
        };
        const std::vector<Case> cases = {
            {"239.1.0.7", "192.0.2.2", {1, 2}},
            {"239.1.0.7", "192.0.2.3", {1}},
            {"239.1.0.8", "192.0.2.2", overlapping ? std::vector<size_t>{1, 10} : std::vector<size_t>{1}},
            {"239.1.0.12", "192.0.2.3", overlapping ? std::vector<size_t>{7} : std::vector<size_t>{}},
            {"239.1.0.15", "192.0.2.3", {}},
            {"239.2.0.255", "192.0.2.3", {6}},
            {"ff3e::1", "2001:db8::2", {3}},
            {"ff3e::2", "2001:db8::2", {}},
            {"10.0.0.1", "192.0.2.3", {}},
            {"255.255.255.255", "192.0.2.3", {}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.group);
            std::vector<size_t> found;
            for (const WatchedGroup &g : Matches(groups, c.group, c.source)) {
                EXPECT_EQ(g.group, Key(c.group));
                // Each entry is found again from what it names.
                EXPECT_TRUE(groups.Find(g));
                found.push_back(g.line);
            }
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, c.lines);
        }
        const auto ranges = groups.Ranges4();
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[0].second - ranges[0].first + 1, overlapping ? 15u : 10u);
        EXPECT_EQ(ranges[1].second - ranges[1].first + 1, 256u);
        EXPECT_EQ(groups.Groups6().size(), 1u);
    }
}

} // namespace
