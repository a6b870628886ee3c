#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

// Steps on the steady clock at a fixed period: step n is due at
// start + n * period, whatever the steps before it cost, so that a rate holds
// on a busy machine instead of slowing by the cost of every step.
class Schedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit Schedule(Clock::duration period) : period(period) {}

    // Sleeps until the next step is due. After a stall the steps that fell
    // due in it follow at once, so that the count over time stays the rate.
    void Next() { std::this_thread::sleep_until(start + ++steps * period); }

    // Sleeps until the first step due after now: for a poll, for which the
    // steps missed in a stall are of no use.
    void NextFromNow()
    {
        const long long due = (Clock::now() - start) / period + 1;
        steps = std::max(steps + 1, due);
        std::this_thread::sleep_until(start + steps * period);
    }

private:
    Clock::duration period;
    Clock::time_point start = Clock::now();
    long long steps = 0;
};
