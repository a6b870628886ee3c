#pragma once

#include <chrono>
#include <thread>

// Polls `done` every 5 ms until it holds or `limit` has passed; whether it held.
template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
