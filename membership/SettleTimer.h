#pragma once

#include <chrono>
#include <optional>

// When to look at the network after a burst of changes: once it has been
// quiet for a while, but never later than a bound after the burst's first
// change, however long the burst goes on.
class CSettleTimer {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;

    static constexpr std::chrono::milliseconds Quiet{1000};
    static constexpr std::chrono::milliseconds Limit{5000};

    explicit CSettleTimer(Duration quiet = Quiet, Duration limit = Limit) : quiet(quiet), limit(limit) {}

    // A change at `now` starts the quiet wait again.
    void Changed(TimePoint now);
    // When the wait ends; none when no change waits.
    std::optional<TimePoint> Deadline() const { return deadline; }
    // The wait is over (the check ran); the next change starts a new burst.
    void Clear();

private:
    Duration quiet;
    Duration limit;
    std::optional<TimePoint> first;
    std::optional<TimePoint> deadline;
};
