#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <poll.h>

#include "BenchUtil.h"
#include "TrafficWatch.h"

// Drains the first interface of `watch` while `running`, as the helper
// does; the thread's CPU seconds meanwhile.
inline double DrainWhile(CTrafficWatch &watch, const std::atomic<bool> &running)
{
    const double start = ThreadCpuSeconds();
    while (running) {
        pollfd fd{watch.Interfaces()[0].capture->Descriptor(), POLLIN, 0};
        ::poll(&fd, 1, 100);
        watch.Drain();
    }
    return ThreadCpuSeconds() - start;
}

// Runs `send` on a thread of its own for `seconds` (it sends while its flag
// holds), lets the last blocks of the rings be handed over, then clears
// `running` for the readers; the wall-clock seconds from the first send.
inline double SendFor(int seconds, const std::function<void(std::atomic<bool> &sending)> &send,
                      std::atomic<bool> &running)
{
    std::atomic<bool> sending = true;
    std::thread sender([&] { send(sending); });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sending = false;
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    running = false;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
