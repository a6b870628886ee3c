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
    // One line's groups: a run of addresses of one form. 24 bytes a line.
    struct Run {
        uint64_t high = 0, low = 0; // the first group; IPv4 ranges step `low`
        uint32_t count = 0;
        uint32_t form = 0; // into `forms`
    };
    using Form = std::array<uint8_t, 18>; // family, whether a source, the source's bytes
    void AddGroups(sa_family_t family, bool hasSource, const GroupAddress &source, const GroupAddress &group,
                   uint32_t count);

    std::vector<Run> runs;
    // Few: a list names few sources.
    std::vector<Form> forms;
    size_t refusedLines = 0;
};

ListGroupCount CountListGroups(const std::vector<GroupLine> &lines);
// With what the plan's last join made of each group.
ListGroupCount CountListGroups(const JoinPlan &plan);
