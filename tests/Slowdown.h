#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// A sanitized build starts and ends programs several times slower; the
// limits of tests that wait for a program grow with it, so that they still
// measure the program, not the instrumentation.
#ifdef VELMORA_SANITIZED
constexpr int Slowdown = 4;
#else
constexpr int Slowdown = 1;
#endif

// How many times longer than on an idle machine work takes here now: the
// wall time that a short computation on this thread needs, over the
// processor time it got. Where other processes keep the cores busy, the
// programs a test waits for get the same share of them as this thread does.
// Measured anew on every call, so that a wait sees the machine as it is when
// the wait begins. Between 1 and MaxBusyFactor.
constexpr double MaxBusyFactor = 16;

inline double BusyFactor()
{
    using namespace std::chrono;
    const auto processorTime = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
    };
    const auto wallStart = steady_clock::now();
    const auto processorStart = processorTime();
    // 20 ms of processor time span several of the scheduler's slices, so one
    // slice that happens to find a core free does not decide; the wall-time
    // cap ends the measure on a machine that gives this thread next to nothing.
    const auto wallCap = duration_cast<steady_clock::duration>(20ms * MaxBusyFactor);
    volatile unsigned sink = 0;
    while (processorTime() - processorStart < 20ms && steady_clock::now() - wallStart < wallCap)
        for (unsigned i = 0; i < 1000; ++i)
            sink = sink + i;
    const double wall = duration<double>(steady_clock::now() - wallStart).count();
    const double used = duration<double>(processorTime() - processorStart).count();
    return used > 0 ? std::clamp(wall / used, 1.0, MaxBusyFactor) : MaxBusyFactor;
}

// A further factor for a machine that is slow in a way the measure above
// does not see (slow disks, an emulated processor): VELMORA_TEST_SLOWDOWN,
// a number of at least 1; 1 when unset or not such a number.
inline double ConfiguredSlowdown()
{
    const char *text = std::getenv("VELMORA_TEST_SLOWDOWN");
    if (!text)
        return 1;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 1 ? value : 1;
}

// A limit for a wait that holds on an idle machine, grown by the sanitizer's
// factor, by how busy the machine is when the wait begins, and by the
// configured factor. `factor`, when given, receives the product.
inline std::chrono::milliseconds ScaledLimit(std::chrono::milliseconds idle, double *factor = nullptr)
{
    const double product = Slowdown * BusyFactor() * ConfiguredSlowdown();
    if (factor)
        *factor = product;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(idle.count() * product));
}

// The limit of one wait: as it holds on an idle machine, and as grown for
// this machine when the limit is made, which is best just before the wait.
// `cap` bounds a wait that counts only part of the time against `scaled`
// (ChildProcess::WaitWhileBusy).
struct WaitLimit {
    static constexpr int CapFactor = 10;

    explicit WaitLimit(std::chrono::milliseconds idleLimit)
        : idle(idleLimit), scaled(ScaledLimit(idle, &factor)), cap(scaled * CapFactor)
    {
    }

    // For a failure message: "limit 3000 ms, here 7200 ms (x 2.4), at most 72000 ms".
    std::string Text() const
    {
        char factorText[16];
        std::snprintf(factorText, sizeof factorText, "%.1f", factor);
        return "limit " + std::to_string(idle.count()) + " ms, here " + std::to_string(scaled.count()) + " ms (x "
            + factorText + "), at most " + std::to_string(cap.count()) + " ms";
    }

    std::chrono::milliseconds idle;
    double factor = 1;
    std::chrono::milliseconds scaled;
    std::chrono::milliseconds cap;
};
