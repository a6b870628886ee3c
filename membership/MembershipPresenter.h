#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "GroupAddress.h"
#include "JoinGroups.h"
#include "ListGroupCount.h"
#include "RowHealth.h"

// What the window and the headless log show of the memberships: the status
// line and the rows of the memberships view, made from the last join's
// plan and report and from what the kernel's tables said.

// The status line for the memberships of a list: of its groups, how many
// are held, refused and missing (the rest), and the lines that name no
// group apart: "16 of 16 groups joined", "14 of 16 groups joined \u2013 2
// refused", "948 of 1000 groups joined \u2013 52 missing", "3 of 3 groups
// joined \u2013 2 lines refused", each count that is not 0.
std::string MembershipStatusText(const ListGroupCount &count);

// One line of the memberships view.
struct MembershipRow {
    size_t line = 0;
    std::string group;
    std::string interface; // empty for a refused group, which went to none
    std::string state;
    std::string version;
    std::string family; // "IPv4" or "IPv6"; empty for a refused line
    std::string source; // of a source-specific entry
    std::string label;
    // The share of the stream's packets lost, once the stream's health is
    // measured; none until then.
    std::optional<double> lossPercent;
    // The row's state before its traffic is looked at.
    RowHealth base = RowHealth::Joined;
    // What the texts above were made from, so that the window sorts and
    // finds the row's traffic without reading its texts again: the group
    // (none for a refused line) and the source (none for an any-source
    // entry), each with its family.
    GroupAddress groupAddress;
    GroupAddress sourceAddress;
};

// What the rows name beside the plan.
struct MembershipNames {
    // The devices memberships went to, and the IGMP version each speaks, by index.
    const std::unordered_map<unsigned, std::string> &devices;
    const std::unordered_map<unsigned, std::string> &versions;
    // The interface a group on an unnamed device is shown on: the join's bind
    // address, if any.
    std::optional<std::string> bindAddress;
    // "missing since" for a group whose loss was not yet seen by a table read.
    std::chrono::system_clock::time_point now;
};

// One row per group of `plan`, in order.
std::vector<MembershipRow> MembershipRows(const JoinPlan &plan, const JoinReport &report,
                                          const MembershipNames &names);

// A group's row state before its traffic is looked at.
RowHealth BaseHealthOf(const GroupState &state);
// The interface a group's row names: its device's, else the bind address;
// empty for a refused group, which went to none.
std::string InterfaceOf(const GroupState &state, const MembershipNames &names);

// What the helper saw of a held group: its last packet (0 when none came;
// none while the traffic is not observed) and its recent loss in percent.
struct SeenTraffic {
    std::optional<int64_t> lastPacketNs;
    std::optional<double> lossPercent;
};
// The traffic of the plan's state at this index.
using TrafficOfState = std::function<SeenTraffic(size_t state)>;

// The health of every row of `plan`, counted from its states without making
// the rows, so that a list of tens of thousands of groups costs no rows
// while the memberships window is hidden. `traffic` is asked for held
// groups only; empty while no traffic is observed.
HealthSummary SummarizeHealth(const JoinPlan &plan, const TrafficOfState &traffic, int64_t nowNs);
