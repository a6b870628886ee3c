#include "HealthNotice.h"

#include <algorithm>

namespace {

// Those of `now` not in `before`, appended to `fresh` unless there; `before` becomes `now`.
void Take(std::set<std::string> &before, const std::vector<std::string> &now, std::vector<std::string> &fresh)
{
    // What waits in `fresh` is in `before` already; a name twice in `now`
    // (a group listed twice) is taken once. A switch that drops 65,536
    // groups at once costs a sort, not a scan per group.
    std::set<std::string> next;
    for (const std::string &name : now)
        if (next.insert(name).second && !before.count(name))
            fresh.push_back(name);
    // One that came back before the notice went is no news any more.
    std::erase_if(fresh, [&](const std::string &name) { return !next.count(name); });
    before = std::move(next);
}

std::string Names(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t i = 0; i < names.size() && i < CHealthNotice::NamesShown; ++i)
        text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > CHealthNotice::NamesShown)
        text += " and " + std::to_string(names.size() - CHealthNotice::NamesShown) + " more";
    return text;
}

} // namespace

std::optional<std::string> CHealthNotice::Update(const std::vector<std::string> &silent,
                                                 const std::vector<std::string> &missing, Clock::time_point now)
{
    Take(wasSilent, silent, newSilent);
    Take(wasMissing, missing, newMissing);
    if (newSilent.empty() && newMissing.empty())
        return std::nullopt;
    if (lastSent && now - *lastSent < Spacing)
        return std::nullopt;
    std::string text;
    if (!newSilent.empty())
        text += "Silent: " + Names(newSilent) + ".";
    if (!newMissing.empty())
        text += std::string(text.empty() ? "" : " ") + "Missing: " + Names(newMissing) + ".";
    newSilent.clear();
    newMissing.clear();
    lastSent = now;
    return text;
}
