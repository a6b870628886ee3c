#pragma once

#include <cstddef>
#include <string>

// The status line for the memberships of a list of `total` groups, of which
// `joined` are held and `refused` were refused; the rest are missing:
// "16 of 16 groups joined", "14 of 16 groups joined \u2013 2 refused",
// "948 of 1000 groups joined \u2013 52 missing", both counts when both.
std::string MembershipStatusText(size_t total, size_t joined, size_t refused);
