#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LogCallback.h"

class CTrafficCounter;
struct AddressKey;
struct SourceStream;
struct WatchedGroup;

// What the observing helper says of the streams at each report: a stream
// line for each group whose streams moved, and log lines when a stream's loss or its MPEG-TS continuity
// errors rise (once per rise, at most once per stream in WindowSeconds, and
// at most MaxLinesPerReport in all; a rise held back is told at the next
// chance, with the counts since the stream's last line) and when a second
// source begins to send to a group and port. A line whose time saw the
// interface's capture drop packets too says so.
class CStreamReporter {
public:
    static constexpr int WindowSeconds = 10;
    static constexpr size_t MaxLinesPerReport = 20;

    struct LogLine {
        LogSeverity severity;
        std::string text;
    };
    struct Output {
        std::vector<std::string> messages; // stream lines
        std::vector<LogLine> log;
    };

    // The report of one interface's counter; `dropped` is its capture's
    // drop count so far.
    void Report(const std::string &interface, const CTrafficCounter &counter, uint64_t dropped, int64_t nowNs,
                Output &out);
    // Ends one report: streams not seen in it are forgotten.
    void EndReport();
    // Every group is reported again at the next report (a new list).
    void ReportAllAgain() { reported.clear(); }

private:
    // What the last line about a stream said, or where it began.
    struct Mark {
        int64_t ns = 0;
        uint64_t expected = 0, lost = 0, tsPackets = 0, continuityErrors = 0, dropped = 0;
    };
    struct Watch {
        bool fresh = true; // not yet in any report
        Mark loss, errors;
        bool lossTold = false, errorsTold = false;
        bool announced = false; // its second source was told
        bool seen = false;      // in the current report
    };
    void Alert(const std::string &interface, const AddressKey &group, const SourceStream &stream,
               const std::vector<SourceStream> &all, uint64_t dropped, int64_t nowNs, Watch &watch,
               Output &out);

    // A stream as the bytes of its group, the line's source, its source and
    // port: found without building text, so that a report of a thousand
    // quiet streams costs little, and the same after a new list.
    using StreamKey = std::array<uint8_t, 3 * 17 + 1 + 2>;
    static StreamKey KeyOf(const WatchedGroup &watched, const SourceStream &stream);

    // Per interface.
    std::map<std::string, std::map<StreamKey, Watch>> watches;
    // Per interface and entry, its datagrams and first packet when last told.
    std::map<std::string, std::map<uint32_t, std::pair<uint64_t, int64_t>>> reported;
    size_t linesThisReport = 0;
};
