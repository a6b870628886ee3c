#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "BindAddress.h"
#include "GroupLine.h"
#include "LineText.h"

class CSocketApi;
class CUdpClient;

// One requested group and what became of it: the join, the kernel's view
// and the windows all read this one record. A range stays one parsed line;
// its groups are told apart by their index within it. There is one record
// per group of the list, so it is kept to 24 bytes: a /16 costs 1.5 MiB.
struct GroupState {
    enum class Outcome : uint8_t { NotRequested, Joined, Refused };
    static constexpr uint32_t NoRefusal = UINT32_MAX;
    using TimePoint = std::chrono::system_clock::time_point;

    uint32_t line = 0;  // index into the join's lines
    uint16_t index = 0; // the group's place within its line
    Outcome outcome = Outcome::NotRequested;
    // The kernel's table lists it on its device (and its socket admits the source).
    bool held = false;
    // The socket that holds it, or -1.
    int fd = -1;
    // The device it went to; 0 when not known.
    unsigned device = 0;
    // Its entry in the join's list of refused entries.
    uint32_t refusal = NoRefusal;

    // Since when the kernel's tables have not listed it (to the second, as
    // shown); none while it is held.
    std::optional<TimePoint> MissingSince() const;
    void SetMissingSince(TimePoint when);
    void ClearMissing() { missingSince = NotMissing; }

    // Forgets what a join and the kernel's tables found; the group stays.
    void Forget()
    {
        const uint32_t keptLine = line;
        const uint16_t keptIndex = index;
        *this = GroupState{};
        line = keptLine;
        index = keptIndex;
    }

private:
    // Seconds since the epoch, unsigned: up to the year 2106.
    static constexpr uint32_t NotMissing = UINT32_MAX;
    uint32_t missingSince = NotMissing;
};
static_assert(GroupLine::MaxRangeGroups - 1 <= UINT16_MAX, "a group's place within its line fits GroupState::index");

// One line of a join's plan: the parsed line without its texts, which the
// plan keeps once for all its lines, so that a long list of plain lines
// costs 80 bytes a line beside its text.
struct PlannedLine {
    static constexpr uint32_t NoReason = UINT32_MAX;

    GroupLineKind kind = GroupLineKind::Skipped;
    bool hasSource = false;
    sa_family_t family = AF_UNSPEC;
    uint32_t count = 0;      // groups on this line: 1, or the size of the range
    uint32_t lineNumber = 0; // 1-based position in the list
    // The line as stored and its label, as places in the plan's texts.
    uint32_t textAt = 0, textSize = 0;
    uint32_t labelAt = 0, labelSize = 0;
    // Why a refused line was refused: its place in the plan's reasons.
    uint32_t reason = NoReason;
    GroupAddress group;  // the group, or the first of a range
    GroupAddress source; // when hasSource

    bool IsRange() const { return count > 1; }
    // The index-th group of the line, 0 <= index < count, in ascending order.
    GroupAddress GroupAt(uint32_t index) const { return GroupInRange(group, index); }
};

// The list as the join reads it: the parsed lines without the skipped ones
// and one state per group, a refused line being one state. A plain line is
// joined from the group inet_addr reads in its unchanged text; one whose
// group is no multicast group is refused here, with --check's reason.
struct JoinPlan {
    std::vector<PlannedLine> lines;
    std::vector<GroupState> states;
    // The lines' texts (and labels) one after another, and the refusals' reasons.
    std::string texts;
    std::vector<std::string> reasons;

    const PlannedLine &LineOf(const GroupState &state) const { return lines[state.line]; }
    GroupAddress GroupOf(const GroupState &state) const { return lines[state.line].GroupAt(state.index); }
    // The line exactly as stored.
    std::string_view TextOf(const PlannedLine &line) const
    {
        return std::string_view(texts).substr(line.textAt, line.textSize);
    }
    // What follows the address and its blanks, trailing blanks cut.
    std::string_view LabelOf(const PlannedLine &line) const
    {
        return std::string_view(texts).substr(line.labelAt, line.labelSize);
    }
    // Why a refused line was refused; empty for the others.
    std::string_view ReasonOf(const PlannedLine &line) const
    {
        return line.reason < reasons.size() ? std::string_view(reasons[line.reason]) : std::string_view();
    }
};

JoinPlan PlanJoin(const std::vector<std::string> &groups);

struct RefusedEntry {
    size_t line = 0;
    std::string text;
    std::string reason;
};

// What one join did; what became of each group is in the plan's states.
struct JoinReport {
    bool bindRefused = false;
    // The system's text for a refused bind.
    std::string bindError;
    size_t joined = 0;
    // A stop was asked for; the groups from there on were not requested.
    bool stopped = false;
    // In list order; the groups of a range refused for one reason share one.
    std::vector<RefusedEntry> refused;
};

// Makes a new client, binds it to `bindAddress` when that is not empty and
// asks for every group of `plan` on it; only then does the old client in
// `udpClient` close, so groups listed in both stay members throughout. A
// refused group is recorded and the join goes on. A refused bind ends the
// join with the new, empty client in place. The socket layer's other errors
// leave as exceptions, also with the new client in place.
// IPv4 groups name the bind address as their interface; IPv6 groups are
// joined on the interface with index `interface6` (0 lets the kernel
// choose). When `stopRequested` says so, the join ends between two
// requests, keeping what it joined.
JoinReport JoinGroups(std::unique_ptr<CUdpClient> &udpClient, JoinPlan &plan, const BindAddress &bindAddress,
                      CSocketApi &api, unsigned interface6 = 0, const std::function<bool()> &stopRequested = {});

// Brings the memberships that `client` holds for `old` (its last join) to
// those of `plan`, on the same sockets: a group in both lists keeps its
// socket and membership and costs no system call; a group only in `old` is
// given up, newest first; a group only in `plan` is asked for on its pool's
// sockets, those with room left by the groups given up first (so that the
// sockets stay as full as the kernel allows). A group of `plan` that `old`
// asked for in vain is asked for again; a group listed more than once is
// matched mention by mention. Refusals, a stop and the open-file
// limit are recorded as JoinGroups records them.
JoinReport UpdateGroups(CUdpClient &client, const JoinPlan &old, JoinPlan &plan, const BindAddress &bindAddress,
                        CSocketApi &api, unsigned interface6 = 0, const std::function<bool()> &stopRequested = {});

// One group of a line as bytes that sort and compare: family, whether it
// has a source, the group, the source. 34 bytes a group.
using GroupKey = std::array<uint8_t, 2 + 2 * sizeof(in6_addr)>;
GroupKey KeyOf(sa_family_t family, bool hasSource, const GroupAddress &group, const GroupAddress &source);
inline GroupKey KeyOf(const PlannedLine &line, uint32_t index)
{
    return KeyOf(line.family, line.hasSource, line.GroupAt(index), line.source);
}

// Gives up the membership `state` holds on its socket of `client`, on its
// device (0: any device it is held on). A record for a device that has gone
// is given up as well, so that a device that returns under the same index is
// not changed by it. Returns 0 or the system's error number.
int LeaveGroup(CUdpClient &client, const JoinPlan &plan, const GroupState &state, const BindAddress &bindAddress);

// One refused entry as one line of the log.
std::string RefusalLine(const RefusedEntry &entry);

// The refused entries as one text: up to ten, then "and N more". `separator`
// goes between them ("\n" for a box, "; " for the log).
std::string RefusalText(const JoinReport &report, const std::string &separator);
