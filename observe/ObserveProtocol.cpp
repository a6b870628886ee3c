#include "ObserveProtocol.h"

#include <cstdio>
#include <type_traits>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace observe {

std::string Escape(const std::string &field)
{
    std::string out;
    out.reserve(field.size());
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
    return out;
}

std::string Unescape(const std::string &field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char next = field[++i];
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

std::vector<std::vector<std::string>> TakeMessages(std::string &pending)
{
    std::vector<std::vector<std::string>> messages;
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        messages.push_back(SplitFields(pending.substr(start, end - start)));
    pending.erase(0, start);
    return messages;
}

namespace {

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
    line += std::to_string(r.moreSources);
    return line;
}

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

LogSeverity ParseSeverity(const std::string &field)
{
    if (field == "3")
        return LogSeverity::Error;
    if (field == "4")
        return LogSeverity::Warning;
    return LogSeverity::Info;
}


std::string FormatObserve(uint64_t id, const std::string &line, const std::string &interface, int seconds)
{
    return JoinFields({"observe", std::to_string(id), line, interface, std::to_string(seconds)});
}

std::string FormatObservation(uint64_t id, const Observation &o)
{
    std::vector<std::string> fields{"observation",         std::to_string(id), std::to_string(o.error),
                                    std::to_string(o.packets), JoinList(o.ports),  JoinList(o.sources)};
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
    if (!f[6].empty()) {
        QueryInfo query;
        query.general = true;
        query.family = f[6] == "6" ? AF_INET6 : AF_INET;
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
