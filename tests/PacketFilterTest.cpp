// How the filter's size follows the list: exact while it fits, merged
// ranges or the whole IPv6 multicast range once it does not. Whether the
// kernel takes the programs and what they pass is tried on real sockets in
// traffic_watch_kernel_test.
#include <gtest/gtest.h>

#include "GroupLine.h"
#include "PacketFilter.h"

namespace {

std::vector<std::string> Scattered(int count, const std::string &prefix = "239.50.")
{
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(prefix + std::to_string(i / 125) + "." + std::to_string(2 * (i % 125) + 1));
    return lines;
}

std::vector<std::string> Ipv6(int count)
{
    std::vector<std::string> lines;
    // The decimal digits are read as hex in the address, so i = 9 gives ff3e::10, which is sixteen
    // and not ten. The addresses still differ from one another.
    for (int i = 0; i < count; ++i)
        lines.push_back("ff3e::" + std::to_string(i + 1));
    return lines;
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PacketFilterTest, SizeFollowsTheList)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        size_t limit;
        // Stays false where a range is exact, as for three neighbours, and is true where the limit
        // forces merging.
        bool wide4;
        bool wide6;
        size_t size; // exact size, or 0: at most the limit
    };
    // The sizes start from 25 instructions for an empty list and add 2 per single IPv4 group, 3
    // per range and 9 per IPv6 group. So 1000 scattered groups take 2025 and fit in 2048, while
    // 1100 would take 2225. For 900 IPv4 and 100 IPv6 groups 2725 is too many, but one range for
    // IPv6 brings it to 1828.
    const std::vector<Case> cases = {
        {"empty list", {}, 2048, false, false, 25},
        {"unicast, broadcast, loopback and unspecified lines never reach it",
         {"10.88.0.2", "255.255.255.255", "127.0.0.1", "0.0.0.0", "2001:db8::1", "::1"}, 2048, false, false, 25},
        {"one group", {"239.1.1.1"}, 2048, false, false, 27},
        {"a range is one test", {"239.1.0.0/16"}, 2048, false, false, 28},
        {"neighbours make a range", {"239.1.1.1", "239.1.1.2", "239.1.1.3"}, 2048, false, false, 28},
        {"a duplicate and a source-specific line of the same group", {"239.1.1.1", "239.1.1.1", "192.0.2.2@239.1.1.1"},
         2048, false, false, 27},
        {"1000 scattered groups fit", Scattered(1000), 2048, false, false, 2025},
        {"1100 scattered groups are merged", Scattered(1100), 2048, true, false, 0},
        {"a tight limit", Scattered(1000), 64, true, false, 0},
        {"IPv6 groups one by one", Ipv6(100), 2048, false, false, 25 + 900},
        {"too many IPv6 groups pass as a range", Ipv6(300), 2048, false, true, 28},
        {"IPv6 gives way before IPv4", Joined(Scattered(900), Ipv6(100)), 2048, false, true, 25 + 1800 + 3},
        {"the kernel's limit bounds a larger one", Scattered(3000), 100000, true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PacketFilter filter = BuildPacketFilter(CWatchedGroups(ParseGroupList(c.lines)), c.limit);
        EXPECT_EQ(filter.wide4, c.wide4);
        EXPECT_EQ(filter.wide6, c.wide6);
        if (c.size) {
            EXPECT_EQ(filter.program.size(), c.size);
        }
        // This also bounds the rows that give no exact size. With a limit of 100000, KernelLimit
        // is the smaller value and decides.
        EXPECT_LE(filter.program.size(), std::min(std::max<size_t>(c.limit, 57), PacketFilter::KernelLimit));
        // Every jump lands inside the program, and it ends in a verdict.
        for (size_t i = 0; i < filter.program.size(); ++i) {
            const sock_filter &op = filter.program[i];
            if (BPF_CLASS(op.code) != BPF_JMP)
                continue;
            // Offsets count from the next instruction, hence i + 1. An unconditional jump keeps
            // its offset in k; a conditional one has jt and jf, and checking the larger covers
            // both.
            if (BPF_OP(op.code) == BPF_JA)
                EXPECT_LT(i + 1 + op.k, filter.program.size()) << i;
            else
                EXPECT_LT(i + 1 + std::max(op.jt, op.jf), filter.program.size()) << i;
        }
        // Offsets are unsigned, so jumps only go forward, and a return at the end means no path
        // runs off the program.
        EXPECT_EQ(BPF_CLASS(filter.program.back().code), BPF_RET);
    }
}

} // namespace
