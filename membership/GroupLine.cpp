/*
 * Turns the stored lines of the group list into GroupLine records and words the refusals and
 * quotes shown to people. ParseGroupLine sorts out blank lines, comments and control characters,
 * then offers the unchanged text to inet_aton. What that rejects goes through the strict forms:
 * the label is cut off, a source before '@' is parsed, and ParseGroups reads the address or range.
 * A failure there travels back as a reason, and Refuse clears whatever was already filled in.
 */
#include "GroupLine.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include "PrintableText.h"

const char *const GroupLineForms =
    "a line holds an IPv4 group (239.1.1.1), a source and group (192.0.2.1@232.1.1.1), "
    "an IPv6 group (ff3e::1), an IPv6 source and group ([2001:db8::1]@[ff3e::1]) "
    "or an IPv4 range (239.1.1.1-239.1.1.100 or 239.1.1.0/28, also after a source and @), "
    "optionally followed by a blank and a label";

GroupAddress GroupInRange(const GroupAddress &first, uint32_t index)
{
    if (first.family != AF_INET || index == 0)
        return first;
    in_addr next{};
    next.s_addr = htonl(ntohl(first.v4.s_addr) + index);
    return GroupAddress::FromV4(next);
}

GroupAddress GroupLine::GroupAt(uint32_t index) const
{
    return family == AF_INET ? GroupInRange(group, index) : group;
}

namespace {

// Blanks as inet_addr sees them: it stops at the first one and ignores the rest.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Splits "address  label" at the first blank.
void SplitLabel(std::string_view text, std::string_view &address, std::string &label)
{
    // Without a blank the whole text is the address and the label is empty. A leading blank would
    // leave the address empty, so the text must start with the address.
    size_t blank = 0;
    while (blank < text.size() && !IsBlank(text[blank]))
        ++blank;
    address = text.substr(0, blank);
    label = std::string(Trim(text.substr(blank)));
}

// A strict address: dotted-quad IPv4, or IPv6 with or without brackets.
std::optional<GroupAddress> ParseAddress(std::string_view text)
{
    bool bracketed = false;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        bracketed = true;
    }
    const std::string copy(text);
    if (copy.find(':') != std::string::npos) {
        in6_addr v6{};
        if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1)
            return GroupAddress::FromV6(v6);
    } else if (!bracketed) {
        in_addr v4{};
        if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1)
            return GroupAddress::FromV4(v4);
    }
    return std::nullopt;
}

std::string Quoted(std::string_view text) { return "\"" + ShownText(text) + "\""; }

// The first control character of the text but a tab, as the settings file
// writes it: "\u0000". Empty when there is none.
std::string ControlCharacter(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned point = c;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            point = static_cast<unsigned char>(text[i + 1]); // a C1 control, U+0080 to U+009F
        else if (!((c < 0x20 && c != '\t') || c == 0x7F))
            continue;
        // Room for the backslash, the u, four hex digits and the NUL.
        char name[8];
        std::snprintf(name, sizeof name, "\\u%04x", point);
        return name;
    }
    return {};
}

std::string NotAForm(std::string_view text) { return Quoted(text) + " is not a group address; " + GroupLineForms; }

// The groups after "S@", or the whole address: one address or an IPv4 range.
// Fills family, group and count, or says why not.
std::optional<std::string> ParseGroups(std::string_view text, std::string_view whole, GroupLine &line)
{
    // `whole` is the entry with its source, quoted when the form is wrong; `text` is the part
    // after '@', quoted when only the range is at fault.
    const size_t slash = text.find('/');
    const size_t dash = text.find('-');
    if (slash == std::string_view::npos && dash == std::string_view::npos) {
        const auto group = ParseAddress(text);
        if (!group)
            return NotAForm(whole);
        if (!IsMulticast(*group))
            return group->ToString() + " is not a multicast group";
        line.family = group->family;
        line.group = *group;
        line.count = 1;
        return std::nullopt;
    }

    const bool isPrefix = slash != std::string_view::npos;
    const size_t split = isPrefix ? slash : dash;
    const auto first = ParseAddress(text.substr(0, split));
    const std::string_view rest = text.substr(split + 1);
    if (first && first->family == AF_INET6)
        return "ranges are accepted for IPv4 groups only, not for " + Quoted(text);
    if (!first)
        return NotAForm(whole);

    const uint32_t start = ntohl(first->v4.s_addr);
    uint64_t count = 0;
    if (isPrefix) {
        // One or two digits and nothing else, checked first because stoi would throw on no digits
        // and ignore what follows them.
        if (rest.empty() || rest.size() > 2 || !std::isdigit(static_cast<unsigned char>(rest[0]))
            || (rest.size() == 2 && !std::isdigit(static_cast<unsigned char>(rest[1]))))
            return NotAForm(whole);
        const int bits = std::stoi(std::string(rest));
        if (bits > 32)
            return "the prefix length in " + Quoted(text) + " must be 0 to 32";
        // 64 bits wide, since a /0 holds 4294967296 addresses, one more than 32 bits can count.
        count = uint64_t{1} << (32 - bits);
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        if ((start & mask) != start) {
            in_addr network{};
            network.s_addr = htonl(start & mask);
            return Quoted(text) + " has host bits set; the range is written "
                + GroupAddress::FromV4(network).ToString() + "/" + std::string(rest);
        }
    } else {
        const auto last = ParseAddress(rest);
        if (!last || last->family != AF_INET)
            return NotAForm(whole);
        const uint32_t end = ntohl(last->v4.s_addr);
        if (end < start)
            return "the range " + Quoted(text) + " ends before it starts";
        count = uint64_t{end} - start + 1;
    }
    // Must come before the count is narrowed to 32 bits below. A /16 holds exactly 65536 groups
    // and still passes.
    if (count > GroupLine::MaxRangeGroups)
        return "the range " + Quoted(text) + " holds " + std::to_string(count)
            + " groups; a range may hold at most " + std::to_string(GroupLine::MaxRangeGroups);

    // GroupAt reads the family and first group, so they are set before the last group is checked.
    // If that check fails, the caller's Refuse wipes them. The count is at least 1 here, so count
    // - 1 cannot wrap.
    line.family = AF_INET;
    line.group = *first;
    line.count = static_cast<uint32_t>(count);
    // Multicast groups are one contiguous block, so both ends decide.
    if (!IsMulticast(line.group) || !IsMulticast(line.GroupAt(line.count - 1)))
        return "the range " + Quoted(text) + " holds addresses that are not multicast groups";
    return std::nullopt;
}

// Drops everything parsed about the addresses, so a refused line carries no half-read group, but
// keeps its text, number and label for messages. Returns the same line, so that a caller can
// refuse and return in one statement.
GroupLine &Refuse(GroupLine &line, std::string reason)
{
    line.kind = GroupLineKind::Refused;
    line.reason = std::move(reason);
    line.family = AF_UNSPEC;
    line.hasSource = false;
    line.source = {};
    line.group = {};
    line.count = 0;
    return line;
}

} // namespace

GroupLine ParseGroupLine(std::string_view text, size_t lineNumber)
{
    GroupLine line;
    // Set before the first return, so skipped and refused lines carry their number and text too.
    line.lineNumber = lineNumber;
    line.text = std::string(text);

    const std::string_view body = Trim(text);
    // The kind is still Skipped, its default.
    if (body.empty() || body.front() == '#')
        return line;

    // The system's parsers stop at a NUL ("239.1\0.1.1" would be 239.0.0.1)
    // and a CR or an escape sequence shows the line as something else, so no
    // such line is taken in any part. Blanks at either end are no part of
    // the entry (a stored "239.1.1.1\r" has always been joined), and a tab
    // is a blank before the label.
    if (const std::string control = ControlCharacter(body); !control.empty())
        return Refuse(line, Quoted(text) + " holds the control character " + control
                                + ", which no group line may hold");

    // Whatever inet_addr takes stays with it, as every stored list was joined.
    in_addr plain{};
    std::string_view address;
    if (::inet_aton(line.text.c_str(), &plain) != 0) {
        SplitLabel(text, address, line.label);
        line.kind = GroupLineKind::Plain;
        line.family = AF_INET;
        line.group = GroupAddress::FromV4(plain);
        line.count = 1;
        return line;
    }

    // Split from the trimmed body, because a line with leading blanks fails inet_aton and arrives
    // here.
    SplitLabel(body, address, line.label);
    std::string_view groups = address;
    // The first '@' ends the source; a second one in the rest refuses the line. One source applies
    // to all groups of a range.
    const size_t at = address.find('@');
    if (at != std::string_view::npos) {
        const auto source = ParseAddress(address.substr(0, at));
        groups = address.substr(at + 1);
        if (!source || groups.find('@') != std::string_view::npos)
            return Refuse(line, NotAForm(address));
        if (!IsUnicastSource(*source))
            return Refuse(line, source->ToString() + " cannot be a source: a source is the unicast address of a sender");
        line.hasSource = true;
        line.source = *source;
    }

    // An empty result means success, with family, group and count filled in.
    if (auto refusal = ParseGroups(groups, address, line))
        return Refuse(line, std::move(*refusal));
    // Possible only now, since ParseGroups sets the line's family.
    if (line.hasSource && line.source.family != line.family)
        return Refuse(line, "the source " + line.source.ToString() + " and the group " + line.group.ToString()
                                + " must both be IPv4 or both IPv6");
    line.kind = GroupLineKind::Group;
    return line;
}

std::vector<GroupLine> ParseGroupList(const std::vector<std::string> &lines)
{
    std::vector<GroupLine> result;
    result.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        result.push_back(ParseGroupLine(lines[i], i + 1));
    return result;
}

std::string ShortText(std::string_view text, size_t most)
{
    if (text.size() <= most)
        return std::string(text);
    // text[cut] is the first byte left out. If it continues a character, the cut moves back to
    // that character's start: with a limit of 80 and a two-byte character at offsets 79 and 80, 79
    // bytes are kept.
    size_t cut = most;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string ShownText(std::string_view text, size_t most)
{
    // Shortened before escaping, so no escape is cut in half; the result may therefore be longer
    // than `most`.
    return PrintableText(ShortText(text, most));
}

std::string WrittenAddress(const GroupLine &line)
{
    return WrittenAddress(line.text);
}

std::string WrittenAddress(std::string_view lineText)
{
    // With no blank, find_first_of gives npos and substr returns the whole text.
    return std::string(lineText.substr(0, lineText.find_first_of(" \t\r\n\v\f")));
}

std::string PlainLineRefusal(const GroupLine &line)
{
    // Group lines had their multicast check while being parsed, so only Plain lines need it here.
    if (line.kind != GroupLineKind::Plain || IN_MULTICAST(ntohl(line.group.v4.s_addr)))
        return {};
    const std::string written = ShownText(WrittenAddress(line));
    const std::string address = line.group.ToString();
    return (written == address ? address : "\"" + written + "\" is " + address + ", which")
        + " is not a multicast group; the system refuses to join it";
}
