#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LogCallback.h"

class CTrafficCounter;
struct SourceStream;

// What the observing helper says of the streams at each report: a stream
// line for each group whose streams moved, the capture's own drops per
// interface, and log lines when a stream's loss or its MPEG-TS continuity
// errors rise (once per rise, at most once per stream in WindowSeconds, and
// at most MaxLinesPerReport in all; a rise held back is told at the next
// chance) and when a second source begins to send to a group and port.
// Loss in a window when the interface's capture dropped packets too says so.
class CStreamReporter {
public:
    static constexpr int WindowSeconds = 10;
    static constexpr size_t MaxLinesPerReport = 20;

    struct LogLine {
        LogSeverity severity;
        std::string text;
    };
    struct Output {
        std::vector<std::string> messages; // stream and capture lines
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
    struct Sample {
        int64_t second = -1;
        uint64_t expected = 0, lost = 0, tsPackets = 0, continuityErrors = 0, dropped = 0;
    };
    // A window of samples, one per second, of counts that only grow.
    struct Window {
        std::array<Sample, WindowSeconds + 1> samples{};
        // The sample at the window's start, given the one now.
        Sample Oldest(const Sample &now) const;
        void Record(const Sample &now);
    };
    struct Watch {
        Window window;
        uint64_t loggedLost = 0, loggedErrors = 0;
        int64_t lostLoggedNs = 0, errorsLoggedNs = 0;
        bool fresh = true;      // not yet in any report
        bool announced = false; // its second source was told
        bool seen = false;      // in the current report
    };
    void Alert(const std::string &interface, const std::string &group, const SourceStream &stream,
               const std::vector<SourceStream> &all, uint64_t captureDrops, int64_t nowNs, Watch &watch,
               Output &out);

    std::map<std::string, Watch> watches;
    std::map<std::string, Window> captures;
    // Per interface, each entry's datagrams and first packet when last told.
    std::map<std::string, std::vector<std::pair<uint64_t, int64_t>>> reported;
    std::map<std::string, uint64_t> reportedDrops;
    size_t linesThisReport = 0;
};
