#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "GroupLine.h"

struct JoinPlan;
struct PlannedLine;

// The list's groups as a person counts them, the one count every message
// gives: each membership the list asks for once, however often it is
// listed; each address of a range; a source-specific line apart from the
// any-source line of the same group, since the system holds them apart.
// Lines that name no multicast group are no groups: they are counted apart.
struct ListGroupCount {
    size_t groups = 0;
    size_t ipv4 = 0, ipv6 = 0; // the groups by family
    size_t refusedLines = 0;
    // Of the groups, at the last join: held by the kernel, and refused by
    // the system; the rest are missing or were not asked for. A group listed
    // twice is held when any of its mentions is.
    size_t held = 0, refused = 0;
};

// Counts a list line by line; a range costs one entry, not one per group.
class CListGroupCount {
public:
    // Skipped lines are ignored.
    void Add(const GroupLine &line);
    void Add(const PlannedLine &line);
    // The groups and refused lines added so far (it sorts what it holds).
    ListGroupCount Count();

private:
    // One line's groups, or those of lines in order: a run of addresses of
    // one form, so that the helper counting 100,000 plain lines holds at most
    // 1.2 MB for it. IPv4 ranges step the address; an IPv6 line is one group.
    struct Run4 {
        uint32_t first = 0; // host order
        uint32_t count = 0;
        uint32_t form = 0; // into `forms`
    };
    struct Run6 {
        std::array<uint8_t, 16> group{};
        uint32_t form = 0;
    };
    using Form = std::array<uint8_t, 17>; // whether a source, the source's bytes
    uint32_t FormOf(bool hasSource, const GroupAddress &source);
    void AddGroups(sa_family_t family, bool hasSource, const GroupAddress &source, const GroupAddress &group,
                   uint32_t count);

    std::vector<Run4> runs4;
    std::vector<Run6> runs6;
    // Few: a list names few sources.
    std::vector<Form> forms;
    size_t refusedLines = 0;
};

ListGroupCount CountListGroups(const std::vector<GroupLine> &lines);
// With what the plan's last join made of each group.
ListGroupCount CountListGroups(const JoinPlan &plan);
