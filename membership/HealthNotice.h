#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

// When to tell the desktop that groups fell silent or went missing: once
// for each group that newly does, gathered into at most one notice a
// minute, so that a switch that drops a thousand groups makes one message.
class CHealthNotice {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds Spacing{60};
    // Names listed in one notice; the rest are counted.
    static constexpr size_t NamesShown = 5;

    // The groups silent and missing now. Returns the notice's text when one
    // is due: "Silent: 239.2.2.20, 239.2.2.21. Missing: 239.1.1.1."
    std::optional<std::string> Update(const std::vector<std::string> &silent, const std::vector<std::string> &missing,
                                      Clock::time_point now);

private:
    std::set<std::string> wasSilent, wasMissing;
    // Newly silent or missing since the last notice, in the order seen.
    std::vector<std::string> newSilent, newMissing;
    std::optional<Clock::time_point> lastSent;
};
