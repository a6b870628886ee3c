// Feeds arbitrary lines to the group-line parser and checks what it says
// about each against the rules a line is read by.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include "GroupLine.h"
#include "JoinGroups.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsMulticast(const GroupAddress &address)
{
    return address.family == AF_INET ? IN_MULTICAST(ntohl(address.v4.s_addr))
                                     : address.family == AF_INET6 && IN6_IS_ADDR_MULTICAST(&address.v6);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const GroupLine line = ParseGroupLine(text, 3);
    Check(line.text == text && line.lineNumber == 3);

    // A line inet_aton takes as it stands (up to a NUL, as inet_addr always
    // read it) is plain; the parser never reads such a line any other way.
    in_addr plain{};
    const bool takenAsItStands = ::inet_aton(text.c_str(), &plain) != 0;
    Check((line.kind == GroupLineKind::Plain) == takenAsItStands);

    switch (line.kind) {
    case GroupLineKind::Skipped:
    case GroupLineKind::Refused:
        Check(line.count == 0 && line.family == AF_UNSPEC && !line.hasSource);
        Check((line.kind == GroupLineKind::Refused) == !line.reason.empty());
        break;
    case GroupLineKind::Plain:
        Check(line.count == 1 && line.group.v4.s_addr == plain.s_addr && line.reason.empty());
        break;
    case GroupLineKind::Group:
        Check(line.count >= 1 && line.count <= GroupLine::MaxRangeGroups && line.reason.empty());
        Check(line.family == line.group.family && (line.count == 1 || line.family == AF_INET));
        Check(IsMulticast(line.GroupAt(0)) && IsMulticast(line.GroupAt(line.count - 1)));
        Check(!line.hasSource || (line.source.family == line.family && !IsMulticast(line.source)));
        break;
    }

    // The join makes one state per group and one per refused line; a range
    // stays one line.
    const JoinPlan plan = PlanJoin({text});
    const size_t expected = line.kind == GroupLineKind::Skipped ? 0 : line.kind == GroupLineKind::Refused ? 1 : line.count;
    Check(plan.states.size() == expected);
    Check(plan.lines.size() == (line.kind == GroupLineKind::Skipped ? 0u : 1u));
    for (const PlannedLine &joined : plan.lines)
        Check(joined.lineNumber == 1 && plan.TextOf(joined) == text && plan.LabelOf(joined) == line.label);
    for (const GroupState &state : plan.states)
        Check(state.line == 0 && state.index < std::max<uint32_t>(1, line.count));
    return 0;
}
