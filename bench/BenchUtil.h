#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <sched.h>
#include <time.h>
#include <unistd.h>

// Wall-clock seconds of `run`, the median of `repeats` runs.
template <class F>
double MedianSeconds(int repeats, F run)
{
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // An even count gives the upper middle value: of 4 runs, the third smallest. `repeats` must be
    // at least 1.
    return times[times.size() / 2];
}

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// CPU seconds (user and system) the calling thread has used, to the
// nanosecond, as the helper's own is read.
inline double ThreadCpuSeconds()
{
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// CPUs this process may use.
inline unsigned UsableCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 1;
}

// Keeps thread `thread` (0: the calling one; a process's id names its main
// thread) on the `n`th CPU this process may use, counted round them, so that
// a run's threads meet the same caches each time: a reader that happened to
// share the sender's core would find the packets in its own cache, and the
// figure would depend on the scheduler's luck.
inline void PinToCpu(unsigned n, pid_t thread = 0)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) == 0)
        return;
    n %= static_cast<unsigned>(CPU_COUNT(&allowed));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || n-- != 0)
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(thread, sizeof one, &one);
        return;
    }
}

// Where reader `reader` of `readers` runs while a sender holds the first
// CPU (with the kernel's receive path, which runs on the sender's CPU for a
// veth): a CPU of its own where there are enough, else all of them on the
// second. Every reader meets the packets from another core's cache, as a
// reader of a real interface does.
inline unsigned ReaderCpu(unsigned reader, unsigned readers)
{
    return UsableCpus() >= 1 + readers ? 1 + reader : 1;
}

// Resident memory of this process in KiB.
inline long ResidentKiB()
{
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory of this process in MiB.
inline double ResidentMiB() { return ResidentKiB() / 1024.0; }
