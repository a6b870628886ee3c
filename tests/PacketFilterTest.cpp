// How the filter's size follows the list: exact while it fits, merged
// ranges or the whole IPv6 multicast range once it does not. Whether the
// kernel takes the programs and what they pass is tried on real sockets in
// traffic_watch_kernel_test.
#include <gtest/gtest.h>

#include "GroupLine.h"
#include "PacketFilter.h"
#include "StreamTable.h"

#include <set>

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
        bool wide4;
        bool wide6;
        size_t size; // exact size, or 0: at most the limit
    };
    const std::vector<Case> cases = {
        {"empty list", {}, 2048, false, false, 21},
        {"one group", {"239.1.1.1"}, 2048, false, false, 23},
        {"a range is one test", {"239.1.0.0/16"}, 2048, false, false, 24},
        {"neighbours make a range", {"239.1.1.1", "239.1.1.2", "239.1.1.3"}, 2048, false, false, 24},
        {"a duplicate and a source-specific line of the same group", {"239.1.1.1", "239.1.1.1", "192.0.2.2@239.1.1.1"},
         2048, false, false, 23},
        {"1000 scattered groups fit", Scattered(1000), 2048, false, false, 2021},
        {"1100 scattered groups are merged", Scattered(1100), 2048, true, false, 0},
        {"a tight limit", Scattered(1000), 64, true, false, 0},
        {"IPv6 groups one by one", Ipv6(100), 2048, false, false, 21 + 900},
        {"too many IPv6 groups pass as a range", Ipv6(300), 2048, false, true, 24},
        {"IPv6 gives way before IPv4", Joined(Scattered(900), Ipv6(100)), 2048, false, true, 21 + 1800 + 3},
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
        EXPECT_LE(filter.program.size(), std::min(std::max<size_t>(c.limit, 53), PacketFilter::KernelLimit));
        // Every jump lands inside the program, and it ends in a verdict.
        for (size_t i = 0; i < filter.program.size(); ++i) {
            const sock_filter &op = filter.program[i];
            if (BPF_CLASS(op.code) != BPF_JMP)
                continue;
            if (BPF_OP(op.code) == BPF_JA)
                EXPECT_LT(i + 1 + op.k, filter.program.size()) << i;
            else
                EXPECT_LT(i + 1 + std::max(op.jt, op.jf), filter.program.size()) << i;
        }
        EXPECT_EQ(BPF_CLASS(filter.program.back().code), BPF_RET);
    }
}

// What each group's datagrams are cut to: the stream headers too, unless
// every line of the group (and of its merged range) asks for no analysis.
TEST(PacketFilterTest, GroupsOfNoStreamKeepOnlyTheirHeaders)
{
    const auto noStream = [](std::vector<std::string> lines) {
        for (std::string &line : lines)
            line += " kind=none";
        return lines;
    };
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        bool wide;
        std::multiset<uint32_t> verdicts; // the values of the passing returns; empty: only the headers'
    };
    const uint32_t h4 = PacketFilter::HeaderBytes4, s4 = PacketFilter::SnapBytes4;
    const uint32_t h6 = PacketFilter::HeaderBytes6, s6 = PacketFilter::SnapBytes6;
    const Case cases[] = {
        {"each group as its line says", {"239.1.1.1 kind=none", "239.1.1.5", "ff3e::1 kind=none", "ff3e::2"}, false,
         {h4, s4, h6, s6}},
        {"a range with one stream group", {"239.1.1.1 kind=none", "239.1.1.2"}, false, {s4}},
        {"a group listed twice needs the bytes of either line", {"239.1.1.1 kind=none", "192.0.2.9@239.1.1.1"}, false,
         {s4}},
        {"merged ranges of groups of no stream", noStream(Scattered(1100)), true, {}},
        {"the whole IPv6 range of groups of no stream", noStream(Ipv6(300)), true, {h6}},
        {"the whole IPv6 range with one stream group", Joined(noStream(Ipv6(299)), {"ff3e::9999"}), true, {s6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<GroupLine> lines = ParseGroupList(c.lines);
        const CWatchedGroups groups(lines);
        const PacketFilter filter = BuildPacketFilter(groups, 2048, HeadersOnlyGroups(groups, lines));
        EXPECT_EQ(filter.wide4 || filter.wide6, c.wide);
        std::multiset<uint32_t> verdicts;
        for (const sock_filter &op : filter.program)
            if (op.code == (BPF_RET | BPF_K) && op.k != 0)
                verdicts.insert(op.k);
        if (c.verdicts.empty()) {
            EXPECT_FALSE(verdicts.empty());
            EXPECT_EQ(verdicts.count(h4), verdicts.size());
        } else {
            EXPECT_EQ(verdicts, c.verdicts);
        }
    }
}

} // namespace
