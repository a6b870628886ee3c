/*
 * Condenses the health of a group's sources into one StreamReport, and turns such a report into a
 * sentence for people or into a record of fields and back. SummariseStreams leaves interface,
 * group and source unset, yet ParseStream refuses a record without the first two, so they must be
 * filled in before FormatStream. A negative time stands for unknown throughout and travels as an
 * empty field.
 */
#include "StreamReport.h"

#include <algorithm>
#include <cstdio>

#include "ObserveProtocol.h"
#include "StreamKind.h"
#include "StreamTable.h"

namespace observe {

namespace {

// Empty for a negative value, which says "unknown".
std::string Seconds(double value)
{
    if (value < 0)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.9f", value);
    return text;
}

// Undoes Seconds: an empty field becomes -1. A negative number is refused, since Seconds never
// writes one.
bool ReadSeconds(const std::string &field, double &value)
{
    if (field.empty()) {
        value = -1;
        return true;
    }
    return ToNumber(field, value) && value >= 0;
}

} // namespace

StreamReport SummariseStreams(const GroupStreams &group)
{
    StreamReport r;
    r.sources = static_cast<uint32_t>(group.Sources());
    r.secondSources = group.secondSources;
    // A time of 0 means that no packet has come, and the report keeps its default.
    if (group.firstPacketNs != 0)
        r.firstPacketSeconds = double(group.firstPacketNs - group.joinedNs) / 1e9;
    uint64_t busiest = 0;
    r.kind = StreamKindName(StreamKind::None);
    for (const SourceStream &s : group.streams) {
        const CStreamHealth &h = s.health;
        // The kind is that of the source with the most datagrams; on a tie the earlier one stays.
        // A source still at Auto has no kind to give and is passed over. The counts below are
        // summed over all sources, whichever kind wins.
        if (h.Datagrams() > busiest && h.Kind() != StreamKind::Auto) {
            busiest = h.Datagrams();
            r.kind = StreamKindName(h.Kind());
        }
        r.expected += h.Rtp().Expected();
        r.lost += h.Rtp().Lost();
        r.late += h.Rtp().Late();
        r.duplicates += h.Rtp().Duplicates();
        // The worst source's jitter is kept. A source with an unknown clock rate gives -1, which
        // cannot displace a known jitter.
        if (h.Rtp().Started())
            r.jitterSeconds = std::max(r.jitterSeconds, h.Rtp().JitterSeconds());
        r.tsPackets += h.Ts().Packets();
        r.continuityErrors += h.Ts().ContinuityErrors();
        r.syncErrors += h.Ts().SyncErrors();
    }
    return r;
}

std::string GroupedNumber(uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes wherever a multiple of three digits is left: 1234567 has 7 digits, so it
        // gets one at i = 1 and i = 4 and becomes 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

std::string StreamSummaryText(const StreamReport &r)
{
    const bool rtp = r.kind == StreamKindName(StreamKind::Rtp) || r.kind == StreamKindName(StreamKind::RtpTs);
    const bool ts = r.kind == StreamKindName(StreamKind::Ts) || r.kind == StreamKindName(StreamKind::RtpTs);
    std::string text;
    if (rtp) {
        char share[32];
        // With nothing expected the share is 0, which avoids a division by zero; 12 lost of 1200
        // gives 1.00 %.
        std::snprintf(share, sizeof share, "%.2f %%", r.expected ? 100.0 * double(r.lost) / double(r.expected) : 0.0);
        text = "RTP: " + GroupedNumber(r.lost) + " of " + GroupedNumber(r.expected) + " packets lost (" + share + "), "
             + GroupedNumber(r.late) + " late, " + GroupedNumber(r.duplicates) + " duplicate";
        if (r.jitterSeconds >= 0) {
            char jitter[32];
            std::snprintf(jitter, sizeof jitter, ", jitter %.2f ms", r.jitterSeconds * 1000);
            text += jitter;
        }
    }
    // For rtp+ts both parts appear, the RTP one first, joined by a semicolon.
    if (ts)
        text += std::string(text.empty() ? "" : "; ") + "MPEG-TS: " + GroupedNumber(r.continuityErrors)
              + " continuity errors and " + GroupedNumber(r.syncErrors) + " sync byte errors in "
              + GroupedNumber(r.tsPackets) + " TS packets";
    if (text.empty())
        text = "neither RTP nor MPEG-TS; its packets are counted only";
    if (r.sources > 1)
        text += "; " + std::to_string(r.sources) + " sources";
    return text;
}

std::string FormatStream(const StreamReport &r)
{
    // Sixteen fields, the tag included. ParseStream reads them by position, so a field added or
    // moved here needs the same change there, and in its count.
    return JoinFields({"stream", r.interface, r.group, r.source, r.kind, std::to_string(r.sources),
                       std::to_string(r.expected), std::to_string(r.lost), std::to_string(r.late),
                       std::to_string(r.duplicates), Seconds(r.jitterSeconds), std::to_string(r.tsPackets),
                       std::to_string(r.continuityErrors), std::to_string(r.syncErrors),
                       Seconds(r.firstPacketSeconds), std::to_string(r.secondSources)});
}

std::optional<StreamReport> ParseStream(const std::vector<std::string> &f)
{
    // An empty source is accepted, and the kind is taken as text without a check against the known
    // names.
    if (f.size() != 16 || f[0] != "stream" || f[1].empty() || f[2].empty())
        return std::nullopt;
    StreamReport r;
    r.interface = f[1];
    r.group = f[2];
    r.source = f[3];
    r.kind = f[4];
    // One unreadable number rejects the whole record, so the caller never gets a half-filled
    // report.
    if (!ToNumber(f[5], r.sources) || !ToNumber(f[6], r.expected) || !ToNumber(f[7], r.lost)
        || !ToNumber(f[8], r.late) || !ToNumber(f[9], r.duplicates) || !ReadSeconds(f[10], r.jitterSeconds)
        || !ToNumber(f[11], r.tsPackets) || !ToNumber(f[12], r.continuityErrors) || !ToNumber(f[13], r.syncErrors)
        || !ReadSeconds(f[14], r.firstPacketSeconds) || !ToNumber(f[15], r.secondSources))
        return std::nullopt;
    return r;
}

} // namespace observe
