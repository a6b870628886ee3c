#include <gtest/gtest.h>

#include "MembershipPresenter.h"

namespace {

TEST(MembershipPresenterTest, StatusCountsJoinedRefusedAndMissingApart)
{
    const struct {
        size_t total, joined, refused;
        const char *text;
    } cases[] = {
        {1, 1, 0, "1 of 1 group joined"},
        {16, 16, 0, "16 of 16 groups joined"},
        {16, 14, 2, "14 of 16 groups joined \u2013 2 refused"},
        {1000, 948, 0, "948 of 1000 groups joined \u2013 52 missing"},
        {1000, 900, 48, "900 of 1000 groups joined \u2013 48 refused, 52 missing"},
        {1, 0, 1, "0 of 1 group joined \u2013 1 refused"},
        {65536, 0, 0, "0 of 65536 groups joined \u2013 65536 missing"},
        {0, 0, 0, "0 of 0 groups joined"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MembershipStatusText(c.total, c.joined, c.refused), c.text);
}

} // namespace
