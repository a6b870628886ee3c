// What each line of the group list becomes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

#include "GroupLine.h"

namespace {

using Kind = GroupLineKind;

// One row of the table: a line as typed and everything ParseGroupLine is expected to make of it.
// Fields a row doesn't name keep defaults that describe a line with nothing to join, so a refused
// row also demands AF_UNSPEC, a count of 0 and an empty label. The rows use designated
// initialisers, which must follow the declaration order, so moving a field here breaks them.
struct LineCase {
    const char *text;
    Kind kind;
    sa_family_t family = AF_UNSPEC;
    const char *source = "";  // empty: no source
    const char *first = "";   // first group
    const char *last = "";    // last group of the line; not named: the same as first
    // Number of groups the line stands for; 0 also switches off the address checks in the test.
    uint32_t count = 0;
    const char *label = "";
    // Searched for as a substring. An empty one is found in every string, so a refused row has to
    // name it to check anything about the reason.
    const char *reason = "";  // a part of the refusal reason
};

// googletest prints a failing parameter through this operator, which it finds because it shares
// the namespace of LineCase; otherwise it would dump the bytes of the struct.
std::ostream &operator<<(std::ostream &out, const LineCase &c) { return out << '"' << c.text << '"'; }

// Expected wherever a line fits none of the accepted forms, as opposed to a line that is
// understood and then turned down for its values.
const char *const Forms = "a line holds an IPv4 group";

const LineCase Cases[] = {
    // Nothing to join.
    {.text = "", .kind = Kind::Skipped},
    {.text = "  \t ", .kind = Kind::Skipped},
    {.text = "# feeds of the trading floor", .kind = Kind::Skipped},
    {.text = "   #indented comment", .kind = Kind::Skipped},

    // Whatever inet_addr accepts stays plain, lenient forms and trailing text included.
    {.text = "239.1.1.1", .kind = Kind::Plain, .family = AF_INET, .first = "239.1.1.1", .count = 1},
    {.text = "224.1", .kind = Kind::Plain, .family = AF_INET, .first = "224.0.0.1", .count = 1},
    {.text = "0xef010101", .kind = Kind::Plain, .family = AF_INET, .first = "239.1.1.1", .count = 1},
    {.text = "0357.1.1.1", .kind = Kind::Plain, .family = AF_INET, .first = "239.1.1.1", .count = 1},
    {.text = "239.1.1.1\tdesk 4", .kind = Kind::Plain, .family = AF_INET, .first = "239.1.1.1", .count = 1,
     .label = "desk 4"},
    {.text = "239.1.1.1 feed A  ", .kind = Kind::Plain, .family = AF_INET, .first = "239.1.1.1", .count = 1,
     .label = "feed A"},
    {.text = "239.1.1.1\t\tnews  desk", .kind = Kind::Plain, .family = AF_INET, .first = "239.1.1.1", .count = 1,
     .label = "news  desk"},
    {.text = "239.1.1.1\r", .kind = Kind::Plain, .family = AF_INET, .first = "239.1.1.1", .count = 1},
    // Not multicast, but the kernel has always decided about plain lines.
    {.text = "10.0.0.1", .kind = Kind::Plain, .family = AF_INET, .first = "10.0.0.1", .count = 1},
    {.text = "255.255.255.255", .kind = Kind::Plain, .family = AF_INET, .first = "255.255.255.255", .count = 1},
    // inet_addr stops at the blank, so this is one group with a label, not a range.
    {.text = "239.1.1.1 - 239.1.1.9", .kind = Kind::Plain, .family = AF_INET, .first = "239.1.1.1", .count = 1,
     .label = "- 239.1.1.9"},

    // Newer forms.
    {.text = "  239.1.1.1", .kind = Kind::Group, .family = AF_INET, .first = "239.1.1.1", .count = 1},
    {.text = "192.0.2.1@232.1.1.1", .kind = Kind::Group, .family = AF_INET, .source = "192.0.2.1",
     .first = "232.1.1.1", .count = 1},
    {.text = "192.0.2.1@232.1.1.1   market data A ", .kind = Kind::Group, .family = AF_INET, .source = "192.0.2.1",
     .first = "232.1.1.1", .count = 1, .label = "market data A"},
    {.text = "ff3e::8000:1", .kind = Kind::Group, .family = AF_INET6, .first = "ff3e::8000:1", .count = 1},
    // Without brackets a blank still ends the address.
    {.text = "ff3e::1 studio", .kind = Kind::Group, .family = AF_INET6, .first = "ff3e::1", .count = 1,
     .label = "studio"},
    // Upper-case hexadecimal is read, and shown in the usual lower case.
    {.text = "FF3E::8000:1", .kind = Kind::Group, .family = AF_INET6, .first = "ff3e::8000:1", .count = 1},
    {.text = "2001:DB8::5@FF3E::1", .kind = Kind::Group, .family = AF_INET6, .source = "2001:db8::5",
     .first = "ff3e::1", .count = 1},
    {.text = "[ff3e::8000:1] studio", .kind = Kind::Group, .family = AF_INET6, .first = "ff3e::8000:1", .count = 1,
     .label = "studio"},
    {.text = "2001:db8::5@ff3e::8000:1", .kind = Kind::Group, .family = AF_INET6, .source = "2001:db8::5",
     .first = "ff3e::8000:1", .count = 1},
    {.text = "[2001:db8::5]@[ff3e::8000:1]", .kind = Kind::Group, .family = AF_INET6, .source = "2001:db8::5",
     .first = "ff3e::8000:1", .count = 1},
    {.text = "[2001:db8::5]@ff3e::1 x", .kind = Kind::Group, .family = AF_INET6, .source = "2001:db8::5",
     .first = "ff3e::1", .count = 1, .label = "x"},
    // A line saved with a carriage return reads as without it.
    {.text = "192.0.2.1@232.1.1.1\r", .kind = Kind::Group, .family = AF_INET, .source = "192.0.2.1",
     .first = "232.1.1.1", .count = 1},
    {.text = "239.1.1.1-239.1.1.3\r", .kind = Kind::Group, .family = AF_INET, .first = "239.1.1.1",
     .last = "239.1.1.3", .count = 3},
    {.text = "239.1.1.1-239.1.1.100", .kind = Kind::Group, .family = AF_INET, .first = "239.1.1.1",
     .last = "239.1.1.100", .count = 100},
    {.text = "239.1.1.7-239.1.1.7", .kind = Kind::Group, .family = AF_INET, .first = "239.1.1.7", .count = 1},
    {.text = "239.1.255.250-239.2.0.5 across", .kind = Kind::Group, .family = AF_INET, .first = "239.1.255.250",
     .last = "239.2.0.5", .count = 12, .label = "across"},
    {.text = "239.1.1.0/28", .kind = Kind::Group, .family = AF_INET, .first = "239.1.1.0", .last = "239.1.1.15",
     .count = 16},
    {.text = "239.1.1.9/32", .kind = Kind::Group, .family = AF_INET, .first = "239.1.1.9", .count = 1},
    {.text = "192.0.2.1@232.1.1.0/30", .kind = Kind::Group, .family = AF_INET, .source = "192.0.2.1",
     .first = "232.1.1.0", .last = "232.1.1.3", .count = 4},
    {.text = "192.0.2.1@232.1.1.1-232.1.1.3", .kind = Kind::Group, .family = AF_INET, .source = "192.0.2.1",
     .first = "232.1.1.1", .last = "232.1.1.3", .count = 3},
    {.text = "239.0.0.0/16", .kind = Kind::Group, .family = AF_INET, .first = "239.0.0.0", .last = "239.0.255.255",
     .count = 65536},
    {.text = "239.0.0.0-239.0.255.255", .kind = Kind::Group, .family = AF_INET, .first = "239.0.0.0",
     .last = "239.0.255.255", .count = 65536},

    // Refused, each with a reason that names the fault.
    {.text = "abc", .kind = Kind::Refused, .reason = Forms},
    {.text = "239.1.1.1,239.1.1.2", .kind = Kind::Refused, .reason = Forms},
    {.text = " 224.1", .kind = Kind::Refused, .reason = Forms},
    {.text = "192.0.2.1@224.1", .kind = Kind::Refused, .reason = Forms},
    {.text = "[239.1.1.1]", .kind = Kind::Refused, .reason = Forms},
    {.text = "ff02::1%eth0", .kind = Kind::Refused, .reason = Forms},
    {.text = "192.0.2.1@", .kind = Kind::Refused, .reason = Forms},
    {.text = "@232.1.1.1", .kind = Kind::Refused, .reason = Forms},
    {.text = "192.0.2.1@192.0.2.2@232.1.1.1", .kind = Kind::Refused, .reason = Forms},
    {.text = "239.1.1.0/", .kind = Kind::Refused, .reason = Forms},
    {.text = "239.1.1.0/2a", .kind = Kind::Refused, .reason = Forms},
    {.text = "239.1.1.1-", .kind = Kind::Refused, .reason = Forms},
    {.text = "239.0.0.0/15", .kind = Kind::Refused, .reason = "holds 131072 groups; a range may hold at most 65536"},
    {.text = "239.0.0.0-239.1.0.0", .kind = Kind::Refused, .reason = "holds 65537 groups"},
    {.text = "0.0.0.0/0", .kind = Kind::Refused, .reason = "holds 4294967296 groups"},
    {.text = "239.1.1.100-239.1.1.1", .kind = Kind::Refused, .reason = "ends before it starts"},
    {.text = "239.1.1.5/28", .kind = Kind::Refused, .reason = "host bits set; the range is written 239.1.1.0/28"},
    {.text = "239.1.1.0/33", .kind = Kind::Refused, .reason = "prefix length"},
    {.text = "10.0.0.0/24", .kind = Kind::Refused, .reason = "not multicast groups"},
    {.text = "223.255.255.250-224.0.0.5", .kind = Kind::Refused, .reason = "not multicast groups"},
    {.text = "239.255.255.250-240.0.0.5", .kind = Kind::Refused, .reason = "not multicast groups"},
    {.text = "192.0.2.1@10.0.0.1", .kind = Kind::Refused, .reason = "10.0.0.1 is not a multicast group"},
    {.text = "2001:db8::1", .kind = Kind::Refused, .reason = "2001:db8::1 is not a multicast group"},
    {.text = "239.1.1.1@232.1.1.1", .kind = Kind::Refused, .reason = "239.1.1.1 cannot be a source"},
    {.text = "0.0.0.0@232.1.1.1", .kind = Kind::Refused, .reason = "0.0.0.0 cannot be a source"},
    {.text = "[::]@ff3e::1", .kind = Kind::Refused, .reason = ":: cannot be a source"},
    {.text = "ff3e::2@ff3e::1", .kind = Kind::Refused, .reason = "ff3e::2 cannot be a source"},
    {.text = "192.0.2.1@ff3e::1", .kind = Kind::Refused, .reason = "must both be IPv4 or both IPv6"},
    {.text = "2001:db8::1@232.1.1.1", .kind = Kind::Refused, .reason = "must both be IPv4 or both IPv6"},
    {.text = "2001:db8::1@232.1.1.0/30", .kind = Kind::Refused, .reason = "must both be IPv4 or both IPv6"},
    {.text = "ff3e::1-ff3e::5", .kind = Kind::Refused, .reason = "for IPv4 groups only"},
    {.text = "[ff3e::]/96", .kind = Kind::Refused, .reason = "for IPv4 groups only"},
    {.text = "\u202e1.1.1.932", .kind = Kind::Refused, .reason = "\"\\u202e1.1.1.932\" is not a group address"},
    {.text = "\xef\xbb\xbf" "239.1.1.1", .kind = Kind::Refused, .reason = "\"\\ufeff239.1.1.1\" is not"},
    {.text = "239.1.1.1\u2028239.1.1.2", .kind = Kind::Refused, .reason = "\"239.1.1.1\\u2028239.1.1.2\" is not"},
    {.text = "\xff" "239.1.1.1", .kind = Kind::Refused, .reason = "\"\\xff239.1.1.1\" is not"},
};

// Carries no state; it ties LineCase to the parameterised test and to the table instantiated
// below.
class GroupLineCases : public ::testing::TestWithParam<LineCase> {};

// Runs once for each row. The checks are EXPECT, not ASSERT, so one run shows every field in which
// a row differs.
TEST_P(GroupLineCases, LineBecomesWhatItSays)
{
    const LineCase &c = GetParam();
    // The 7 is passed in just to be found again in lineNumber.
    const GroupLine line = ParseGroupLine(c.text, 7);

    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.lineNumber, 7u);
    EXPECT_EQ(line.text, c.text) << "the line is kept as stored";
    EXPECT_EQ(line.family, c.family);
    EXPECT_EQ(line.count, c.count);
    // Blanks and a carriage return at the end are dropped, while those inside stay, as in "news
    // desk".
    EXPECT_EQ(line.label, c.label);
    // A row without a source holds an empty string, whose first character is the terminator, so
    // this compares two booleans.
    EXPECT_EQ(line.hasSource, *c.source != '\0');
    if (line.hasSource) {
        EXPECT_EQ(line.source.ToString(), c.source);
    }
    // Without this guard, count - 1 would wrap round to 4294967295 for skipped and refused lines.
    if (c.count > 0) {
        EXPECT_EQ(line.group.family, c.family);
        EXPECT_EQ(line.GroupAt(0).ToString(), c.first);
        // GroupAt counts from zero, so the last of 12 groups is at index 11. A row that leaves out
        // `last` expects the first group here too, which suits a count of 1.
        EXPECT_EQ(line.GroupAt(c.count - 1).ToString(), *c.last ? c.last : c.first);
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

// ValuesIn copies the rows, whose pointers lead to string literals and so stay valid. Tests are
// numbered by row from 0, so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Lines, GroupLineCases, ::testing::ValuesIn(Cases));

TEST(GroupLineTest, AControlCharacterInsideALineRefusesItWholeAndTheReasonShowsItEscaped)
{
    using namespace std::string_literals;
    // The system's parsers stop at a NUL, so "239.1\0.1.1" was joined as
    // 239.0.0.1; a CR made one line two in the window.
    const struct {
        std::string text;
        const char *shown;   // the line as the reason quotes it
        const char *control; // the character as the settings file writes it
    } cases[] = {
        {"239.1\0.1.1"s, "\"239.1\\x00.1.1\"", "\\u0000"},
        {"239.1.1.1\0"s, "\"239.1.1.1\\x00\"", "\\u0000"},
        {"\0"s, "\"\\x00\"", "\\u0000"},
        {"239.1.1.1 feed\x1b[31m", "\"239.1.1.1 feed\\x1b[31m\"", "\\u001b"},
        {"239.2.2.2\r239.3.3.3", "\"239.2.2.2\\x0d239.3.3.3\"", "\\u000d"},
        {"# no comment\n239.3.3.3", "", ""},
        {"239.2.2.2\n239.3.3.3", "\"239.2.2.2\\x0a239.3.3.3\"", "\\u000a"},
        {"192.0.2.1@232.1.1.1 bell\a", "\"192.0.2.1@232.1.1.1 bell\\x07\"", "\\u0007"},
        {"239.1.1.0/30 \x7f", "\"239.1.1.0/30 \\x7f\"", "\\u007f"},
        {"ff3e::1 next\u0085line", "\"ff3e::1 next\\u0085line\"", "\\u0085"},
        {"239.1.1.1\v", "", ""},   // a blank at the end, as always
        {"\r 239.1.1.1 \r", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        const GroupLine line = ParseGroupLine(c.text, 3);
        EXPECT_EQ(line.text, c.text);
        if (*c.control == '\0') {
            EXPECT_NE(line.kind, Kind::Refused) << line.reason;
            continue;
        }
        ASSERT_EQ(line.kind, Kind::Refused);
        EXPECT_EQ(line.count, 0u);
        EXPECT_EQ(line.reason, std::string(c.shown) + " holds the control character " + c.control
                                   + ", which no group line may hold");
    }
}

// Walks a range of the largest size allowed, here with a source in front, and checks every group
// rather than just the two ends.
TEST(GroupLineTest, RangeExpandsInAscendingOrderAcrossOctets)
{
    const GroupLine line = ParseGroupLine("192.0.2.9@239.3.0.0/16");
    ASSERT_EQ(line.kind, Kind::Group);
    ASSERT_EQ(line.count, 65536u);
    // The assertions inside stop at the first wrong group instead of reporting up to 65536
    // failures.
    for (uint32_t i = 0; i < line.count; ++i) {
        const GroupAddress group = line.GroupAt(i);
        ASSERT_EQ(group.family, AF_INET);
        ASSERT_EQ(ntohl(group.v4.s_addr), 0xef030000u + i) << "index " << i;
    }
}

TEST(GroupLineTest, ListNumbersEveryLineFromOneAndKeepsItsText)
{
    const std::vector<std::string> lines = {"# feeds", "239.1.1.1 A", "", "192.0.2.1@232.1.1.1", "nonsense"};
    // Comments and empty lines keep their place in the result, so the entry at index i belongs to
    // line i + 1.
    const std::vector<GroupLine> parsed = ParseGroupList(lines);

    // Must stop the test on a mismatch, since the loop uses the parsed index on both `lines` and
    // `kinds`.
    ASSERT_EQ(parsed.size(), lines.size());
    // One entry for each element of `lines`, in the same order; extend both together.
    const Kind kinds[] = {Kind::Skipped, Kind::Plain, Kind::Skipped, Kind::Group, Kind::Refused};
    for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].lineNumber, i + 1);
        EXPECT_EQ(parsed[i].text, lines[i]);
        EXPECT_EQ(parsed[i].kind, kinds[i]) << lines[i];
    }
    // Compares the whole reason, quoted line included, where the table looks for just a part of
    // it.
    EXPECT_EQ(parsed[4].reason, "\"nonsense\" is not a group address; " + std::string(GroupLineForms));
}

TEST(GroupLineTest, AddressesConvertForGroupRequests)
{
    const GroupLine v6 = ParseGroupLine("[2001:db8::5]@[ff3e::8000:1]");
    const sockaddr_storage group = v6.group.ToSockaddr();
    ASSERT_EQ(group.ss_family, AF_INET6);
    // sockaddr_storage is made to be viewed as the type its family names, so the family is
    // asserted first.
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(group);
    in6_addr expected{};
    ::inet_pton(AF_INET6, "ff3e::8000:1", &expected);
    // in6_addr has no equality operator, so the 16 bytes are compared directly.
    EXPECT_EQ(std::memcmp(&in6.sin6_addr, &expected, sizeof expected), 0);
    EXPECT_EQ(in6.sin6_port, 0);

    const GroupLine v4 = ParseGroupLine("192.0.2.1@232.1.1.1");
    const sockaddr_storage source = v4.source.ToSockaddr();
    ASSERT_EQ(source.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in &>(source).sin_addr.s_addr, ::inet_addr("192.0.2.1"));

    // Both addresses are IPv4, so the inequality has to come from the address itself and not from
    // the family.
    EXPECT_FALSE(v4.source == v4.group);
    EXPECT_TRUE(v4.group == ParseGroupLine("232.1.1.1").group) << "a plain and a newer line name the same group";
}

TEST(GroupLineTest, AddressesAreReadStrictlyAndOrderAsNumbers)
{
    // What the helper's messages and reports carry: an address as inet_ntop
    // writes it, nothing around it.
    struct Case {
        std::string text;
        sa_family_t family; // AF_UNSPEC: refused
    };
    const Case cases[] = {
        {"239.1.1.1", AF_INET},           {"0.0.0.0", AF_INET},          {"ff3e::1", AF_INET6},
        {"::ffff:239.1.1.1", AF_INET6},   {"", AF_UNSPEC},               {"239.1", AF_UNSPEC},
        {"239.1.1.1 ", AF_UNSPEC},        {" 239.1.1.1", AF_UNSPEC},     {"[ff3e::1]", AF_UNSPEC},
        {"239.1.1.256", AF_UNSPEC},       {"0x7f.0.0.1", AF_UNSPEC},     {std::string("239.1.1.1\0", 10), AF_UNSPEC},
        {std::string(64, '1'), AF_UNSPEC}, {"ff3e::1/128", AF_UNSPEC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = GroupAddress::FromString(c.text);
        EXPECT_EQ(address ? address->family : AF_UNSPEC, c.family);
        if (address) {
            EXPECT_EQ(GroupAddress::FromString(address->ToString()), address) << "reads back what it writes";
        }
    }

    // Ascending as numbers, not as texts; IPv4 before IPv6; none before either.
    const auto at = [](const char *text) { return *GroupAddress::FromString(text); };
    const std::vector<GroupAddress> ascending = {GroupAddress{}, at("9.0.0.1"), at("239.1.1.2"), at("239.1.1.10"),
                                                 at("239.2.0.0"), at("::1"), at("ff02::1"), at("ff3e::1")};
    for (size_t i = 0; i < ascending.size(); ++i)
        for (size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
            EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
        }
    // The member a family does not use takes no part.
    GroupAddress stray = at("239.1.1.2");
    stray.v6 = at("ff3e::1").v6;
    EXPECT_TRUE(stray == at("239.1.1.2"));
    EXPECT_EQ(stray <=> at("239.1.1.2"), std::strong_ordering::equal);
}

} // namespace
