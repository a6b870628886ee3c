#pragma once

#include <chrono>
#include <string>

class CMembershipSession;

// Where a run's metrics go after every join, reload and settled check: the
// metrics file, or a test's record of what was asked.
class CMetricsSink {
public:
    virtual ~CMetricsSink() = default;

    // A settled network check that joined again.
    virtual void CountRejoin() = 0;
    // A reload of the settings file, refused or done.
    virtual void CountReload(bool refused) = 0;
    // Writes the session's counts, stamped `now`; `up` false marks the last
    // write of a run that has ended. Returns an empty text or why it failed.
    virtual std::string Write(const CMembershipSession &session, std::chrono::system_clock::time_point now,
                              bool up = true) = 0;
    // Writes again between checks, keeping the last check's time.
    virtual std::string Refresh(const CMembershipSession &session) = 0;
};
