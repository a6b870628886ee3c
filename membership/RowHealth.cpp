/*
 * Turns what the kernel holds and what the wire brought into one state per row, then tallies the
 * states. HealthOf settles a row's state, HealthSummary::Add counts it, and AttentionText puts the
 * counts into words. NeedsAttention decides for both the total and the text, so the two agree.
 */
#include "RowHealth.h"

RowHealth HealthOf(RowHealth base, std::optional<int64_t> lastPacketNs, int64_t nowNs, std::optional<double> loss)
{
    if (base != RowHealth::Joined)
        return base;
    if (!lastPacketNs)
        return loss && *loss > 0 ? RowHealth::Loss : base;
    // Zero must be caught before the subtraction, or a group without any packet could pass for
    // silent.
    if (*lastPacketNs == 0)
        return RowHealth::NeverReceived;
    // Exactly 10 s is not yet silent; one nanosecond more is.
    if (nowNs - *lastPacketNs > SilentAfterNs)
        return RowHealth::Silent;
    return loss && *loss > 0 ? RowHealth::Loss : RowHealth::Receiving;
}

void HealthSummary::Add(RowHealth health, const std::string &group, const std::string &source)
{
    ++counts[health];
    if (health == RowHealth::Silent || health == RowHealth::Missing)
        (health == RowHealth::Silent ? silent : missing).push_back(source.empty() ? group : source + '@' + group);
}

const char *HealthWord(RowHealth health)
{
    switch (health) {
    case RowHealth::Receiving:
        return "receiving";
    case RowHealth::Loss:
        return "loss";
    case RowHealth::Silent:
        return "silent";
    case RowHealth::NeverReceived:
        return "no traffic";
    case RowHealth::Joined:
        return "joined";
    case RowHealth::Missing:
        return "missing";
    case RowHealth::Refused:
        return "refused";
    case RowHealth::NotRequested:
        return "not requested";
    }
    return "";
}

bool NeedsAttention(RowHealth health)
{
    return health != RowHealth::Receiving && health != RowHealth::Joined;
}

size_t HealthCounts::Attention() const
{
    size_t sum = 0;
    // The cast needs the enumerators to run from 0 without gaps and RowHealthCount to match them.
    for (size_t i = 0; i < RowHealthCount; ++i)
        if (NeedsAttention(static_cast<RowHealth>(i)))
            sum += of[i];
    return sum;
}

std::string AttentionText(const HealthCounts &counts)
{
    std::string text;
    for (size_t i = 0; i < RowHealthCount; ++i) {
        const auto health = static_cast<RowHealth>(i);
        if (!NeedsAttention(health) || counts[health] == 0)
            continue;
        // Two rows with loss and one refused give "2 loss · 1 refused".
        text += (text.empty() ? "" : " \u00b7 ") + std::to_string(counts[health]) + ' ' + HealthWord(health);
    }
    return text;
}
