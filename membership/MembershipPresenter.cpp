/*
 * Turns a join's plan, its report and the device names into what is shown: a status sentence, a
 * row per state, and health counts. Rows and summary both start from BaseHealthOf, so they agree
 * on a state before traffic is considered. The summary then refines held groups by their traffic,
 * while a row keeps only the base health. Everything is computed from the arguments, with no state
 * kept between calls.
 */
#include "MembershipPresenter.h"

#include "LineText.h"
#include "PrintableText.h"

std::string MembershipStatusText(const ListGroupCount &count)
{
    std::string text = std::to_string(count.held) + " of " + std::to_string(count.groups)
        + (count.groups == 1 ? " group" : " groups") + " joined";
    // Held and refused must not overlap or exceed the groups, or this unsigned difference wraps.
    // With 1000 groups, 948 held and 2 refused, 50 are missing; refused lines are not among the
    // groups and stay out of the sum.
    const size_t missing = count.groups - count.held - count.refused;
    std::string parts;
    const auto add = [&](size_t n, const std::string &what) {
        if (n > 0)
            parts += (parts.empty() ? "" : ", ") + std::to_string(n) + what;
    };
    add(count.refused, " refused");
    add(missing, " missing");
    add(count.refusedLines, count.refusedLines == 1 ? " line refused" : " lines refused");
    return parts.empty() ? text : text + " \u2013 " + parts;
}

namespace {

std::string SourceText(const PlannedLine &line)
{
    return line.hasSource ? line.source.ToString() : std::string();
}

} // namespace

std::vector<MembershipRow> MembershipRows(const JoinPlan &plan, const JoinReport &report,
                                          const MembershipNames &names)
{
    std::vector<MembershipRow> rows;
    rows.reserve(plan.states.size());
    for (const GroupState &state : plan.states) {
        const PlannedLine &line = plan.LineOf(state);
        MembershipRow row;
        row.line = line.lineNumber;
        // A refused line and a label are shown as the list holds them, with
        // what would hide or turn the text around escaped.
        const bool refusedLine = line.kind == GroupLineKind::Refused;
        // GroupOf is asked only for a line that names a group; a refused one keeps the default
        // address and shows its list text instead.
        if (!refusedLine)
            row.groupAddress = plan.GroupOf(state);
        if (line.hasSource)
            row.sourceAddress = line.source;
        row.group = refusedLine ? PrintableText(plan.TextOf(line)) : row.groupAddress.ToString();
        row.family = line.family == AF_INET6 ? "IPv6" : line.family == AF_INET ? "IPv4" : "";
        row.source = SourceText(line);
        row.label = PrintableText(plan.LabelOf(line));
        switch (state.outcome) {
        case GroupState::Outcome::Joined:
            row.state = state.held ? "joined" : "missing since " + LocalTimeText(state.MissingSince().value_or(names.now));
            break;
        case GroupState::Outcome::Refused:
            // The state holds only an index into the report's refusals; one beyond the list gives
            // an empty reason rather than a read past its end.
            row.state = "refused: "
                + (state.refusal < report.refused.size() ? report.refused[state.refusal].reason : std::string());
            break;
        case GroupState::Outcome::NotRequested:
            row.state = report.bindRefused ? "not requested: the bind was refused" : "not requested";
            break;
        }
        row.base = BaseHealthOf(state);
        row.interface = InterfaceOf(state, names);
        // IGMP serves IPv4 only, so an IPv6 row on the same device gets no version, even if the
        // device has one listed.
        if (const auto version = names.versions.find(state.device);
            line.family == AF_INET && version != names.versions.end())
            row.version = version->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

RowHealth BaseHealthOf(const GroupState &state)
{
    switch (state.outcome) {
    case GroupState::Outcome::Joined:
        return state.held ? RowHealth::Joined : RowHealth::Missing;
    case GroupState::Outcome::Refused:
        return RowHealth::Refused;
    case GroupState::Outcome::NotRequested:
        break;
    }
    // Reached by NotRequested, whose case leaves the switch.
    return RowHealth::NotRequested;
}

std::string InterfaceOf(const GroupState &state, const MembershipNames &names)
{
    if (state.outcome == GroupState::Outcome::Refused)
        return {};
    const auto name = names.devices.find(state.device);
    // The device's name comes first, then the bind address, and with neither the text is empty.
    return name != names.devices.end() ? name->second : names.bindAddress ? *names.bindAddress : std::string();
}

HealthSummary SummarizeHealth(const JoinPlan &plan, const TrafficOfState &traffic, int64_t nowNs)
{
    HealthSummary summary;
    for (size_t i = 0; i < plan.states.size(); ++i) {
        const GroupState &state = plan.states[i];
        RowHealth health = BaseHealthOf(state);
        // Traffic can change only a held group's health; a missing or refused one keeps its base
        // state, and an empty function leaves held groups as Joined.
        if (health == RowHealth::Joined && traffic) {
            // The index is the state's place in the plan, so the callback must number its groups
            // in the same order.
            const SeenTraffic seen = traffic(i);
            health = HealthOf(health, seen.lastPacketNs, nowNs, seen.lossPercent);
        }
        // Texts only for the groups a notice names.
        if (health == RowHealth::Silent || health == RowHealth::Missing)
            summary.Add(health, plan.GroupOf(state).ToString(), SourceText(plan.LineOf(state)));
        else
            ++summary.counts[health];
    }
    return summary;
}
