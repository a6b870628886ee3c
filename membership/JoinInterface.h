#pragma once

#include <optional>
#include <string>

#include <netinet/in.h>

// The one rule for the interface a join uses, which the join and the
// diagnosis both follow: a specific IPv4 bind address puts the groups of
// both families on the interface that holds it; the wildcard (or none)
// leaves each group to the kernel's route.
// The bind address that chooses the interface, or none when routes choose.
std::optional<in_addr> InterfaceChoosingAddress(const std::string &bindAddress);
