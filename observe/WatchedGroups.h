#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "GroupAddress.h"
#include "GroupLine.h"

// An address as the packet carries it: the family and 4 or 16 bytes.
struct AddressKey {
    uint8_t family = 0;
    std::array<uint8_t, 16> bytes{};

    static AddressKey From(const GroupAddress &address);
    static AddressKey FromV4(const uint8_t *bytes);
    static AddressKey FromV6(const uint8_t *bytes);
    GroupAddress ToAddress() const;
    std::string ToString() const;
    bool operator==(const AddressKey &) const = default;
};

struct AddressKeyHash {
    size_t operator()(const AddressKey &key) const;
};

// One group that traffic is counted for: a group of a line (each group of a
// range its own), with the line's source for a source-specific line.
struct WatchedGroup {
    AddressKey group;
    bool hasSource = false;
    AddressKey source;
    size_t line = 0; // 1-based line of the list
};

// The groups of a list that traffic is counted for, and the lookup from a
// packet's destination to them. Refused and skipped lines are left out.
class CWatchedGroups {
public:
    CWatchedGroups() = default;
    explicit CWatchedGroups(const std::vector<GroupLine> &lines);

    const std::vector<WatchedGroup> &Groups() const { return groups; }
    // The indexes into Groups() of the entries for `group` (the any-source one
    // and every source-specific one); null when the group is not watched.
    const std::vector<uint32_t> *Find(const AddressKey &group) const;
    // The distinct groups of one family, ascending by address.
    std::vector<AddressKey> DistinctGroups(uint8_t family) const;

private:
    std::vector<WatchedGroup> groups;
    std::unordered_map<AddressKey, std::vector<uint32_t>, AddressKeyHash> byGroup;
};
