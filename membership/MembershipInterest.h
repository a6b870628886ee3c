#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "GroupAddress.h"
#include "NetworkChange.h"

// What the network must keep for the listed memberships, so that a routing
// message about anything else can be let pass.
struct MembershipInterest {
    // Interfaces that hold or should hold memberships, the bind address's included.
    std::unordered_set<unsigned> interfaces;
    // A specific bind address; none for the wildcard.
    std::optional<GroupAddress> bindAddress;
    // The bind address is on no interface yet, so nothing can be joined
    // until it appears.
    bool awaitingBindAddress = false;
    // The kernel chooses each group's interface by its routes.
    bool wildcard = false;
    // Of source-specific lines.
    std::vector<GroupAddress> sources;
};

// Whether `change` can affect a membership of `interest`: an overrun always;
// while the bind address is awaited, only that address; otherwise a link or
// an address on one of the interfaces, the bind address wherever it
// appears, a route for multicast groups (224.0.0.0/4, ff00::/8 or inside
// them), a route that covers a source, and with the wildcard a default route
// or one over one of the interfaces.
bool ChangeAffects(const NetworkChange &change, const MembershipInterest &interest);
