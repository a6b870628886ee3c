// The compact list of watched groups: which entries a datagram counts for,
// with ranges that overlap, lines listed twice and lines that are refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "GroupLine.h"
#include "WatchedGroups.h"

namespace {

// Tries IPv4 first and takes the text as IPv6 when that fails. The second result is not checked,
// so callers must pass a valid address.
AddressKey Key(const std::string &text)
{
    uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return AddressKey::FromV4(bytes);
    ::inet_pton(AF_INET6, text.c_str(), bytes);
    return AddressKey::FromV6(bytes);
}

// Turns the callback lookup into a list the tests can compare: ForEachMatch hands over entry
// numbers, and At gives what each one names.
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
        // Closes the list after the last Add and before the counts and lookups below.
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
                // A match from a range names the single group asked for, not the range.
                EXPECT_EQ(g.group, Key(c.group));
                // Each entry is found again from what it names.
                EXPECT_TRUE(groups.Find(g));
                found.push_back(g.line);
            }
            // Sorted because the order in which matches come is not part of what is tested.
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

TEST(WatchedGroupsTest, AddressesReadBackAsWritten)
{
    for (const char *text : {"0.0.0.0", "10.0.0.1", "192.0.2.255", "239.100.10.1", "255.255.255.255", "ff3e::1",
                             "2001:db8::a:b", "::"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Key(text).ToString(), text);
    }
}

// The IPv4 lookup against a plain scan of the lines, for lists spread
// evenly over their range, bunched with one far outlier, and of ranges
// that touch: every group next to a line's ends, and a sweep of others.
TEST(WatchedGroupsTest, FindsEveryIpv4GroupOfListsSpreadOrBunched)
{
    const auto address = [](uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "."
             + std::to_string(a & 255);
    };
    struct Shape {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> ranges; // inclusive
    };
    std::vector<Shape> shapes;
    Shape spread{"1000 groups every other address", {}};
    for (uint32_t i = 0; i < 1000; ++i)
        spread.ranges.push_back({0xef330001 + 2 * i, 0xef330001 + 2 * i});
    Shape bunched{"999 groups together and one far off", {{0xe0000101, 0xe0000101}}};
    for (uint32_t i = 0; i < 999; ++i)
        bunched.ranges.push_back({0xef010100 + 3 * i, 0xef010100 + 3 * i});
    Shape ranges{"ranges of growing size that touch", {}};
    for (uint32_t i = 0, first = 0xe8000000; i < 40; first += (i + 1) * 7, ++i)
        ranges.ranges.push_back({first, first + (i + 1) * 7 - 1});
    shapes = {spread, bunched, ranges, Shape{"one group", {{0xef000001, 0xef000001}}},
              Shape{"a range of 65,536 groups", {{0xefff0000, 0xefffffff}}}};
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::string> lines;
        for (const auto &[first, last] : shape.ranges)
            lines.push_back(first == last ? address(first) : address(first) + "-" + address(last));
        const CWatchedGroups groups(ParseGroupList(lines));
        // The first and last IPv4 multicast addresses, then the neighbour just outside each end.
        std::vector<uint32_t> probes = {0xe0000000, 0xefffffff, 0xdfffffff, 0xf0000000};
        for (const auto &[first, last] : shape.ranges)
            probes.insert(probes.end(), {first - 1, first, first + 1, last - 1, last, last + 1});
        // The step is 13 short of 65,536, so the low bytes change from probe to probe; it gives
        // 4,097 probes over the whole multicast range.
        for (uint32_t a = 0xe0000000; a < 0xf0000000; a += 0x00fff3)
            probes.push_back(a);
        for (const uint32_t probe : probes) {
            const bool listed = std::any_of(shape.ranges.begin(), shape.ranges.end(),
                                            [&](const auto &r) { return probe >= r.first && probe <= r.second; });
            const std::vector<WatchedGroup> found = Matches(groups, address(probe), "192.0.2.1");
            // Ranges within a shape do not overlap, so a listed address has exactly one match.
            // ASSERT ends the test on a wrong count, before found[0] is read.
            ASSERT_EQ(found.size(), listed ? 1u : 0u) << address(probe);
            if (listed) {
                EXPECT_EQ(found[0].group, Key(address(probe)));
            }
        }
    }
}

} // namespace
