// The compact kernel tables the reconcile compares against: lookups by
// device and group, the first device of a group, and a read that starts over.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "KernelGroups.h"
#include "KernelTables.h"

namespace {

GroupAddress Ip(const std::string &text)
{
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return GroupAddress::FromV4(v4);
    ::inet_pton(AF_INET6, text.c_str(), &v6);
    return GroupAddress::FromV6(v6);
}

struct Entry {
    unsigned device;
    const char *group;
};

// Adds the entries in the order given, which decides the first device of a group, and calls Finish
// before the tables are asked.
KernelTables Tables(const std::vector<Entry> &entries)
{
    KernelTables tables;
    for (const Entry &entry : entries)
        tables.Add(entry.device, "eth" + std::to_string(entry.device), Ip(entry.group));
    tables.Finish();
    return tables;
}

TEST(KernelTablesTest, HoldsAGroupOnItsDeviceAndNamesTheFirstDeviceListingIt)
{
    const struct {
        const char *what;
        std::vector<Entry> entries;
        Entry asked;
        bool held;
        // Asked by group alone, so it can have a value when held is false: a group listed only on
        // device 3 is not held on 2, and its first device is 3.
        std::optional<unsigned> first;
    } cases[] = {
        {"listed", {{2, "239.1.1.1"}}, {2, "239.1.1.1"}, true, 2},
        {"listed on another device", {{3, "239.1.1.1"}}, {2, "239.1.1.1"}, false, 3},
        {"another group on the device", {{2, "239.1.1.2"}}, {2, "239.1.1.1"}, false, std::nullopt},
        {"empty tables", {}, {2, "239.1.1.1"}, false, std::nullopt},
        {"the device named first wins, whatever its index", {{9, "224.0.0.1"}, {2, "239.1.1.1"}, {9, "239.1.1.1"}},
         {2, "239.1.1.1"}, true, 9},
        {"sorted after arrival", {{2, "239.9.9.9"}, {2, "239.0.0.1"}, {2, "239.5.0.0"}}, {2, "239.0.0.1"}, true, 2},
        {"the highest group and device index", {{0xFFFFFFFF, "239.255.255.255"}}, {0xFFFFFFFF, "239.255.255.255"},
         true, 0xFFFFFFFF},
        {"a neighbour of a listed group", {{2, "239.1.1.0"}, {2, "239.1.1.2"}}, {2, "239.1.1.1"}, false, std::nullopt},
        {"IPv6", {{4, "ff3e::1"}, {2, "ff3e::1"}}, {2, "ff3e::1"}, true, 4},
        {"IPv6 is not IPv4", {{2, "::ffff:239.1.1.1"}}, {2, "239.1.1.1"}, false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const KernelTables tables = Tables(c.entries);
        EXPECT_EQ(tables.Holds(c.asked.device, Ip(c.asked.group)), c.held);
        EXPECT_EQ(tables.FirstDevice(Ip(c.asked.group)), c.first);
    }
}

TEST(KernelTablesTest, NamesEachDeviceOnceAndStartsOverFromAMark)
{
    KernelTables tables;
    tables.Add(2, "eth0", Ip("224.0.0.1"));
    // The device is already known, so the empty name must not replace eth0.
    tables.Add(2, "", Ip("239.1.1.1"));
    // Taken with two IPv4 entries and one device in the tables. Everything added after it has to
    // go again: an entry in each family's table and device 5.
    const KernelTables::Mark mark = tables.Here();
    tables.Add(5, "eth1", Ip("239.1.1.2"));
    // Device 2 comes again with another name and in the other family; it stays a single device.
    tables.Add(2, "renamed", Ip("ff02::1"));
    ASSERT_EQ(tables.Devices().size(), 2u);
    EXPECT_EQ(tables.Devices()[0].name, "eth0") << "the name the device was first given";
    EXPECT_TRUE(tables.Names(5));

    // Goes back to the mark while the tables are still being filled; Finish follows, and only then
    // are they asked for groups.
    tables.Truncate(mark);
    tables.Finish();
    EXPECT_EQ(tables.Size4(), 2u);
    EXPECT_EQ(tables.Size6(), 0u);
    ASSERT_EQ(tables.Devices().size(), 1u);
    EXPECT_FALSE(tables.Names(5));
    EXPECT_FALSE(tables.Holds(5, Ip("239.1.1.2")));
    // Entries from before the mark survive.
    EXPECT_TRUE(tables.Holds(2, Ip("239.1.1.1")));
}

TEST(KernelTablesTest, EntriesReadAsAListKeepTheirFamilyTable)
{
    KernelGroup v4, v6, misplaced;
    v4.deviceIndex = 2;
    v4.device = "eth0";
    v4.group = Ip("239.1.1.1");
    v6.deviceIndex = 3;
    v6.device = "eth1";
    v6.group = Ip("ff3e::1");
    // A copy of the IPv6 entry with an IPv4 address, so it names device 3 as well and adds no
    // device, whether it is kept or not.
    misplaced = v6;
    misplaced.group = Ip("239.1.1.9");
    // The first list is for IPv4 and the second for IPv6. An entry whose address does not match
    // its list is dropped, not moved to the other table. The result is asked directly, without a
    // call to Finish here.
    const KernelTables tables = KernelTables::From({v4}, {v6, misplaced});
    EXPECT_TRUE(tables.Holds(2, Ip("239.1.1.1")));
    EXPECT_TRUE(tables.Holds(3, Ip("ff3e::1")));
    EXPECT_FALSE(tables.Holds(3, Ip("239.1.1.9"))) << "an IPv4 group in the IPv6 table";
    ASSERT_EQ(tables.Devices().size(), 2u);
    EXPECT_EQ(tables.Devices()[1].name, "eth1");
}

} // namespace
