#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

// Steps on the steady clock at a fixed period: step n is due at
// start + n * period, whatever the steps before it cost, so that a rate holds
// on a busy machine instead of slowing by the cost of every step. Steps that
// fell due while the thread was held up are dropped, not made up in a burst:
// a burst of datagrams could overrun a receive buffer, and a burst of polls
// only takes a core from what is being waited for.
class Schedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit Schedule(Clock::duration period) : period(period) {}

    // Sleeps until the next step is due, the first one after now.
    void Next()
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
