#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileDescriptor.h"
#include "LogCallback.h"
#include "MembershipService.h"
#include "MetricsFile.h"
#include "ObserveSession.h"
#include "Settings.h"

class CStderrSink;

// One headless run: joins the groups of the record StartDelay after it is
// made, holds the memberships, joins again after the network changed,
// reads the settings file again on SIGHUP and ends on SIGTERM or SIGINT.
// Every report goes to the log; nothing is ever shown or written back.
class CHeadlessRun {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds StartDelay = CMembershipSession::StartDelay;

    struct Options {
        // Read again, strictly, on SIGHUP; empty: SIGHUP ends the run.
        std::string settingsFile;
        // Written after every join, reload and settled network check, and
        // every MetricsRefresh between them; empty: none.
        std::string metricsFile;
        // Tells the service manager ("READY=1", "STATUS=..."); empty: nobody to tell.
        std::function<void(const std::string &message)> notify;
        // Starts the observing helper; empty: none is started.
        std::vector<std::string> observeCommand;
        // What the metrics file holds beyond the counts (per-group series, their limit).
        MetricsOptions metricsOptions;
        // Where the queriers the helper sees are recorded for a diagnosis (see querier_record); empty: nowhere.
        std::string querierRecord;
    };
    // The metrics file is also written this long after its last write, so
    // that the helper's counters move and the file's age tells whether the
    // run is alive: a killed run cannot say so itself.
    static constexpr std::chrono::seconds MetricsRefresh = CMetricsFile::RefreshInterval;

    // Takes over the logger's receiver, passing every line on to `sink`,
    // and gives it back to the sink when the run ends. The record is kept;
    // a caller done with its own moves it in, so that a long list is held once.
    CHeadlessRun(Settings settings, CMembershipSession::Environment environment, CStderrSink &sink,
                 Options options);
    ~CHeadlessRun();

    CHeadlessRun(const CHeadlessRun &) = delete;
    CHeadlessRun &operator=(const CHeadlessRun &) = delete;

    // Runs until a stop signal; returns the process's exit status.
    int Run();

    void OnLog(const char *text, LogSeverity severity);

private:
    void Join();
    void Reload();
    // Tells the service manager the status after a join, reload or check.
    void OnOutcome(const ServiceEvent &event);
    // What the service manager shows as the status.
    std::string StatusLine() const;
    // Writes the metrics file again between checks, keeping the last check's time.
    void RefreshMetrics();
    bool Observing() const;
    Clock::time_point NextDeadline() const;
    void ArmTimer(Clock::time_point deadline);
    void RunDueWork(Clock::time_point now);
    void Notify(const std::string &message) const;
    // Whether the list holds nothing but blank lines and comments.
    static bool ListsNoGroups(const Settings &settings);

    Settings settings;
    CStderrSink &sink;
    Options options;
    FileDescriptor signals;
    FileDescriptor timer;
    CMembershipService service;
    // The helper's session, owned by the service, polled here.
    CObserveSession &observe;

    bool noGroups = false;
    bool joinPending = true;
    bool ready = false;
    std::optional<Clock::time_point> refreshAt;
    // When the helper's traffic figures last changed, so that the file
    // follows traffic on time and an idle run rides on the heartbeat.
    uint64_t trafficGeneration = 0;
    Clock::time_point trafficChangedAt{};
    Clock::time_point joinAt;
    // Lines that went to the log file since the last flush, and when the first did.
    bool flushPending = false;
    Clock::time_point flushAt;
};
