#include "ListGroupCount.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "JoinGroups.h"

namespace {

// The address as two big-endian halves, so that ranges order and step.
std::pair<uint64_t, uint64_t> Halves(const GroupAddress &address)
{
    if (address.family == AF_INET)
        return {0, ntohl(address.v4.s_addr)};
    uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) {
        high = high << 8 | address.v6.s6_addr[i];
        low = low << 8 | address.v6.s6_addr[8 + i];
    }
    return {high, low};
}

} // namespace

void CListGroupCount::AddGroups(sa_family_t family, bool hasSource, const GroupAddress &source,
                                const GroupAddress &group, uint32_t count)
{
    Form form{};
    form[0] = static_cast<uint8_t>(family);
    if (hasSource) {
        form[1] = 1;
        if (source.family == AF_INET6)
            std::memcpy(form.data() + 2, source.v6.s6_addr, 16);
        else
            std::memcpy(form.data() + 2, &source.v4.s_addr, 4);
    }
    Run run;
    const auto found = std::find(forms.rbegin(), forms.rend(), form);
    run.form = static_cast<uint32_t>(forms.rend() - found) - 1;
    if (found == forms.rend()) {
        run.form = static_cast<uint32_t>(forms.size());
        forms.push_back(form);
    }
    std::tie(run.high, run.low) = Halves(group);
    run.count = family == AF_INET ? count : 1;
    runs.push_back(run);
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
    std::vector<Run> &sorted = runs;
    std::sort(sorted.begin(), sorted.end(), [](const Run &a, const Run &b) {
        return std::tie(a.form, a.high, a.low) < std::tie(b.form, b.high, b.low);
    });
    // Overlapping runs of one form are one union; only IPv4 runs are longer than one.
    for (size_t i = 0; i < sorted.size();) {
        const Run &first = sorted[i];
        uint64_t end = first.low + first.count;
        size_t groups = first.count;
        size_t j = i + 1;
        for (; j < sorted.size() && sorted[j].form == first.form && sorted[j].high == first.high; ++j) {
            const uint64_t runEnd = sorted[j].low + sorted[j].count;
            if (runEnd <= end)
                continue;
            groups += runEnd - std::max(end, sorted[j].low);
            end = runEnd;
        }
        count.groups += groups;
        (forms[first.form][0] == AF_INET6 ? count.ipv6 : count.ipv4) += groups;
        i = j;
    }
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
        count.refused += refused && !joined ? 1 : 0;
        i = j;
    }
    return count;
}
