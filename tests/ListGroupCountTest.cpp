/*
 * Checks that CountListGroups gives the same numbers for a parsed list and for the join plan made
 * from the same lines, and that a plan's count also tells how many groups are held or refused. The
 * table-driven test takes each list down both paths: ParseGroupList, then the count; PlanJoin,
 * then the count. The last test joins nothing and sets a plan's states by hand, once with repeated
 * mentions of a group and once without.
 */
#include <gtest/gtest.h>

#include "JoinGroups.h"
#include "ListGroupCount.h"

namespace {

struct ListCase {
    const char *name;
    std::vector<std::string> lines;
    size_t groups, ipv4, ipv6, refusedLines;
};

// What a person calls the list's groups: each membership once, a range by
// its addresses, a source-specific line apart, refused lines apart.
const ListCase Lists[] = {
    {"empty", {}, 0, 0, 0, 0},
    {"comments_and_blanks", {"# feeds", "", "   "}, 0, 0, 0, 0},
    {"duplicates", {"239.1.1.1", "239.1.1.1 again", "239.1.1.2"}, 2, 2, 0, 0},
    {"a_plain_line_and_its_newer_form", {"239.1.1.1", "239.1.1.1-239.1.1.1"}, 1, 1, 0, 0},
    {"a_range", {"239.1.0.0/16"}, 65536, 65536, 0, 0},
    {"overlapping_ranges", {"239.1.1.0/24", "239.1.1.128-239.1.2.9", "239.1.1.7"}, 266, 266, 0, 0},
    {"ranges_side_by_side", {"239.1.1.0/25", "239.1.1.128/25"}, 256, 256, 0, 0},
    {"a_list_in_order_with_repeats", {"239.1.1.1", "239.1.1.2", "239.1.1.2", "239.1.1.3", "239.1.1.1", "239.1.1.9"},
     4, 4, 0, 0},
    {"in_order_then_another_source", {"239.1.1.1", "239.1.1.2", "192.0.2.1@239.1.1.3", "239.1.1.3"}, 4, 4, 0, 0},
    {"both_families", {"239.1.1.1", "ff3e::1", "ff3e::2", "ff3e::1"}, 3, 1, 2, 0},
    {"refused_lines", {"239.1.1.1", "feed", "10.0.0.1", "ff3e::1-ff3e::5"}, 1, 1, 0, 3},
    {"source_specific_lines",
     {"232.1.1.1", "192.0.2.1@232.1.1.1", "192.0.2.2@232.1.1.1", "192.0.2.1@232.1.1.1", "192.0.2.1@232.1.1.0/30"},
     6, 6, 0, 0},
    {"IPv6_sources", {"[2001:db8::1]@[ff3e::1]", "ff3e::1", "[2001:db8::1]@[ff3e::1]"}, 2, 0, 2, 0},
};

class ListGroupCountTest : public testing::TestWithParam<ListCase> {};

TEST_P(ListGroupCountTest, ParsedLinesAndPlanCountAlike)
{
    const ListCase &c = GetParam();
    const ListGroupCount parsed = CountListGroups(ParseGroupList(c.lines));
    EXPECT_EQ(parsed.groups, c.groups);
    EXPECT_EQ(parsed.ipv4, c.ipv4);
    EXPECT_EQ(parsed.ipv6, c.ipv6);
    EXPECT_EQ(parsed.refusedLines, c.refusedLines);
    const ListGroupCount planned = CountListGroups(PlanJoin(c.lines));
    EXPECT_EQ(planned.groups, c.groups);
    EXPECT_EQ(planned.ipv4, c.ipv4);
    EXPECT_EQ(planned.ipv6, c.ipv6);
    EXPECT_EQ(planned.refusedLines, c.refusedLines);
    EXPECT_EQ(planned.held, 0u) << "nothing joined yet";
}

// The names become part of the test names, so gtest needs them unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, ListGroupCountTest, testing::ValuesIn(Lists),
                         [](const testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

// A group listed twice is held when one of its mentions is, and refused
// only when none was granted.
TEST(ListGroupCountStates, MentionsOfOneGroupCountOnce)
{
    using Outcome = GroupState::Outcome;
    JoinPlan plan = PlanJoin({"239.1.1.1", "239.1.1.2", "239.1.1.1", "239.1.1.3", "239.1.1.3", "feed"});
    // One state per mention, repeats and the refused line included, in the order of the lines; the
    // indexes below rest on that.
    ASSERT_EQ(plan.states.size(), 6u);
    const auto set = [&](size_t i, Outcome outcome, bool held) {
        plan.states[i].outcome = outcome;
        plan.states[i].held = held;
    };
    set(0, Outcome::Refused, false); // .1 refused once, held at its second mention
    set(1, Outcome::Joined, false);  // .2 missing
    set(2, Outcome::Joined, true);
    set(3, Outcome::Refused, false); // .3 refused at both
    set(4, Outcome::Refused, false);
    set(5, Outcome::Refused, false); // the refused line
    const ListGroupCount count = CountListGroups(plan);
    EXPECT_EQ(count.groups, 3u);
    EXPECT_EQ(count.held, 1u);
    EXPECT_EQ(count.refused, 1u);
    EXPECT_EQ(count.refusedLines, 1u);

    // Each group once: the states count as they are.
    JoinPlan once = PlanJoin({"239.1.1.0/30", "feed"});
    // The /30 expands to four states, 0 to 3, and the refused line is state 4. State 3 stays
    // joined but not held, so it counts in neither held nor refused.
    for (size_t i = 0; i < 4; ++i)
        once.states[i].outcome = Outcome::Joined;
    once.states[0].held = once.states[1].held = true;
    once.states[2].outcome = Outcome::Refused;
    once.states[4].outcome = Outcome::Refused;
    const ListGroupCount counted = CountListGroups(once);
    EXPECT_EQ(counted.groups, 4u);
    EXPECT_EQ(counted.held, 2u);
    EXPECT_EQ(counted.refused, 1u);
    EXPECT_EQ(counted.refusedLines, 1u);
}

} // namespace
