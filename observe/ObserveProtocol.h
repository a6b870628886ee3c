#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GroupLine.h"
#include "Observation.h"
#include "LogCallback.h"

struct PlannedLine;

// The lines the observing helper and its parent exchange over its standard
// input and output. One message per line; fields are separated by a tab,
// and a backslash, tab or line break inside a field is written \\, \t, \n.
//
// Parent to helper:
//   group <line number> <4|6> <group> <count> <source> <label>
//                       a line of the join's plan to watch: <group> is the
//                       first of <count> IPv4 groups (1 for one group and
//                       for IPv6), <source> empty for an any-source line;
//                       the helper parses no list text
//   interface <name>    an interface to watch
//   apply               the groups and interfaces since the last apply
//                       replace the watched ones
//   ping                asks for a tick at once
//   observe <id> <interface> <seconds> <line number> <4|6> <group> <count>
//           <source> <label>
//                       watch one line's traffic (its fields as in a group
//                       message) and the queries on one interface for a few
//                       seconds (the diagnosis's look at the wire); answered
//                       by an observation with <id>
// The helper ends when its input ends.
//
// Helper to parent:
//   ready <report ms> <heartbeat ms>         first: both watches are open
//   needs-permission <detail>                it lacks the capability; it ends
//   log <severity> <text>                    a line for the log (an interface
//                                            that cannot be watched, what an
//                                            apply watches); <severity> is the
//                                            syslog priority: 3, 4 or 6
//   traffic <interface> <group> <source> <packets> <bytes> <packet rate>
//           <byte rate> <last packet ns> <port> <sources> <more sources>
//                                            a group with news; <source> is
//                                            empty for an any-source line,
//                                            <sources> comma-separated
//   querier <interface> <4|6> <address> <version> <interval s> <last query ns>
//   querier-missing <interface> <4|6> <severity> <text for the log>
//   querier-back <interface> <4|6> <severity> <text for the log>
//   observation <id> <error> <packets> <ports> <sources> <query family 4|6>
//           <query version> <querier> <query interval s> <more sources>
//           <other packets> <other sources> <other more sources>
//                                            the answer to observe <id>:
//                                            <error> an errno (0: watched;
//                                            EINVAL, EEXIST, EBUSY, EAGAIN:
//                                            refused, see CWireLooks),
//                                            <ports> and <sources> comma-
//                                            separated, the query's fields
//                                            empty when none was seen; the
//                                            others: the datagrams of sources
//                                            a source-specific line does not
//                                            name (see Observation)
//   dropped <interface> <count>              datagrams the packet ring dropped
//                                            so far, when it rose (and 0 at
//                                            each apply)
//   stream ...                               the streams' health, see StreamReport.h
//   observation-stream <id> stream ...       the streams of look <id>, as a
//                                            stream line, before its observation
//   tick <ns>                                the end of one report, and the
//                                            heartbeat when nothing changed;
//                                            every datagram up to <ns> is
//                                            counted
namespace observe {

// A whole field read as a number: false for an empty field, trailing text or a value out of range.
template <class Number>
bool ToNumber(const std::string &text, Number &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string Escape(const std::string &field);
std::string Unescape(const std::string &field);

// One message line (without its line break) from its fields.
std::string JoinFields(const std::vector<std::string> &fields);
// The fields of one message line (without its line break).
std::vector<std::string> SplitFields(const std::string &line);

// The complete messages at the front of `pending` (bytes as they were read),
// as fields; what is left of an unfinished line stays in `pending`.
std::vector<std::vector<std::string>> TakeMessages(std::string &pending);

// Appends the group message of a planned line (without its line break).
void AppendGroup(std::string &out, const PlannedLine &line, std::string_view label);
// At least the bytes AppendGroup appends for the line, and not much more:
// the queue of a long list is reserved once instead of growing by copies.
size_t GroupMessageBound(const PlannedLine &line, std::string_view label);

// What a group message asks the helper to watch, or why it is refused. The
// helper's input is untrusted: a group outside 224.0.0.0/4 and ff00::/8, a
// range past MaxRangeGroups or leaving them, a source that is no unicast
// address and any malformed field are refused here.
struct GroupMessage {
    // A Group line when taken; its text is the group as a list would write
    // it (source@first-last), for the log.
    GroupLine line;
    std::string refusal; // empty: taken
};
GroupMessage ParseGroup(const std::vector<std::string> &fields);

// What one traffic line carries.
struct TrafficReport {
    std::string interface;
    std::string group;
    std::string source; // empty: any source
    uint64_t packets = 0;
    uint64_t bytes = 0;
    double packetRate = 0;
    double byteRate = 0;
    int64_t lastPacketNs = 0;
    uint16_t port = 0;
    std::vector<std::string> sources;
    uint32_t moreSources = 0;

    bool operator==(const TrafficReport &) const = default;
};

// What a group's reports are kept under: the interface as the helper names
// it (it may watch in another network namespace, where the parent's indexes
// mean nothing), the group and the source (family AF_UNSPEC: any source).
struct TrafficKey {
    std::string interface;
    GroupAddress group;
    GroupAddress source;
    auto operator<=>(const TrafficKey &) const = default;
    bool operator==(const TrafficKey &) const = default;
};
// The key of a report's fields; empty when the group (or a source given) is no address.
std::optional<TrafficKey> KeyOf(const std::string &interface, const std::string &group, const std::string &source);

std::string FormatTraffic(const TrafficReport &report);
// Empty when the fields are not a traffic line.
std::optional<TrafficReport> ParseTraffic(const std::vector<std::string> &fields);

// What one querier line carries.
struct QuerierReport {
    std::string interface;
    int family = 0;
    std::string querier;
    std::string version;
    uint32_t intervalSeconds = 0;
    int64_t lastQueryNs = 0;

    bool operator==(const QuerierReport &) const = default;
};

std::string FormatQuerier(const QuerierReport &report);
std::optional<QuerierReport> ParseQuerier(const std::vector<std::string> &fields);

// The severity as the protocol writes it, and back; a field that is none
// of 3, 4 and 6 reads as Info.
std::string SeverityField(LogSeverity severity);
LogSeverity ParseSeverity(const std::string &field);

std::string FormatObserve(uint64_t id, const GroupLine &line, const std::string &interface, int seconds);
// What an observe message asks for; its group checked as a group message's is.
struct ObserveRequest {
    std::string id, interface, seconds; // as sent: the looks judge them
    GroupMessage group;
};
std::optional<ObserveRequest> ParseObserve(const std::vector<std::string> &fields);
std::string FormatObservation(uint64_t id, const Observation &observation);
// Empty when the fields are not an observation line.
std::optional<std::pair<uint64_t, Observation>> ParseObservation(const std::vector<std::string> &fields);

} // namespace observe
