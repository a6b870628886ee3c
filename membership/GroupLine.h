#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "GroupAddress.h"

// What one line of the group list asks for.
enum class GroupLineKind : uint8_t {
    Skipped, // empty, blank or a comment
    Plain,   // inet_addr accepts the line: joined from the unchanged text, as always
    Group,   // one of the newer forms: a group or an IPv4 range, with or without a source
    Refused, // none of the forms; `reason` says why
};

// One parsed line. A range is kept as its first group and a count, so that a
// long list of large ranges costs no more memory than its text.
struct GroupLine {
    // The most groups one range may expand to.
    static constexpr uint32_t MaxRangeGroups = 65536;

    GroupLineKind kind = GroupLineKind::Skipped;
    size_t lineNumber = 0; // 1-based position in the list
    std::string text;      // the line exactly as stored
    std::string label;     // what follows the address and its blanks, trailing blanks cut
    std::string reason;    // why a refused line was refused

    // For Plain and Group lines.
    sa_family_t family = AF_UNSPEC;
    bool hasSource = false;
    GroupAddress source;   // when hasSource
    GroupAddress group;    // the group, or the first of a range
    uint32_t count = 0;    // groups on this line: 1, or the size of the range

    bool IsRange() const { return count > 1; }
    // The index-th group of the line, 0 <= index < count, in ascending order.
    GroupAddress GroupAt(uint32_t index) const;
};

// The index-th group of the range that starts at `first` (an IPv6 group is
// a range of one), in ascending order.
GroupAddress GroupInRange(const GroupAddress &first, uint32_t index);

// Parses one stored line.
GroupLine ParseGroupLine(std::string_view text, size_t lineNumber = 1);

// Parses every line of the list; entry i is line i + 1, skipped lines included.
std::vector<GroupLine> ParseGroupList(const std::vector<std::string> &lines);

// The forms a line may take, for refusal reasons and help texts.
extern const char *const GroupLineForms;

// `text` cut to at most `most` bytes at a character boundary, with "…" and
// its full length when it was longer, so that one huge line cannot make a
// reason, a log line or a box huge.
std::string ShortText(std::string_view text, size_t most = 80);

// ShortText with control characters, invalid UTF-8 and direction
// overrides escaped (PrintableText): how a line is quoted in any text a
// person reads.
std::string ShownText(std::string_view text, size_t most = 80);

// The address as written on a Plain line, before any label; such a line
// starts with its address, since inet_aton takes nothing else.
std::string WrittenAddress(const GroupLine &line);
// The same of a plain line's stored text.
std::string WrittenAddress(std::string_view lineText);

// Why the system will refuse a Plain line, said before it is asked: the
// line's group (as inet_addr reads it) is no multicast group. Empty for a
// line it will take and for every other kind.
std::string PlainLineRefusal(const GroupLine &line);
