// A row's health from its state and its traffic, the status bar's count of
// what needs attention, and when a notice of silent and missing groups is due.
#include <gtest/gtest.h>

#include "HealthNotice.h"
#include "RowHealth.h"

namespace {

constexpr int64_t Second = 1'000'000'000;
constexpr int64_t Now = 1'798'106'400LL * Second;

TEST(RowHealth, StateAndTrafficGiveOneHealth)
{
    struct Case {
        RowHealth base;
        std::optional<int64_t> lastPacketNs; // empty: traffic not observed
        std::optional<double> loss;
        RowHealth health;
    } cases[] = {
        {RowHealth::Joined, std::nullopt, std::nullopt, RowHealth::Joined},
        {RowHealth::Joined, Now - 2 * Second, std::nullopt, RowHealth::Receiving},
        {RowHealth::Joined, Now - 10 * Second, std::nullopt, RowHealth::Receiving},
        {RowHealth::Joined, Now - 11 * Second, std::nullopt, RowHealth::Silent},
        {RowHealth::Joined, 0, std::nullopt, RowHealth::NeverReceived},
        {RowHealth::Joined, Now, 2.5, RowHealth::Loss},
        {RowHealth::Joined, Now, 0.0, RowHealth::Receiving},
        // A silent stream loses nothing it could measure: silence is what shows.
        {RowHealth::Joined, Now - 60 * Second, 2.5, RowHealth::Silent},
        // The stream's health known without the traffic columns still shows.
        {RowHealth::Joined, std::nullopt, 1.0, RowHealth::Loss},
        // What the kernel says wins over the traffic.
        {RowHealth::Missing, Now, std::nullopt, RowHealth::Missing},
        {RowHealth::Refused, 0, std::nullopt, RowHealth::Refused},
        {RowHealth::NotRequested, std::nullopt, std::nullopt, RowHealth::NotRequested},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(HealthWord(c.base)) + " " + (c.lastPacketNs ? std::to_string(*c.lastPacketNs) : "unobserved"));
        EXPECT_EQ(HealthOf(c.base, c.lastPacketNs, Now, c.loss), c.health);
    }
}

TEST(RowHealth, AttentionTextCountsOnlyWhatNeedsAttention)
{
    HealthCounts counts;
    EXPECT_EQ(AttentionText(counts), "");
    counts[RowHealth::Receiving] = 1000;
    counts[RowHealth::Joined] = 4;
    EXPECT_EQ(AttentionText(counts), "");
    EXPECT_EQ(counts.Attention(), 0u);
    counts[RowHealth::Silent] = 3;
    counts[RowHealth::Missing] = 1;
    counts[RowHealth::Refused] = 2;
    EXPECT_EQ(AttentionText(counts), "3 silent \u00b7 1 missing \u00b7 2 refused");
    EXPECT_EQ(counts.Attention(), 6u);
}

TEST(HealthNotice, NewlySilentOrMissingGroupsGoIntoAtMostOneNoticeAMinute)
{
    using namespace std::chrono_literals;
    CHealthNotice notice;
    const auto start = CHealthNotice::Clock::time_point() + 1h;
    EXPECT_EQ(notice.Update({}, {}, start), std::nullopt);
    EXPECT_EQ(notice.Update({"239.2.2.20"}, {"239.1.1.1"}, start + 1s), "Silent: 239.2.2.20. Missing: 239.1.1.1.");
    // Still silent: no news.
    EXPECT_EQ(notice.Update({"239.2.2.20"}, {"239.1.1.1"}, start + 2s), std::nullopt);
    // Another one within the minute waits for it, then goes alone.
    EXPECT_EQ(notice.Update({"239.2.2.20", "239.2.2.21"}, {"239.1.1.1"}, start + 30s), std::nullopt);
    EXPECT_EQ(notice.Update({"239.2.2.20", "239.2.2.21"}, {"239.1.1.1"}, start + 61s), "Silent: 239.2.2.21.");
    // One that comes back before its notice was due is not reported.
    EXPECT_EQ(notice.Update({"239.2.2.22"}, {}, start + 70s), std::nullopt);
    EXPECT_EQ(notice.Update({}, {}, start + 80s), std::nullopt);
    EXPECT_EQ(notice.Update({}, {}, start + 200s), std::nullopt);
    // Many at once: the first few by name, the rest counted.
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i)
        many.push_back("239.3.0." + std::to_string(i));
    EXPECT_EQ(notice.Update(many, {}, start + 300s),
              "Silent: 239.3.0.0, 239.3.0.1, 239.3.0.2, 239.3.0.3, 239.3.0.4 and 7 more.");
    // A group listed twice has two rows, but is one group to tell of.
    EXPECT_EQ(notice.Update({"239.4.0.1", "239.4.0.1"}, {}, start + 400s), "Silent: 239.4.0.1.");
}

} // namespace
