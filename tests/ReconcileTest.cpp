// The kernel's tables against the states of a join, without any socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "KernelGroups.h"
#include "Reconcile.h"

namespace {

using namespace std::chrono_literals;
using Outcome = GroupState::Outcome;

// Makes an entry as the kernel's table would list it. The text is tried as IPv4 first and
// otherwise taken as IPv6, so it must be a valid address of one of the two. The family is set for
// IPv6 alone; an IPv4 entry keeps the default of KernelGroup.
KernelGroup Listed(unsigned device, const std::string &group)
{
    KernelGroup entry;
    entry.deviceIndex = device;
    entry.device = "eth" + std::to_string(device);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, group.c_str(), &v4) == 1) {
        entry.group = GroupAddress::FromV4(v4);
    } else {
        ::inet_pton(AF_INET6, group.c_str(), &v6);
        entry.family = AF_INET6;
        entry.group = GroupAddress::FromV6(v6);
    }
    return entry;
}

KernelTables Tables(const std::vector<KernelGroup> &groups4, const std::vector<KernelGroup> &groups6 = {})
{
    return KernelTables::From(groups4, groups6);
}

// A plan whose every group was joined on socket 100.
JoinPlan Joined(const std::vector<std::string> &lines)
{
    JoinPlan plan = PlanJoin(lines);
    for (GroupState &state : plan.states)
        if (plan.LineOf(state).kind != GroupLineKind::Refused) {
            state.outcome = Outcome::Joined;
            state.fd = 100;
        }
    return plan;
}

// A fixed time instead of the clock, so that missing times can be compared exactly.
const auto Now = std::chrono::system_clock::time_point{} + 1000s;
// Says yes for any state, which leaves the tables alone to decide whether a group is held.
const auto NoSourceCheck = [](const GroupState &) { return true; };

TEST(ReconcileTest, HeldIsTheGroupOnItsDeviceAsANumber)
{
    const struct {
        const char *what;
        std::vector<KernelGroup> groups4, groups6;
        unsigned bindDevice;
        std::vector<bool> held;
        std::vector<unsigned> devices;
    } cases[] = {
        {"all on the bind device", {Listed(2, "239.1.1.0"), Listed(2, "239.1.1.1")}, {Listed(2, "ff3e::1")}, 2,
         {true, true, true}, {2, 2, 2}},
        {"listed on another device only", {Listed(3, "239.1.1.0"), Listed(2, "239.1.1.1")}, {Listed(2, "ff3e::1")}, 2,
         {false, true, true}, {2, 2, 2}},
        {"the kernel chose: the first device listed",
         {Listed(4, "239.1.1.0"), Listed(2, "239.1.1.0"), Listed(2, "239.1.1.1")}, {Listed(5, "ff3e::1")}, 0,
         {true, true, true}, {4, 2, 5}},
        {"not listed at all, the kernel chose", {Listed(2, "239.1.1.1")}, {}, 0, {false, true, false}, {0, 2, 0}},
        {"nothing listed", {}, {}, 2, {false, false, false}, {2, 2, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        JoinPlan plan = Joined({"239.1.1.0/31", "ff3e::1"});
        // The true marks the first look after the join, which settles the device of each group;
        // later looks pass false.
        Reconcile(plan, Tables(c.groups4, c.groups6), c.bindDevice, true, NoSourceCheck, Now);
        ASSERT_EQ(plan.states.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(plan.states[i].held, c.held[i]) << i;
            EXPECT_EQ(plan.states[i].device, c.devices[i]) << i;
            // A group absent on the very first look is already missing; it need not have been held
            // before.
            EXPECT_EQ(plan.states[i].MissingSince().has_value(), !c.held[i]) << i;
        }
    }
}

// Follows one group that drops out and returns while its neighbour stays listed. The times passed
// in grow with each look, so a missing time that moved along would show.
TEST(ReconcileTest, MissingKeepsTheTimeItWentAndAReturnClearsIt)
{
    JoinPlan plan = Joined({"239.2.0.1", "239.2.0.2"});
    const KernelTables both = Tables({Listed(2, "239.2.0.1"), Listed(2, "239.2.0.2")});
    const KernelTables first = Tables({Listed(2, "239.2.0.1")});
    Reconcile(plan, both, 2, true, NoSourceCheck, Now);
    Reconcile(plan, first, 2, false, NoSourceCheck, Now + 1s);
    EXPECT_EQ(plan.states[1].MissingSince(), Now + 1s);
    Reconcile(plan, first, 2, false, NoSourceCheck, Now + 5s);
    EXPECT_EQ(plan.states[1].MissingSince(), Now + 1s) << "missing since it went, not since the last look";
    // Later reads keep the device the join found, even where a table would
    // list the group elsewhere.
    Reconcile(plan, Tables({Listed(2, "239.2.0.1"), Listed(7, "239.2.0.2")}), 0, false, NoSourceCheck, Now + 6s);
    // The first look put this group on device 2, so a listing on device 7 does not count, although
    // bind device 0 would have accepted it on a first look.
    EXPECT_FALSE(plan.states[1].held);
    Reconcile(plan, both, 2, false, NoSourceCheck, Now + 9s);
    EXPECT_TRUE(plan.states[1].held);
    EXPECT_FALSE(plan.states[1].MissingSince());
}

// The states follow the lines: 0 refused, 1 and 2 the same group with different sources, 3 a plain
// group that is then marked as not requested.
TEST(ReconcileTest, OnlyJoinedGroupsCanBeHeldAndSourcesAskTheirSocket)
{
    JoinPlan plan = Joined({"not a group", "192.0.2.5@232.3.0.1", "198.51.100.1@232.3.0.1", "239.3.0.2"});
    plan.states[3].outcome = Outcome::NotRequested;
    const KernelTables tables = Tables({Listed(2, "232.3.0.1"), Listed(2, "239.3.0.2")});
    std::vector<std::string> asked;
    // Records whom it is asked about as well as answering, so the test can also prove which states
    // were never asked.
    Reconcile(plan, tables, 2, true, [&](const GroupState &state) {
        asked.push_back(plan.LineOf(state).source.ToString());
        return plan.LineOf(state).source.ToString() == "192.0.2.5";
    }, Now);
    EXPECT_EQ(plan.states[0].outcome, Outcome::NotRequested) << "a refused line was never requested here";
    EXPECT_FALSE(plan.states[0].held);
    EXPECT_TRUE(plan.states[1].held);
    EXPECT_FALSE(plan.states[2].held) << "its socket does not admit that source";
    EXPECT_FALSE(plan.states[3].held) << "not requested, though the table lists the group";
    // No question for the refused line, for the state not requested, or twice for the same source.
    EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.5", "198.51.100.1"}));
}

} // namespace
