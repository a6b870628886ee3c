/*
 * Turns the stream tables of the interfaces' counters into stream lines for groups whose figures
 * changed and warnings about loss, MPEG-TS errors and second sources. Report runs per interface
 * and hands each stream to Alert, which compares its counters with the marks in its Watch;
 * EndReport then closes the round for all interfaces together. `reported` remembers stream lines
 * by entry number, `watches` remembers warnings by the stream's own bytes, so clearing the first
 * repeats lines without repeating warnings.
 */
#include "StreamReporter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "StreamReport.h"
#include "StreamTable.h"
#include "TrafficCounter.h"

namespace {

constexpr int64_t NsPerSecond = 1000000000;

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

// Three 17-byte fields of family and address start at 0, 17 and 34, then come a flag and the port,
// high byte first: port 5004 is stored as 19, 140. `key` must start zeroed: stray bytes in an
// unused source field would make a known stream look new.
CStreamReporter::StreamKey CStreamReporter::KeyOf(const WatchedGroup &watched, const SourceStream &stream)
{
    StreamKey key{};
    const auto put = [&](size_t at, const AddressKey &address) {
        key[at] = address.family;
        std::memcpy(key.data() + at + 1, address.bytes.data(), address.bytes.size());
    };
    put(0, watched.group);
    if (watched.hasSource)
        put(17, watched.source);
    put(34, stream.source);
    key[51] = watched.hasSource;
    key[52] = uint8_t(stream.port >> 8);
    key[53] = uint8_t(stream.port);
    return key;
}

void CStreamReporter::Report(const std::string &interface, const CTrafficCounter &counter, uint64_t dropped,
                             int64_t nowNs, Output &out)
{
    auto &last = reported[interface];
    auto &interfaceWatches = watches[interface];
    counter.Streams().ForEach([&](uint32_t entry, const GroupStreams &group) {
        const GroupStreams *streams = &group;
        const WatchedGroup watched = counter.Groups().At(entry);
        // What the group's stream line says moves only with these, each of
        // which only grows: the RTP and TS packets read, the streams and
        // second sources, and (with several streams, one of which names the
        // kind by its share) the datagrams. Their sum is the same only when
        // each is, so that a group of plain datagrams sends its line once,
        // not once a second.
        uint64_t read = streams->streams.size() + streams->secondSources;
        for (const SourceStream &s : streams->streams) {
            const CStreamHealth &h = s.health;
            read += h.Rtp().Received() + h.Rtp().Duplicates() + h.Ts().Packets() + h.Unreadable();
            if (streams->streams.size() > 1)
                read += h.Datagrams();
            Watch &watch = interfaceWatches[KeyOf(watched, s)];
            // Comes before the early return below: a rise held back earlier can fall due in a
            // report where none of the group's figures moved.
            Alert(interface, watched.group, s, streams->streams, dropped, nowNs, watch, out);
        }
        // The first packet's time moves the report too, with no more datagrams.
        const std::pair<uint64_t, int64_t> moved{read, streams->firstPacketNs};
        const auto told = last.find(entry);
        if (told != last.end() && told->second == moved)
            return;
        last[entry] = moved;
        observe::StreamReport report = observe::SummariseStreams(*streams);
        report.interface = interface;
        report.group = watched.group.ToString();
        report.source = watched.hasSource ? watched.source.ToString() : "";
        out.messages.push_back(observe::FormatStream(report));
    });
}

void CStreamReporter::Alert(const std::string &interface, const AddressKey &group, const SourceStream &stream,
                            const std::vector<SourceStream> &all, uint64_t dropped, int64_t nowNs, Watch &watch,
                            Output &out)
{
    const CStreamHealth &h = stream.health;
    // Filled by position, so the order must follow the fields of Mark; five of them are uint64_t,
    // and a swap would still compile.
    Mark now{nowNs, h.Rtp().Expected(), h.Rtp().Lost(), h.Ts().Packets(), h.Ts().ContinuityErrors(), dropped};
    // A stream that started over (its line's options changed) is a new one.
    if (now.lost < watch.loss.lost || now.continuityErrors < watch.errors.continuityErrors)
        watch = Watch{};
    if (watch.fresh) {
        // Everything a new stream has counted is new; it began about one report ago.
        watch.fresh = false;
        Mark begun;
        begun.ns = nowNs - NsPerSecond;
        // The counts start at zero but the drops at the present figure: what the capture dropped
        // before the stream began is not held against it.
        begun.dropped = dropped;
        watch.loss = watch.errors = begun;
    }
    watch.seen = true;

    // Made only for a line: most reports have none.
    const auto from = [&] { return " on " + group.ToString() + " from " + stream.source.ToString(); };
    const bool rtp = h.Kind() == StreamKind::Rtp || h.Kind() == StreamKind::RtpTs;
    // Rounds up to whole seconds, at least 1: a mark 10.2 s old reads as 11 s.
    const auto since = [&](const Mark &mark) {
        const int64_t seconds = (nowNs - mark.ns + NsPerSecond - 1) / NsPerSecond;
        return " in the last " + std::to_string(std::max<int64_t>(1, seconds)) + " s";
    };
    const auto captureNote = [&](const Mark &mark) {
        return dropped <= mark.dropped ? std::string()
                                       : "; the capture on " + interface + " dropped " + observe::GroupedNumber(dropped - mark.dropped)
                                             + " packets meanwhile, so some of this may be its own";
    };
    // The cap on lines holds for a first line too; only the wait is waived. After a line at 100 s
    // the next is due from 110 s.
    const auto due = [&](const Mark &mark, bool first) {
        return linesThisReport < MaxLinesPerReport && (first || nowNs - mark.ns >= WindowSeconds * NsPerSecond);
    };
    // The mark moves only when a line is written, so a rise that is not yet due stays in the
    // difference. With 5 lost of 1,000 at the mark and 12 of 2,000 now, the line says 7 of 1,000
    // packets (0.70 %).
    if (rtp && now.lost > watch.loss.lost && due(watch.loss, !watch.lossTold)) {
        const uint64_t lost = now.lost - watch.loss.lost;
        const uint64_t expected = now.expected - watch.loss.expected;
        out.log.push_back({LogSeverity::Warning, "Loss" + from() + " (RTP ssrc " + Hex(h.Rtp().Ssrc()) + "): "
                                                     + observe::GroupedNumber(lost) + " of " + observe::GroupedNumber(expected) + " packets"
                                                     + since(watch.loss) + " (" + Percent(lost, expected) + ")"
                                                     + captureNote(watch.loss)});
        watch.loss = now;
        watch.lossTold = true;
        ++linesThisReport;
    }
    // Has its own mark and told flag, so a loss line just written does not delay this one, though
    // both draw on the same cap.
    if (now.continuityErrors > watch.errors.continuityErrors
        && due(watch.errors, !watch.errorsTold)) {
        out.log.push_back({LogSeverity::Warning,
                           "Continuity errors" + from() + " (MPEG-TS" + (rtp ? " in RTP ssrc " + Hex(h.Rtp().Ssrc()) : "")
                               + "): " + observe::GroupedNumber(now.continuityErrors - watch.errors.continuityErrors) + " in "
                               + observe::GroupedNumber(now.tsPackets - watch.errors.tsPackets) + " TS packets"
                               + since(watch.errors) + captureNote(watch.errors)});
        watch.errors = now;
        watch.errorsTold = true;
        ++linesThisReport;
    }
    // Looked at once per Watch, whether or not a second source is found. Only streams ahead of
    // this one in `all` are compared, so of two sources on a port the later one raises the line.
    // `stream` must be an element of `all`, as the loop stops at its address.
    if (!watch.announced) {
        watch.announced = true;
        for (const SourceStream &other : all) {
            if (&other == &stream)
                break;
            if (other.port == stream.port && !(other.source == stream.source)) {
                out.log.push_back({LogSeverity::Warning, "Second source on " + group.ToString() + " port "
                                                             + std::to_string(stream.port) + ": "
                                                             + stream.source.ToString() + " sends as well as "
                                                             + other.source.ToString()});
                break;
            }
        }
    }
}

// Call it once, after the Report of every interface: the line cap spans them all, and an interface
// left out of the round loses its watches.
void CStreamReporter::EndReport()
{
    for (auto &[interface, streams] : watches) {
        // Erasing must come before the flags are cleared, or every watch would go.
        std::erase_if(streams, [](const auto &entry) { return !entry.second.seen; });
        for (auto &[key, watch] : streams)
            watch.seen = false;
    }
    std::erase_if(watches, [](const auto &entry) { return entry.second.empty(); });
    linesThisReport = 0;
}
