/*
 * Translates between the structs of the observing helper's protocol and its lines of text, in both
 * directions. A line is a kind followed by fields with tabs between them; escaping keeps raw tabs
 * and line breaks out of the fields, so lines can be cut apart before anything is unescaped. The
 * functions that build a line leave the line break to their caller. Field positions are fixed, so
 * each writer and its parser must change together. Most parsers answer malformed input with
 * nullopt, while the group parser gives back a refused line with a reason for the log.
 */
#include "ObserveProtocol.h"

#include <cstdio>
#include <type_traits>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "JoinGroups.h"
#include "WatchedGroups.h"

namespace observe {

namespace {

// The backslash is escaped as well, so that Unescape can tell a real tab from text that happened
// to hold a backslash and a t: the first is sent as \t, the second as \\t.
void AppendEscaped(std::string &out, std::string_view field)
{
    for (const char c : field) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

} // namespace

std::string Escape(const std::string &field)
{
    std::string out;
    out.reserve(field.size());
    AppendEscaped(out, field);
    return out;
}

std::string Unescape(const std::string &field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char next = field[++i];
        // A character other than t and n stands for itself, which is also how a doubled backslash
        // becomes a single one.
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

std::string JoinFields(const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        line += Escape(fields[i]);
    }
    return line;
}

// Cuts at raw tabs first and unescapes each piece afterwards; the other way round, an escaped tab
// inside a field would split it. Even an empty line gives one empty field, so callers may read the
// first field without checking the size.
std::vector<std::string> SplitFields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Takes the complete lines out of pending and leaves an unfinished tail for the next call:
// "ping\napp" gives one message and keeps "app" until the rest has been appended.
std::vector<std::vector<std::string>> TakeMessages(std::string &pending)
{
    std::vector<std::vector<std::string>> messages;
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        messages.push_back(SplitFields(pending.substr(start, end - start)));
    // Erased once after the loop, so that the remaining text is not moved again for every message.
    pending.erase(0, start);
    return messages;
}

namespace {

// The items are joined with bare commas and no escaping of their own, so they must be neither
// empty nor hold a comma; numbers and printed addresses meet that.
template <class Items>
std::string JoinList(const Items &items)
{
    std::string text;
    for (const auto &item : items) {
        if (!text.empty())
            text += ',';
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(item)>>)
            text += std::to_string(item);
        else
            text += item;
    }
    return text;
}


// Unlike SplitFields, empty text gives no items at all, so an empty list sent by JoinList comes
// back empty and not as one empty item.
std::vector<std::string> SplitList(const std::string &text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start < text.size()) {
        const size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? text.size() : comma + 1;
    }
    return items;
}

} // namespace

namespace {

void AppendNumber(std::string &out, uint32_t value)
{
    // A uint32_t has at most 10 digits, so the conversion always fits and its error needs no
    // check.
    char text[16];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void AppendAddress(std::string &out, const GroupAddress &address)
{
    // Starts as an empty string, so an address of neither family adds nothing.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.family == AF_INET)
        ::inet_ntop(AF_INET, &address.v4, text, sizeof text);
    else if (address.family == AF_INET6)
        ::inet_ntop(AF_INET6, &address.v6, text, sizeof text);
    out += text;
}

// The fields of a group message after its kind. Written without a string
// per field: a list of 65,536 lines goes out on the window's thread.
void AppendGroupFields(std::string &out, uint32_t lineNumber, sa_family_t family, const GroupAddress &group,
                       uint32_t count, bool hasSource, const GroupAddress &source, std::string_view label)
{
    AppendNumber(out, lineNumber);
    out += family == AF_INET6 ? "\t6\t" : "\t4\t";
    AppendAddress(out, group);
    out += '\t';
    // An IPv6 line is sent with a count of 1 whatever it was given, since ParseGroupFields refuses
    // any other count for that family.
    AppendNumber(out, family == AF_INET6 ? 1 : count);
    out += '\t';
    // Without a source the field stays empty but keeps its tab, so the label remains in its place.
    if (hasSource)
        AppendAddress(out, source);
    out += '\t';
    AppendEscaped(out, label);
}

} // namespace

// The most bytes AppendGroup can add for this line, plus its line break. The fixed parts, with one
// digit for the family, make 33; an IPv4 line without a source or label adds 15 for its address,
// 48 in all. A new field in the message must be counted here too.
size_t GroupMessageBound(const PlannedLine &line, std::string_view label)
{
    // The system's lengths include the terminating zero, which is not sent.
    const size_t address = line.family == AF_INET6 ? INET6_ADDRSTRLEN - 1 : INET_ADDRSTRLEN - 1;
    size_t escaped = label.size();
    for (const char c : label)
        escaped += c == '\\' || c == '\t' || c == '\n';
    // "group", six tabs, the line break, two numbers of at most 10 digits.
    return 5 + 6 + 1 + 10 + 1 + 10 + (1 + line.hasSource) * address + escaped;
}

void AppendGroup(std::string &out, const PlannedLine &line, std::string_view label)
{
    // Written straight into the caller's queue: a list of 65,536 lines is
    // sent without a string per field.
    out += "group\t";
    AppendGroupFields(out, line.lineNumber, line.family, line.group, line.count, line.hasSource, line.source, label);
}

namespace {

// One address of the family the message names, strictly.
std::optional<GroupAddress> AddressField(const std::string &text, sa_family_t family)
{
    const auto address = GroupAddress::FromString(text);
    return address && address->family == family ? address : std::nullopt;
}

} // namespace

namespace {

// The fields of a group message after its kind: f[0] to f[4].
GroupMessage ParseGroupFields(const std::string *f)
{
    // Reads six fields from f on: line number, family, group, count, source and label. It cannot
    // check that they exist, so ParseGroup and ParseObserve compare the message's size first.
    GroupMessage message;
    GroupLine &line = message.line;
    // Returns the message as filled so far, so a refusal carries whatever line number and text
    // were already taken, and the log can name the line.
    const auto refuse = [&](std::string reason) {
        line.kind = GroupLineKind::Refused;
        message.refusal = std::move(reason);
        return message;
    };
    line.text = f[2];
    uint32_t number = 0;
    if (!ToNumber(f[0], number) || number == 0)
        return refuse("its line number is malformed");
    line.lineNumber = number;
    if (f[1] != "4" && f[1] != "6")
        return refuse("its family is neither 4 nor 6");
    const sa_family_t family = f[1] == "6" ? AF_INET6 : AF_INET;
    const auto group = AddressField(f[2], family);
    if (!group)
        return refuse("its group is no IPv" + f[1] + " address");
    uint32_t count = 0;
    // A count of 0 has to be stopped here, because count - 1 below would wrap around.
    if (!ToNumber(f[3], count) || count == 0 || count > GroupLine::MaxRangeGroups || (family == AF_INET6 && count != 1))
        return refuse("its count of groups is malformed or too large");
    line.family = family;
    line.group = *group;
    line.count = count;
    const uint64_t last = uint64_t{ntohl(group->v4.s_addr)} + count - 1;
    if (count > 1) {
        // Written by hand: the helper needs no address printer of the
        // system's before it has traffic to report.
        line.text += '-';
        if (last > UINT32_MAX) {
            line.text += "…";
        } else {
            for (int shift = 24; shift >= 0; shift -= 8) {
                AppendNumber(line.text, static_cast<uint32_t>(last >> shift) & 0xff);
                if (shift)
                    line.text += '.';
            }
        }
    }
    if (!f[4].empty()) {
        // Put in front before the source is checked, so that a refusal shows the source it is
        // about.
        line.text = f[4] + "@" + line.text;
        const auto source = AddressField(f[4], family);
        if (!source)
            return refuse("its source is no IPv" + f[1] + " address");
        if (!IsUnicastSource(*source))
            return refuse("its source is no unicast address");
        line.hasSource = true;
        line.source = *source;
    }
    // The groups are one contiguous block, so both ends decide.
    if (!IsMulticast(line.group) || last > UINT32_MAX || !IsMulticast(line.GroupAt(count - 1)))
        return refuse(count > 1 ? "it holds addresses that are not multicast groups" : "it is no multicast group");
    // Label and kind are set only after every check has passed.
    line.label = f[5];
    line.kind = GroupLineKind::Group;
    return message;
}

} // namespace

// A message of the wrong shape becomes a refused line and not an empty result, so the helper's
// AddGroup still counts it and its own line numbers keep in step with the list sent.
GroupMessage ParseGroup(const std::vector<std::string> &f)
{
    if (f.size() == 7 && f[0] == "group")
        return ParseGroupFields(&f[1]);
    GroupMessage message;
    message.line.kind = GroupLineKind::Refused;
    message.refusal = "it is no group message";
    return message;
}

// An empty source leaves key.source at its default. A source that is malformed or of another
// family than the group gives no key.
std::optional<TrafficKey> KeyOf(const std::string &interface, const std::string &group, const std::string &source)
{
    TrafficKey key;
    key.interface = interface;
    const auto address = GroupAddress::FromString(group);
    if (!address)
        return std::nullopt;
    key.group = *address;
    if (!source.empty()) {
        const auto from = GroupAddress::FromString(source);
        if (!from || from->family != address->family)
            return std::nullopt;
        key.source = *from;
    }
    return key;
}

std::string FormatTraffic(const TrafficReport &r)
{
    // Written straight into one string: the helper writes one such line per
    // changed group every second. Only the texts are escaped; the numbers
    // and addresses hold nothing to escape.
    std::string line = "traffic\t";
    line.reserve(160);
    const auto number = [&](auto value) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        line.append(text, end);
        line += '\t';
    };
    // One digit after the point, so a rate of 12.34 is sent as 12.3.
    const auto rate = [&](double value) {
        char text[48];
        const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
        line.append(text, end);
        line += '\t';
    };
    ((line += Escape(r.interface)) += '\t');
    ((line += Escape(r.group)) += '\t');
    ((line += Escape(r.source)) += '\t');
    number(r.packets);
    number(r.bytes);
    rate(r.packetRate);
    rate(r.byteRate);
    number(r.lastPacketNs);
    number(r.port);
    (line += Escape(JoinList(r.sources))) += '\t';
    // The last field takes no tab: one more would make SplitFields return a thirteenth field, and
    // ParseTraffic accepts exactly 12.
    line += std::to_string(r.moreSources);
    return line;
}

// Interface and group must be there, while an empty source is valid. The addresses are taken over
// as text; KeyOf is what parses them.
std::optional<TrafficReport> ParseTraffic(const std::vector<std::string> &f)
{
    if (f.size() != 12 || f[0] != "traffic" || f[1].empty() || f[2].empty())
        return std::nullopt;
    TrafficReport r;
    r.interface = f[1];
    r.group = f[2];
    r.source = f[3];
    if (!ToNumber(f[4], r.packets) || !ToNumber(f[5], r.bytes) || !ToNumber(f[6], r.packetRate)
        || !ToNumber(f[7], r.byteRate) || !ToNumber(f[8], r.lastPacketNs) || !ToNumber(f[9], r.port)
        || !ToNumber(f[11], r.moreSources))
        return std::nullopt;
    r.sources = SplitList(f[10]);
    return r;
}

std::string FormatQuerier(const QuerierReport &r)
{
    return JoinFields({"querier", r.interface, r.family == AF_INET6 ? "6" : "4", r.querier, r.version,
                       std::to_string(r.intervalSeconds), std::to_string(r.lastQueryNs)});
}

std::optional<QuerierReport> ParseQuerier(const std::vector<std::string> &f)
{
    if (f.size() != 7 || f[0] != "querier" || (f[2] != "4" && f[2] != "6"))
        return std::nullopt;
    QuerierReport r;
    r.interface = f[1];
    r.family = f[2] == "6" ? AF_INET6 : AF_INET;
    r.querier = f[3];
    r.version = f[4];
    if (!ToNumber(f[5], r.intervalSeconds) || !ToNumber(f[6], r.lastQueryNs))
        return std::nullopt;
    return r;
}

std::string SeverityField(LogSeverity severity)
{
    return std::to_string(static_cast<int>(severity));
}

// Anything but 3 and 4 reads as Info, so an unknown severity is not an error.
LogSeverity ParseSeverity(const std::string &field)
{
    if (field == "3")
        return LogSeverity::Error;
    if (field == "4")
        return LogSeverity::Warning;
    return LogSeverity::Info;
}


std::string FormatObserve(uint64_t id, const GroupLine &line, const std::string &interface, int seconds)
{
    // The group's fields are appended after JoinFields, since AppendGroupFields writes its own
    // tabs and escapes the label itself; passed through JoinFields, those tabs would be escaped.
    std::string out = JoinFields({"observe", std::to_string(id), interface, std::to_string(seconds)}) + '\t';
    AppendGroupFields(out, static_cast<uint32_t>(line.lineNumber), line.family, line.group, line.count, line.hasSource,
                      line.source, line.label);
    return out;
}

std::optional<ObserveRequest> ParseObserve(const std::vector<std::string> &f)
{
    if (f.size() != 10 || f[0] != "observe")
        return std::nullopt;
    // A bad group does not make the request fail: its refusal travels inside the GroupMessage. Id,
    // interface and seconds are handed on without a check here.
    return ObserveRequest{f[1], f[2], f[3], ParseGroupFields(&f[4])};
}

std::string FormatObservation(uint64_t id, const Observation &o)
{
    std::vector<std::string> fields{"observation",         std::to_string(id), std::to_string(o.error),
                                    std::to_string(o.packets), JoinList(o.ports),  JoinList(o.sources)};
    // Without a query its four fields are sent empty, so that the later ones keep their positions
    // and the message always has 14 fields.
    if (o.query)
        fields.insert(fields.end(), {o.query->family == AF_INET6 ? "6" : "4", std::to_string(o.query->version),
                                     o.query->querier.ToString(), std::to_string(o.query->intervalSeconds)});
    else
        fields.insert(fields.end(), {"", "", "", ""});
    fields.insert(fields.end(), {std::to_string(o.moreSources), std::to_string(o.otherPackets), JoinList(o.otherSources),
                                 std::to_string(o.otherMoreSources)});
    return JoinFields(fields);
}

std::optional<std::pair<uint64_t, Observation>> ParseObservation(const std::vector<std::string> &f)
{
    if (f.size() != 14 || f[0] != "observation")
        return std::nullopt;
    uint64_t id = 0;
    Observation o;
    if (!ToNumber(f[1], id) || !ToNumber(f[2], o.error) || !ToNumber(f[3], o.packets))
        return std::nullopt;
    for (const std::string &port : SplitList(f[4])) {
        uint16_t value = 0;
        if (!ToNumber(port, value))
            return std::nullopt;
        o.ports.push_back(value);
    }
    o.sources = SplitList(f[5]);
    if (!ToNumber(f[10], o.moreSources) || !ToNumber(f[11], o.otherPackets) || !ToNumber(f[13], o.otherMoreSources))
        return std::nullopt;
    o.otherSources = SplitList(f[12]);
    // An empty family field is the mark for no query, and the other three query fields are then
    // not looked at.
    if (!f[6].empty()) {
        QueryInfo query;
        // Not part of the message, so it is set here.
        query.general = true;
        query.family = f[6] == "6" ? AF_INET6 : AF_INET;
        // Holds an address of either family in network byte order; IPv4 fills only the first 4
        // bytes.
        uint8_t bytes[16];
        if ((f[6] != "4" && f[6] != "6") || !ToNumber(f[7], query.version) || !ToNumber(f[9], query.intervalSeconds)
            || ::inet_pton(query.family, f[8].c_str(), bytes) != 1)
            return std::nullopt;
        query.querier = query.family == AF_INET6 ? AddressKey::FromV6(bytes) : AddressKey::FromV4(bytes);
        o.query = query;
    }
    return std::pair{id, std::move(o)};
}

} // namespace observe
