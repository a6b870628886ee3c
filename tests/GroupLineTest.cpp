// What each line of the group list becomes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

#include "GroupLine.h"

namespace {

using Kind = GroupLineKind;

struct LineCase {
    const char *text;
    Kind kind;
    sa_family_t family = AF_UNSPEC;
    const char *source = "";  // empty: no source
    const char *first = "";   // first group
    const char *last = "";    // last group of the line (the same as first for one group)
    uint32_t count = 0;
    const char *label = "";
    const char *reason = "";  // a part of the refusal reason
};

std::ostream &operator<<(std::ostream &out, const LineCase &c) { return out << '"' << c.text << '"'; }

const char *const Forms = "a line holds an IPv4 group";

const LineCase Cases[] = {
    // Nothing to join.
    {"", Kind::Skipped},
    {"  \t ", Kind::Skipped},
    {"# feeds of the trading floor", Kind::Skipped},
    {"   #indented comment", Kind::Skipped},

    // Whatever inet_addr accepts stays plain, lenient forms and trailing text included.
    {"239.1.1.1", Kind::Plain, AF_INET, "", "239.1.1.1", "239.1.1.1", 1},
    {"224.1", Kind::Plain, AF_INET, "", "224.0.0.1", "224.0.0.1", 1},
    {"0xef010101", Kind::Plain, AF_INET, "", "239.1.1.1", "239.1.1.1", 1},
    {"0357.1.1.1", Kind::Plain, AF_INET, "", "239.1.1.1", "239.1.1.1", 1},
    {"239.1.1.1 feed A  ", Kind::Plain, AF_INET, "", "239.1.1.1", "239.1.1.1", 1, "feed A"},
    {"239.1.1.1\t\tnews  desk", Kind::Plain, AF_INET, "", "239.1.1.1", "239.1.1.1", 1, "news  desk"},
    {"239.1.1.1\r", Kind::Plain, AF_INET, "", "239.1.1.1", "239.1.1.1", 1},
    // Not multicast, but the kernel has always decided about plain lines.
    {"10.0.0.1", Kind::Plain, AF_INET, "", "10.0.0.1", "10.0.0.1", 1},
    {"255.255.255.255", Kind::Plain, AF_INET, "", "255.255.255.255", "255.255.255.255", 1},
    // inet_addr stops at the blank, so this is one group with a label, not a range.
    {"239.1.1.1 - 239.1.1.9", Kind::Plain, AF_INET, "", "239.1.1.1", "239.1.1.1", 1, "- 239.1.1.9"},

    // Newer forms.
    {"  239.1.1.1", Kind::Group, AF_INET, "", "239.1.1.1", "239.1.1.1", 1},
    {"192.0.2.1@232.1.1.1", Kind::Group, AF_INET, "192.0.2.1", "232.1.1.1", "232.1.1.1", 1},
    {"192.0.2.1@232.1.1.1   market data A ", Kind::Group, AF_INET, "192.0.2.1", "232.1.1.1", "232.1.1.1", 1,
     "market data A"},
    {"ff3e::8000:1", Kind::Group, AF_INET6, "", "ff3e::8000:1", "ff3e::8000:1", 1},
    {"[ff3e::8000:1] studio", Kind::Group, AF_INET6, "", "ff3e::8000:1", "ff3e::8000:1", 1, "studio"},
    {"2001:db8::5@ff3e::8000:1", Kind::Group, AF_INET6, "2001:db8::5", "ff3e::8000:1", "ff3e::8000:1", 1},
    {"[2001:db8::5]@[ff3e::8000:1]", Kind::Group, AF_INET6, "2001:db8::5", "ff3e::8000:1", "ff3e::8000:1", 1},
    {"[2001:db8::5]@ff3e::1 x", Kind::Group, AF_INET6, "2001:db8::5", "ff3e::1", "ff3e::1", 1, "x"},
    {"239.1.1.1-239.1.1.100", Kind::Group, AF_INET, "", "239.1.1.1", "239.1.1.100", 100},
    {"239.1.1.7-239.1.1.7", Kind::Group, AF_INET, "", "239.1.1.7", "239.1.1.7", 1},
    {"239.1.255.250-239.2.0.5 across", Kind::Group, AF_INET, "", "239.1.255.250", "239.2.0.5", 12, "across"},
    {"239.1.1.0/28", Kind::Group, AF_INET, "", "239.1.1.0", "239.1.1.15", 16},
    {"239.1.1.9/32", Kind::Group, AF_INET, "", "239.1.1.9", "239.1.1.9", 1},
    {"192.0.2.1@232.1.1.0/30", Kind::Group, AF_INET, "192.0.2.1", "232.1.1.0", "232.1.1.3", 4},
    {"192.0.2.1@232.1.1.1-232.1.1.3", Kind::Group, AF_INET, "192.0.2.1", "232.1.1.1", "232.1.1.3", 3},
    {"239.0.0.0/16", Kind::Group, AF_INET, "", "239.0.0.0", "239.0.255.255", 65536},
    {"239.0.0.0-239.0.255.255", Kind::Group, AF_INET, "", "239.0.0.0", "239.0.255.255", 65536},

    // Refused, each with a reason that names the fault.
    {"abc", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"239.1.1.1,239.1.1.2", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {" 224.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"192.0.2.1@224.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"[239.1.1.1]", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"ff02::1%eth0", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"192.0.2.1@", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"@232.1.1.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"192.0.2.1@192.0.2.2@232.1.1.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"239.1.1.0/", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"239.1.1.0/2a", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"239.1.1.1-", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", Forms},
    {"239.0.0.0/15", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "holds 131072 groups; a range may hold at most 65536"},
    {"239.0.0.0-239.1.0.0", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "holds 65537 groups"},
    {"0.0.0.0/0", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "holds 4294967296 groups"},
    {"239.1.1.100-239.1.1.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "ends before it starts"},
    {"239.1.1.5/28", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "host bits set; the range is written 239.1.1.0/28"},
    {"239.1.1.0/33", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "prefix length"},
    {"10.0.0.0/24", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "not multicast groups"},
    {"223.255.255.250-224.0.0.5", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "not multicast groups"},
    {"239.255.255.250-240.0.0.5", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "not multicast groups"},
    {"192.0.2.1@10.0.0.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "10.0.0.1 is not a multicast group"},
    {"2001:db8::1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "2001:db8::1 is not a multicast group"},
    {"239.1.1.1@232.1.1.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "239.1.1.1 cannot be a source"},
    {"0.0.0.0@232.1.1.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "0.0.0.0 cannot be a source"},
    {"[::]@ff3e::1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", ":: cannot be a source"},
    {"ff3e::2@ff3e::1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "ff3e::2 cannot be a source"},
    {"192.0.2.1@ff3e::1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "must both be IPv4 or both IPv6"},
    {"2001:db8::1@232.1.1.1", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "must both be IPv4 or both IPv6"},
    {"2001:db8::1@232.1.1.0/30", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "must both be IPv4 or both IPv6"},
    {"ff3e::1-ff3e::5", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "for IPv4 groups only"},
    {"[ff3e::]/96", Kind::Refused, AF_UNSPEC, "", "", "", 0, "", "for IPv4 groups only"},
};

class GroupLineCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(GroupLineCases, LineBecomesWhatItSays)
{
    const LineCase &c = GetParam();
    const GroupLine line = ParseGroupLine(c.text, 7);

    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.lineNumber, 7u);
    EXPECT_EQ(line.text, c.text) << "the line is kept as stored";
    EXPECT_EQ(line.family, c.family);
    EXPECT_EQ(line.count, c.count);
    EXPECT_EQ(line.label, c.label);
    EXPECT_EQ(line.hasSource, *c.source != '\0');
    if (line.hasSource) {
        EXPECT_EQ(line.source.ToString(), c.source);
    }
    if (c.count > 0) {
        EXPECT_EQ(line.group.family, c.family);
        EXPECT_EQ(line.GroupAt(0).ToString(), c.first);
        EXPECT_EQ(line.GroupAt(c.count - 1).ToString(), c.last);
    }
    if (c.kind == Kind::Plain) {
        EXPECT_EQ(line.group.v4.s_addr, ::inet_addr(c.text)) << "a plain line joins what inet_addr gives";
    }
    if (c.kind == Kind::Refused) {
        EXPECT_NE(line.reason.find(c.reason), std::string::npos) << line.reason;
    } else {
        EXPECT_EQ(line.reason, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, GroupLineCases, ::testing::ValuesIn(Cases));

TEST(GroupLineTest, RangeExpandsInAscendingOrderAcrossOctets)
{
    const GroupLine line = ParseGroupLine("192.0.2.9@239.3.0.0/16");
    ASSERT_EQ(line.kind, Kind::Group);
    ASSERT_EQ(line.count, 65536u);
    for (uint32_t i = 0; i < line.count; ++i) {
        const GroupAddress group = line.GroupAt(i);
        ASSERT_EQ(group.family, AF_INET);
        ASSERT_EQ(ntohl(group.v4.s_addr), 0xef030000u + i) << "index " << i;
    }
}

TEST(GroupLineTest, ListNumbersEveryLineFromOneAndKeepsItsText)
{
    const std::vector<std::string> lines = {"# feeds", "239.1.1.1 A", "", "192.0.2.1@232.1.1.1", "nonsense"};
    const std::vector<GroupLine> parsed = ParseGroupList(lines);

    ASSERT_EQ(parsed.size(), lines.size());
    const Kind kinds[] = {Kind::Skipped, Kind::Plain, Kind::Skipped, Kind::Group, Kind::Refused};
    for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].lineNumber, i + 1);
        EXPECT_EQ(parsed[i].text, lines[i]);
        EXPECT_EQ(parsed[i].kind, kinds[i]) << lines[i];
    }
    EXPECT_EQ(parsed[4].reason, "\"nonsense\" is not a group address; " + std::string(GroupLineForms));
}

TEST(GroupLineTest, AddressesConvertForGroupRequests)
{
    const GroupLine v6 = ParseGroupLine("[2001:db8::5]@[ff3e::8000:1]");
    const sockaddr_storage group = v6.group.ToSockaddr();
    ASSERT_EQ(group.ss_family, AF_INET6);
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(group);
    in6_addr expected{};
    ::inet_pton(AF_INET6, "ff3e::8000:1", &expected);
    EXPECT_EQ(std::memcmp(&in6.sin6_addr, &expected, sizeof expected), 0);
    EXPECT_EQ(in6.sin6_port, 0);

    const GroupLine v4 = ParseGroupLine("192.0.2.1@232.1.1.1");
    const sockaddr_storage source = v4.source.ToSockaddr();
    ASSERT_EQ(source.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in &>(source).sin_addr.s_addr, ::inet_addr("192.0.2.1"));

    EXPECT_FALSE(v4.source == v4.group);
    EXPECT_TRUE(v4.group == ParseGroupLine("232.1.1.1").group) << "a plain and a newer line name the same group";
}

} // namespace
