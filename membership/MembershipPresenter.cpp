#include "MembershipPresenter.h"

#include "LineText.h"
#include "PrintableText.h"

std::string MembershipStatusText(size_t total, size_t joined, size_t refused)
{
    std::string text = std::to_string(joined) + " of " + std::to_string(total) + (total == 1 ? " group" : " groups")
        + " joined";
    const size_t missing = total - joined - refused;
    if (refused > 0)
        text += " \u2013 " + std::to_string(refused) + " refused";
    if (missing > 0)
        text += (refused > 0 ? ", " : " \u2013 ") + std::to_string(missing) + " missing";
    return text;
}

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
        row.group = line.kind == GroupLineKind::Refused ? PrintableText(plan.TextOf(line)) : plan.GroupOf(state).ToString();
        row.family = line.family == AF_INET6 ? "IPv6" : line.family == AF_INET ? "IPv4" : "";
        if (line.hasSource)
            row.source = line.source.ToString();
        row.label = PrintableText(plan.LabelOf(line));
        switch (state.outcome) {
        case GroupState::Outcome::Joined:
            row.state = state.held ? "joined" : "missing since " + LocalTimeText(state.MissingSince().value_or(names.now));
            break;
        case GroupState::Outcome::Refused:
            row.state = "refused: "
                + (state.refusal < report.refused.size() ? report.refused[state.refusal].reason : std::string());
            break;
        case GroupState::Outcome::NotRequested:
            row.state = report.bindRefused ? "not requested: the bind was refused" : "not requested";
            break;
        }
        // A refused group went to no interface.
        if (state.outcome != GroupState::Outcome::Refused) {
            const auto name = names.devices.find(state.device);
            row.interface = name != names.devices.end() ? name->second
                : names.bindAddress                    ? *names.bindAddress
                                                       : std::string();
        }
        if (const auto version = names.versions.find(state.device);
            line.family == AF_INET && version != names.versions.end())
            row.version = version->second;
        rows.push_back(std::move(row));
    }
    return rows;
}
