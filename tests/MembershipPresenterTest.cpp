/*
 * Checks the text and counts made from a join plan: the one-line status, the table rows and the
 * health summary. A plan comes from PlanJoin on literal list lines, and the tests then write
 * outcome, held, device and refusal straight into its states, so no socket or kernel is involved.
 * The expected values stand in arrays parallel to the plan's states, so a changed input line
 * shifts every index after it. Time is passed in as a fixed value, which keeps the "missing since"
 * and silence results the same on every run.
 */
#include <gtest/gtest.h>

#include "LineText.h"
#include "MembershipPresenter.h"

namespace {

TEST(MembershipPresenterTest, StatusCountsJoinedRefusedAndMissingApart)
{
    // The missing number is no column, because the text must derive it as total less joined less
    // refused: 1000 - 900 - 48 gives 52. Refused lines stand outside that sum, so 3 of 3 groups
    // can be joined with 1 line refused. Parts that are zero are left out, and one group or line
    // takes the singular.
    const struct {
        size_t total, joined, refused, refusedLines;
        const char *text;
    } cases[] = {
        {1, 1, 0, 0, "1 of 1 group joined"},
        {16, 16, 0, 0, "16 of 16 groups joined"},
        {16, 14, 2, 0, "14 of 16 groups joined \u2013 2 refused"},
        {1000, 948, 0, 0, "948 of 1000 groups joined \u2013 52 missing"},
        {1000, 900, 48, 0, "900 of 1000 groups joined \u2013 48 refused, 52 missing"},
        {1, 0, 1, 0, "0 of 1 group joined \u2013 1 refused"},
        {65536, 0, 0, 0, "0 of 65536 groups joined \u2013 65536 missing"},
        {0, 0, 0, 0, "0 of 0 groups joined"},
        {3, 3, 0, 1, "3 of 3 groups joined \u2013 1 line refused"},
        {0, 0, 0, 2, "0 of 0 groups joined \u2013 2 lines refused"},
        {10, 7, 1, 2, "7 of 10 groups joined \u2013 1 refused, 2 missing, 2 lines refused"},
    };
    for (const auto &c : cases) {
        ListGroupCount count;
        count.groups = c.total;
        count.held = c.joined;
        count.refused = c.refused;
        count.refusedLines = c.refusedLines;
        EXPECT_EQ(MembershipStatusText(count), c.text);
    }
}

// Each state of a group as its row shows it: what the kernel holds, where
// it went, why it was refused; a refused group names no interface.
TEST(MembershipPresenterTest, RowsShowEachGroupsState)
{
    using Outcome = GroupState::Outcome;
    JoinPlan plan = PlanJoin({"239.1.0.0/31 market data", "feed", "192.0.2.5@232.1.1.1", "ff3e::1"});
    ASSERT_EQ(plan.states.size(), 5u);
    JoinReport report;
    report.refused = {{2, "feed", "\"feed\" is not a group address"}, {4, "ff3e::1", "Socket Error # 19 No such device."}};
    const auto since = std::chrono::system_clock::from_time_t(1'700'000'000);
    const auto now = since + std::chrono::hours(1);
    // Only device 2 is known. The state on device 7 therefore falls back to the bind address as
    // its interface and shows no version.
    const std::unordered_map<unsigned, std::string> devices{{2, "eth0"}};
    const std::unordered_map<unsigned, std::string> versions{{2, "V3"}};
    const std::optional<std::string> bind = "192.0.2.1";

    struct Case {
        Outcome outcome;
        bool held;
        unsigned device;
        uint32_t refusal;
        // Where this is false for a missing group, the row is expected to give the time of the
        // call, an hour later than `since`.
        bool lost; // missing, and when it went is known
        MembershipRow row;
    };
    // Dereferences the parse result unchecked, so the text must be a valid address.
    const auto A = [](const char *text) { return *GroupAddress::FromString(text); };
    // A refused line has no group; only a source-specific entry has a source.
    const Case cases[] = {
        {Outcome::Joined, true, 2, GroupState::NoRefusal, false,
         {1, "239.1.0.0", "eth0", "joined", "V3", "IPv4", "", "market data", {}, RowHealth::Joined, A("239.1.0.0"), {}}},
        {Outcome::Joined, false, 7, GroupState::NoRefusal, true,
         {1, "239.1.0.1", "192.0.2.1", "missing since " + LocalTimeText(since), "", "IPv4", "", "market data", {}, RowHealth::Missing, A("239.1.0.1"), {}}},
        {Outcome::Refused, false, 2, 0, false,
         {2, "feed", "", "refused: \"feed\" is not a group address", "", "", "", "", {}, RowHealth::Refused, {}, {}}},
        {Outcome::Joined, false, 2, GroupState::NoRefusal, false,
         {3, "232.1.1.1", "eth0", "missing since " + LocalTimeText(now), "V3", "IPv4", "192.0.2.5", "", {}, RowHealth::Missing, A("232.1.1.1"), A("192.0.2.5")}},
        {Outcome::Refused, false, 2, 1, false,
         {4, "ff3e::1", "", "refused: Socket Error # 19 No such device.", "", "IPv6", "", "", {}, RowHealth::Refused, A("ff3e::1"), {}}},
    };
    for (size_t i = 0; i < plan.states.size(); ++i) {
        GroupState &state = plan.states[i];
        state.outcome = cases[i].outcome;
        state.held = cases[i].held;
        state.device = cases[i].device;
        state.refusal = cases[i].refusal;
        if (cases[i].lost)
            state.SetMissingSince(since);
    }
    // The cases are matched to states by index alone; the size check above keeps both at five.
    const std::vector<MembershipRow> rows = MembershipRows(plan, report, {devices, versions, bind, now});
    ASSERT_EQ(rows.size(), plan.states.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const MembershipRow &want = cases[i].row, &got = rows[i];
        EXPECT_EQ(got.line, want.line);
        EXPECT_EQ(got.group, want.group);
        EXPECT_EQ(got.interface, want.interface);
        EXPECT_EQ(got.state, want.state);
        EXPECT_EQ(got.base, want.base);
        EXPECT_EQ(got.version, want.version);
        EXPECT_EQ(got.family, want.family);
        EXPECT_EQ(got.source, want.source);
        EXPECT_EQ(got.label, want.label);
        EXPECT_EQ(got.groupAddress, want.groupAddress);
        EXPECT_EQ(got.sourceAddress, want.sourceAddress);
    }

    // Nothing requested: a refused bind says why, and the wildcard has no
    // bind address to show.
    for (GroupState &state : plan.states)
        state.Forget();
    for (const bool bindRefused : {false, true}) {
        SCOPED_TRACE(bindRefused);
        JoinReport none;
        none.bindRefused = bindRefused;
        // Without a bind address the fallback used for device 7 has nothing to offer, so the
        // interface stays empty.
        const std::vector<MembershipRow> idle = MembershipRows(plan, none, {devices, versions, std::nullopt, now});
        ASSERT_EQ(idle.size(), plan.states.size());
        EXPECT_EQ(idle[0].state, bindRefused ? "not requested: the bind was refused" : "not requested");
        EXPECT_EQ(idle[0].interface, "");
    }
}

} // namespace

// The status bar's health counts, made from the plan's states without rows:
// each held group's traffic tells receiving, loss, silent and
// never-received apart; the others count by their state alone.
TEST(MembershipPresenterTest, HealthFromTheStatesCountsAsTheRowsWould)
{
    using Outcome = GroupState::Outcome;
    // Times are in nanoseconds; Now is 1.8e18, which still fits in an int64_t.
    constexpr int64_t Second = 1'000'000'000, Now = 1'800'000'000 * Second;
    // The /30 fills states 0 to 3, and the other four lines take 4 to 7 in order, which makes
    // eight.
    JoinPlan plan = PlanJoin({"239.1.0.0/30", "192.0.2.5@232.1.1.1", "feed", "ff3e::1", "239.1.1.1"});
    ASSERT_EQ(plan.states.size(), 8u);
    const Outcome outcomes[] = {Outcome::Joined, Outcome::Joined,  Outcome::Joined,       Outcome::Joined,
                                Outcome::Joined, Outcome::Refused, Outcome::NotRequested, Outcome::Joined};
    // State 3 is joined but not held, and that combination is what counts as missing.
    const bool held[] = {true, true, true, false, true, false, false, true};
    for (size_t i = 0; i < plan.states.size(); ++i) {
        plan.states[i].outcome = outcomes[i];
        plan.states[i].held = held[i];
    }
    // Per state: receiving, silent for a minute, never, -, loss, -, -, receiving.
    const std::optional<int64_t> last[] = {Now - Second, Now - 60 * Second, 0, {}, Now - Second, {}, {}, Now};
    std::vector<size_t> asked;
    // Records each index it is asked for, and gives only state 4 a loss figure. That state's last
    // packet is a second old, yet it must count as loss and not as receiving.
    const TrafficOfState traffic = [&](size_t i) {
        asked.push_back(i);
        return SeenTraffic{last[i], i == 4 ? std::optional<double>(2.5) : std::nullopt};
    };
    const HealthSummary summary = SummarizeHealth(plan, traffic, Now);
    EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2, 4, 7})) << "only the held groups' traffic is asked for";
    EXPECT_EQ(AttentionText(summary.counts),
              "1 loss \u00b7 1 silent \u00b7 1 no traffic \u00b7 1 missing \u00b7 1 refused \u00b7 1 not requested");
    // States 0 and 7. Receiving groups need no attention, so the text above leaves them out and
    // they are checked here.
    EXPECT_EQ(summary.counts[RowHealth::Receiving], 2u);
    EXPECT_EQ(summary.silent, (std::vector<std::string>{"239.1.0.1"}));
    EXPECT_EQ(summary.missing, (std::vector<std::string>{"239.1.0.3"}));

    // While no traffic is observed, a held group is just joined.
    const HealthSummary unobserved = SummarizeHealth(plan, {}, Now);
    // States 0, 1, 2, 4 and 7: with an empty callback, loss, silent and never received all fall
    // back to joined.
    EXPECT_EQ(unobserved.counts[RowHealth::Joined], 5u);
    EXPECT_EQ(AttentionText(unobserved.counts), "1 missing \u00b7 1 refused \u00b7 1 not requested");
}
