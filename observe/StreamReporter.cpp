#include "StreamReporter.h"

#include <cinttypes>
#include <cstdio>

#include "StreamReport.h"
#include "StreamTable.h"
#include "TrafficCounter.h"

namespace {

constexpr int64_t NsPerSecond = 1000000000;

// 10,000 rather than 10000, as people read counts.
std::string Grouped(uint64_t value)
{
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

std::string Percent(uint64_t part, uint64_t whole)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%", whole == 0 ? 0.0 : 100.0 * double(part) / double(whole));
    return text;
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%" PRIx32, value);
    return text;
}

} // namespace

CStreamReporter::Sample CStreamReporter::Window::Oldest(const Sample &now) const
{
    Sample oldest = now;
    for (const Sample &s : samples)
        if (s.second >= now.second - WindowSeconds && s.second < oldest.second)
            oldest = s;
    return oldest;
}

void CStreamReporter::Window::Record(const Sample &now)
{
    Sample &slot = samples[static_cast<size_t>(now.second % (WindowSeconds + 1))];
    if (slot.second != now.second)
        slot = now;
}

void CStreamReporter::Report(const std::string &interface, const CTrafficCounter &counter, uint64_t dropped,
                             int64_t nowNs, Output &out)
{
    const int64_t second = nowNs / NsPerSecond;
    Window &capture = captures[interface];
    Sample drops;
    drops.second = second;
    drops.dropped = dropped;
    capture.Record(drops);
    const uint64_t windowDrops = dropped - capture.Oldest(drops).dropped;
    if (const auto last = reportedDrops.find(interface); last == reportedDrops.end() || last->second != dropped) {
        reportedDrops[interface] = dropped;
        out.messages.push_back(observe::FormatCapture({interface, dropped}));
    }

    const CStreamTable &table = counter.Streams();
    const auto &groups = counter.Groups().Groups();
    auto &last = reported[interface];
    last.resize(table.Size(), {UINT64_MAX, 0});
    for (size_t i = 0; i < table.Size() && i < groups.size(); ++i) {
        const GroupStreams *streams = table.Streams(i);
        if (!streams)
            continue;
        const std::string group = groups[i].group.ToString();
        const std::string lineSource = groups[i].hasSource ? groups[i].source.ToString() : "";
        uint64_t datagrams = 0;
        for (const SourceStream &s : streams->streams) {
            datagrams += s.health.Datagrams();
            Watch &watch = watches[interface + " " + group + " " + lineSource + " " + s.source.ToString() + " "
                                   + std::to_string(s.port)];
            Alert(interface, group, s, streams->streams, windowDrops, nowNs, watch, out);
        }
        // The first packet's time moves the report too, with no more datagrams.
        const std::pair<uint64_t, int64_t> moved{datagrams, streams->firstPacketNs};
        if (last[i] == moved)
            continue;
        last[i] = moved;
        observe::StreamReport report = observe::SummariseStreams(*streams);
        report.interface = interface;
        report.group = group;
        report.source = lineSource;
        out.messages.push_back(observe::FormatStream(report));
    }
}

void CStreamReporter::Alert(const std::string &interface, const std::string &group, const SourceStream &stream,
                            const std::vector<SourceStream> &all, uint64_t captureDrops, int64_t nowNs,
                            Watch &watch, Output &out)
{
    const CStreamHealth &h = stream.health;
    Sample now;
    now.second = nowNs / NsPerSecond;
    now.expected = h.Rtp().Expected();
    now.lost = h.Rtp().Lost();
    now.tsPackets = h.Ts().Packets();
    now.continuityErrors = h.Ts().ContinuityErrors();
    // A stream seen for the first time, or one that started over (its line's
    // options changed): everything it has counted is new.
    if (now.lost < watch.loggedLost || now.continuityErrors < watch.loggedErrors)
        watch = Watch{};
    if (watch.fresh) {
        watch.fresh = false;
        Sample zero;
        zero.second = now.second - 1;
        watch.window.Record(zero);
    }
    watch.seen = true;
    const Sample oldest = watch.window.Oldest(now);
    watch.window.Record(now);

    const std::string from = " on " + group + " from " + stream.source.ToString();
    const bool rtp = h.Kind() == StreamKind::Rtp || h.Kind() == StreamKind::RtpTs;
    const std::string captureNote =
        captureDrops == 0 ? ""
                          : "; the capture on " + interface + " dropped " + Grouped(captureDrops)
                                + " packets in the same time, so some of this may be its own";
    const auto due = [&](int64_t loggedNs) {
        return linesThisReport < MaxLinesPerReport && (loggedNs == 0 || nowNs - loggedNs >= WindowSeconds * NsPerSecond);
    };
    if (rtp && now.lost > watch.loggedLost && due(watch.lostLoggedNs)) {
        const uint64_t lost = now.lost - oldest.lost;
        const uint64_t expected = now.expected - oldest.expected;
        out.log.push_back({LogSeverity::Warning,
                           "Loss" + from + " (RTP ssrc " + Hex(h.Rtp().Ssrc()) + "): " + Grouped(lost) + " of "
                               + Grouped(expected) + " packets in the last " + std::to_string(WindowSeconds) + " s ("
                               + Percent(lost, expected) + ")" + captureNote});
        watch.loggedLost = now.lost;
        watch.lostLoggedNs = nowNs;
        ++linesThisReport;
    }
    if (now.continuityErrors > watch.loggedErrors && due(watch.errorsLoggedNs)) {
        out.log.push_back({LogSeverity::Warning,
                           "Continuity errors" + from + " (MPEG-TS" + (rtp ? " in RTP ssrc " + Hex(h.Rtp().Ssrc()) : "")
                               + "): " + Grouped(now.continuityErrors - oldest.continuityErrors) + " in "
                               + Grouped(now.tsPackets - oldest.tsPackets) + " TS packets in the last "
                               + std::to_string(WindowSeconds) + " s" + captureNote});
        watch.loggedErrors = now.continuityErrors;
        watch.errorsLoggedNs = nowNs;
        ++linesThisReport;
    }
    if (!watch.announced) {
        watch.announced = true;
        for (const SourceStream &other : all) {
            if (&other == &stream)
                break;
            if (other.port == stream.port && !(other.source == stream.source)) {
                out.log.push_back({LogSeverity::Warning, "Second source on " + group + " port "
                                                             + std::to_string(stream.port) + ": "
                                                             + stream.source.ToString() + " sends as well as "
                                                             + other.source.ToString()});
                break;
            }
        }
    }
}

void CStreamReporter::EndReport()
{
    std::erase_if(watches, [](const auto &entry) { return !entry.second.seen; });
    for (auto &[key, watch] : watches)
        watch.seen = false;
    linesThisReport = 0;
}
