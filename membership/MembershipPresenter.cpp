#include "MembershipPresenter.h"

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
