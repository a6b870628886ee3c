#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct GroupStreams;

// The messages that carry the streams' health from the observing helper to
// its parent (see ObserveProtocol.h for the rest of the protocol):
//   stream <interface> <group> <source> <kind> <sources> <expected> <lost>
//          <late> <duplicates> <jitter s> <ts packets> <continuity errors>
//          <sync errors> <first packet s> <second sources>
//                          one watched group's streams summed: RTP packets
//                          expected and lost, late and duplicate, the
//                          largest jitter (empty while unknown), MPEG-TS
//                          packets and errors, the time from the join to
//                          the first datagram (empty: none yet)
namespace observe {

struct StreamReport {
    std::string interface;
    std::string group;
    std::string source; // empty: any source
    std::string kind;   // of the busiest stream: none, rtp, ts, rtp+ts
    uint32_t sources = 0;
    uint64_t expected = 0;
    uint64_t lost = 0;
    uint64_t late = 0;
    uint64_t duplicates = 0;
    double jitterSeconds = -1; // negative: unknown
    uint64_t tsPackets = 0;
    uint64_t continuityErrors = 0;
    uint64_t syncErrors = 0;
    double firstPacketSeconds = -1; // negative: none since the join
    uint32_t secondSources = 0;

    bool operator==(const StreamReport &) const = default;
};

// The figures of a group's streams, summed (the jitter: the largest).
StreamReport SummariseStreams(const GroupStreams &streams);

// The figures in words, for the diagnosis: the kind, then RTP's loss,
// reordering, duplicates and jitter, MPEG-TS's errors.
std::string StreamSummaryText(const StreamReport &report);
// 10,000 rather than 10000, as people read counts.
std::string GroupedNumber(uint64_t value);

std::string FormatStream(const StreamReport &report);
// Empty when the fields are not a stream line.
std::optional<StreamReport> ParseStream(const std::vector<std::string> &fields);

} // namespace observe
