/*
 * Reduces list lines to runs of addresses and counts the distinct groups in them. The Add methods
 * sort out refused lines and pass the rest to AddGroups, which gives each source a small number,
 * its form, so that runs of different sources never merge. Overlaps are resolved only in Count,
 * after sorting, so lines may come in any order. Counting a join plan also walks the plan's
 * states, to tell how many of those groups are held or refused.
 */
#include "ListGroupCount.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <arpa/inet.h>

#include "JoinGroups.h"

// Returns the form's index, adding the form when it is new. The first byte keeps a line without a
// source apart from one whose source bytes are all zero. The family is not stored and need not be:
// IPv4 and IPv6 runs are kept and compared separately.
uint32_t CListGroupCount::FormOf(bool hasSource, const GroupAddress &source)
{
    Form form{};
    if (hasSource) {
        form[0] = 1;
        if (source.family == AF_INET6)
            std::memcpy(form.data() + 1, source.v6.s6_addr, 16);
        else
            std::memcpy(form.data() + 1, &source.v4.s_addr, 4);
    }
    // Searched from the newest, so a line that repeats the last source is found at once.
    const auto found = std::find(forms.rbegin(), forms.rend(), form);
    if (found != forms.rend())
        return static_cast<uint32_t>(forms.rend() - found - 1);
    forms.push_back(form);
    return static_cast<uint32_t>(forms.size() - 1);
}

void CListGroupCount::AddGroups(sa_family_t family, bool hasSource, const GroupAddress &source,
                                const GroupAddress &group, uint32_t count)
{
    const uint32_t form = FormOf(hasSource, source);
    if (family == AF_INET6) {
        Run6 &run = runs6.emplace_back();
        std::memcpy(run.group.data(), group.v6.s6_addr, 16);
        run.form = form;
    } else {
        // In host order, neighbouring addresses are neighbouring numbers.
        const uint32_t first = ntohl(group.v4.s_addr);
        // A line that goes on from the last one (a list in order) widens its run.
        if (!runs4.empty() && runs4.back().form == form && first >= runs4.back().first
            && first - runs4.back().first <= runs4.back().count) {
            Run4 &last = runs4.back();
            // A run of 4 from 10 met by a line of 2 from 14 becomes max(4, 4 + 2) = 6; a line
            // wholly inside the run leaves it as it is.
            last.count = std::max(last.count, first - last.first + count);
            return;
        }
        runs4.push_back({first, count, form});
    }
}

void CListGroupCount::Add(const GroupLine &line)
{
    if (line.kind == GroupLineKind::Skipped)
        return;
    // A plain line of no multicast group is refused before the system is asked.
    if (line.kind == GroupLineKind::Refused || line.count == 0 || !PlainLineRefusal(line).empty()) {
        ++refusedLines;
        return;
    }
    AddGroups(line.family, line.hasSource, line.source, line.group, line.count);
}

void CListGroupCount::Add(const PlannedLine &line)
{
    if (line.kind == GroupLineKind::Skipped)
        return;
    if (line.kind == GroupLineKind::Refused || line.count == 0) {
        ++refusedLines;
        return;
    }
    AddGroups(line.family, line.hasSource, line.source, line.group, line.count);
}

ListGroupCount CListGroupCount::Count()
{
    ListGroupCount count;
    count.refusedLines = refusedLines;
    // Overlapping runs of one form are one union.
    std::sort(runs4.begin(), runs4.end(),
              [](const Run4 &a, const Run4 &b) { return std::tie(a.form, a.first) < std::tie(b.form, b.first); });
    for (size_t i = 0; i < runs4.size();) {
        // In 64 bits, since a run that reaches the last IPv4 address ends at 2^32, which would
        // wrap to 0.
        uint64_t end = uint64_t{runs4[i].first} + runs4[i].count;
        size_t groups = runs4[i].count;
        size_t j = i + 1;
        for (; j < runs4.size() && runs4[j].form == runs4[i].form; ++j) {
            const uint64_t runEnd = uint64_t{runs4[j].first} + runs4[j].count;
            if (runEnd <= end)
                continue;
            // Only the part beyond the union so far is new: after 10 to 14 (end 15), a run of 6
            // from 12 ends at 18 and adds 18 - 15 = 3. Past a gap, the run's own start is the
            // larger and the whole run counts.
            groups += runEnd - std::max<uint64_t>(end, runs4[j].first);
            end = runEnd;
        }
        count.ipv4 += groups;
        i = j;
    }
    std::sort(runs6.begin(), runs6.end(),
              [](const Run6 &a, const Run6 &b) { return std::tie(a.form, a.group) < std::tie(b.form, b.group); });
    count.ipv6 = static_cast<size_t>(
        std::unique(runs6.begin(), runs6.end(),
                    [](const Run6 &a, const Run6 &b) { return a.form == b.form && a.group == b.group; })
        - runs6.begin());
    count.groups = count.ipv4 + count.ipv6;
    return count;
}

ListGroupCount CountListGroups(const std::vector<GroupLine> &lines)
{
    CListGroupCount counter;
    for (const GroupLine &line : lines)
        counter.Add(line);
    return counter.Count();
}

ListGroupCount CountListGroups(const JoinPlan &plan)
{
    CListGroupCount counter;
    size_t mentions = 0;
    for (const PlannedLine &line : plan.lines) {
        counter.Add(line);
        if (line.kind != GroupLineKind::Refused)
            mentions += line.count;
    }
    ListGroupCount count = counter.Count();
    const auto isGroup = [&](const GroupState &state) { return plan.LineOf(state).kind != GroupLineKind::Refused; };
    // As many mentions as distinct groups means that none repeats, which saves building and
    // sorting the keys below.
    if (mentions == count.groups) {
        // The common list names each group once: one state per group.
        for (const GroupState &state : plan.states) {
            if (!isGroup(state))
                continue;
            count.held += state.held ? 1 : 0;
            count.refused += state.outcome == GroupState::Outcome::Refused ? 1 : 0;
        }
        return count;
    }
    // A group listed more than once: its mentions side by side.
    std::vector<std::pair<GroupKey, uint32_t>> keyed;
    keyed.reserve(mentions);
    for (uint32_t i = 0; i < plan.states.size(); ++i)
        if (isGroup(plan.states[i]))
            keyed.emplace_back(KeyOf(plan.LineOf(plan.states[i]), plan.states[i].index), i);
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < keyed.size();) {
        bool held = false, joined = false, refused = false;
        size_t j = i;
        for (; j < keyed.size() && keyed[j].first == keyed[i].first; ++j) {
            const GroupState &state = plan.states[keyed[j].second];
            held = held || state.held;
            joined = joined || state.outcome == GroupState::Outcome::Joined;
            refused = refused || state.outcome == GroupState::Outcome::Refused;
        }
        count.held += held ? 1 : 0;
        // A refused mention does not count when another mention of the group was joined, so the
        // group is not reported as both.
        count.refused += refused && !joined ? 1 : 0;
        i = j;
    }
    return count;
}
