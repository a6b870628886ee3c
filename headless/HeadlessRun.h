#pragma once

#include <chrono>

#include "FileDescriptor.h"
#include "MembershipSession.h"
#include "ObserveSession.h"
#include "Settings.h"

class CStderrSink;

// One headless run: joins the groups of the record StartDelay after it is
// made, holds the memberships, joins again after the network changed, and
// ends when a stop signal arrives. Every report goes to the log; nothing is
// ever shown or written back.
class CHeadlessRun {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds StartDelay = CMembershipSession::StartDelay;

    // Takes over the logger's receiver, passing every line on to `sink`,
    // and gives it back to the sink when the run ends.
    // `observeCommand` starts the observing helper (empty: none is started).
    CHeadlessRun(const Settings &settings, CMembershipSession::Environment environment, CStderrSink &sink,
                 std::vector<std::string> observeCommand = {});
    ~CHeadlessRun();

    CHeadlessRun(const CHeadlessRun &) = delete;
    CHeadlessRun &operator=(const CHeadlessRun &) = delete;

    // Runs until a stop signal; returns the process's exit status.
    int Run();

    void OnLog(const char *text);

private:
    void Join();
    Clock::time_point NextDeadline() const;
    void ArmTimer(Clock::time_point deadline);
    void RunDueWork(Clock::time_point now);

    Settings settings;
    CStderrSink &sink;
    FileDescriptor signals;
    FileDescriptor timer;
    CMembershipSession session;
    CObserveSession observe;

    bool joinPending = true;
    Clock::time_point joinAt;
    // Lines that went to the log file since the last flush, and when the first did.
    bool flushPending = false;
    Clock::time_point flushAt;
};
