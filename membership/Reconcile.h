#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "JoinGroups.h"
#include "KernelTables.h"

// Brings the states of `plan` in line with the kernel's tables: a joined
// group is held when the tables list it on its device, and, for a
// source-specific one, `sourceHeld` says its socket admits the source; a
// group newly not held is missing since `now`, a held one not missing.
// Right after a join (`afterJoin`) each joined group takes `bindDevice` as
// its device, or with none (the kernel chose) the first device the tables
// list its group on. Addresses are compared as numbers; `tables` is
// finished. No socket is touched but through `sourceHeld`.
void Reconcile(JoinPlan &plan, const KernelTables &tables, unsigned bindDevice, bool afterJoin,
               const std::function<bool(const GroupState &)> &sourceHeld,
               std::chrono::system_clock::time_point now);
