// Feeds arbitrary lines to the group-line parser and checks what it says
// about each against the rules a line is read by.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include "GroupLine.h"
#include "JoinGroups.h"
#include "ObserveProtocol.h"
#include "PrintableText.h"
#include "ShownGroupList.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// A control character but a tab, once the blanks at either end are off.
bool HoldsControl(std::string_view text)
{
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    if (text.empty() || text.front() == '#')
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f
            || (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const GroupLine line = ParseGroupLine(text, 3);
    Check(line.text == text && line.lineNumber == 3);

    // A line inet_aton takes as it stands is plain, unless a control
    // character stands inside it (inet_aton stops at a NUL, and takes
    // anything after a blank); the parser never reads such a line any other
    // way.
    in_addr plain{};
    const bool takenAsItStands = ::inet_aton(text.c_str(), &plain) != 0;
    const bool control = HoldsControl(text);
    Check((line.kind == GroupLineKind::Plain) == (takenAsItStands && !control));
    Check(!control || line.kind != GroupLineKind::Group);
    // A reason quotes the line, escaped: it never carries what would steer a terminal.
    Check(IsPrintableText(line.reason));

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

    // The line goes to the observing helper as the plan holds it, and the
    // helper reads back the same groups, source and label.
    for (const PlannedLine &joined : plan.lines) {
        std::string message;
        observe::AppendGroup(message, joined, plan.LabelOf(joined));
        Check(message.find('\n') == std::string::npos
              && message.size() < observe::GroupMessageBound(joined, plan.LabelOf(joined)));
        const observe::GroupMessage read = observe::ParseGroup(observe::SplitFields(message));
        if (joined.kind == GroupLineKind::Refused)
            continue;
        Check(read.refusal.empty() && read.line.lineNumber == 1 && read.line.label == plan.LabelOf(joined));
        Check(read.line.group == joined.group && read.line.count == joined.count
              && read.line.hasSource == joined.hasSource && (!joined.hasSource || read.line.source == joined.source));
    }
    // The same bytes taken as a message, as a hostile parent might send
    // them: refused, or multicast groups only, within the bounds.
    const observe::GroupMessage hostile = observe::ParseGroup(observe::SplitFields(text));
    Check(hostile.refusal.empty() == (hostile.line.kind == GroupLineKind::Group));
    if (hostile.refusal.empty()) {
        const GroupLine &taken = hostile.line;
        Check(taken.count >= 1 && taken.count <= GroupLine::MaxRangeGroups && taken.lineNumber >= 1);
        Check(taken.family == taken.group.family && (taken.count == 1 || taken.family == AF_INET));
        Check(IsMulticast(taken.GroupAt(0)) && IsMulticast(taken.GroupAt(taken.count - 1))
              && ntohl(taken.group.v4.s_addr) <= UINT32_MAX - (taken.count - 1));
        Check(!taken.hasSource || (taken.source.family == taken.family && !IsMulticast(taken.source)));
    }

    // The window shows the line as one line, and an unedited line comes back
    // as it was stored; a list of it, a plain line and it again as well.
    const std::string shown = CShownGroupList::Text({text});
    Check(shown.find_first_of("\r\n") == std::string::npos && IsPrintableText(shown, PrintableTabs::Kept));
    const std::vector<std::string> list = {text, "239.1.1.1", text};
    Check(CShownGroupList(list).Stored({shown, "239.1.1.1", shown}) == list);
    return 0;
}
