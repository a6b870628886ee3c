// The quiet wait after network changes and its upper bound, on a fake clock.
#include <gtest/gtest.h>

#include <vector>

#include "SettleTimer.h"

namespace {

using namespace std::chrono_literals;

// Each expected deadline is the earlier of the last change plus 1 s and the first change plus 5 s:
// changes at 0 and 3500 and 4500 ms would give 5500 ms, so the bound of 5000 ms wins.
TEST(SettleTimerTest, WaitsForQuietButNotPastTheBound)
{
    const CSettleTimer::TimePoint t0{};
    const struct {
        const char *name;
        std::vector<std::chrono::milliseconds> changes; // after t0
        std::chrono::milliseconds deadline;             // after t0
    } cases[] = {
        {"one change", {0ms}, 1000ms},
        {"a second change starts the wait again", {0ms, 600ms}, 1600ms},
        {"changes every 200 ms meet the bound", {0ms, 200ms, 400ms, 4000ms, 4200ms, 4400ms, 4600ms, 4800ms}, 5000ms},
        {"a change just before the bound", {0ms, 3500ms, 4500ms}, 5000ms},
        {"the quiet wait ends before the bound", {0ms, 3900ms}, 4900ms},
        {"a late change after an unchecked bound", {0ms, 7000ms}, 5000ms},
    };
    for (const auto &c : cases) {
        CSettleTimer timer;
        // The timer is never cleared between changes, so a gap longer than the quiet wait still
        // belongs to the same burst; with 0 and 7000 ms the deadline stays at 5000 ms, before the
        // last change.
        for (const auto at : c.changes)
            timer.Changed(t0 + at);
        // Stops the whole test on an empty deadline, since the next line dereferences it.
        ASSERT_TRUE(timer.Deadline().has_value()) << c.name;
        EXPECT_EQ(*timer.Deadline(), t0 + c.deadline) << c.name;
    }
}

TEST(SettleTimerTest, ClearStartsANewBurst)
{
    const CSettleTimer::TimePoint t0{};
    CSettleTimer timer;
    EXPECT_FALSE(timer.Deadline().has_value()) << "no change waits";
    for (auto at = 0ms; at <= 4800ms; at += 200ms)
        timer.Changed(t0 + at);
    EXPECT_EQ(timer.Deadline(), t0 + 5s);
    timer.Clear();
    EXPECT_FALSE(timer.Deadline().has_value());
    // The bound counts from the new burst's first change, not the old one's.
    timer.Changed(t0 + 5s);
    // Quiet wait and bound meet here: 9 s + 1 s and 5 s + 5 s both give 10 s.
    timer.Changed(t0 + 9s);
    EXPECT_EQ(timer.Deadline(), t0 + 10s);
    // The quiet wait alone would now end at 10.8 s, so only the bound keeps the deadline at 10 s.
    timer.Changed(t0 + 9800ms);
    EXPECT_EQ(timer.Deadline(), t0 + 10s);
}

TEST(SettleTimerTest, TakesOtherWaits)
{
    const CSettleTimer::TimePoint t0{};
    CSettleTimer timer(100ms, 300ms);
    timer.Changed(t0);
    EXPECT_EQ(timer.Deadline(), t0 + 100ms);
    // 250 ms + 100 ms is 350 ms, past the 300 ms bound given as the second argument.
    timer.Changed(t0 + 250ms);
    EXPECT_EQ(timer.Deadline(), t0 + 300ms);
}

} // namespace
