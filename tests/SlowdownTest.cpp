// The limits of waits in program tests: grown by how busy the machine is
// and by the configured factor.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include "ScopedEnv.h"
#include "Slowdown.h"

namespace {

using namespace std::chrono_literals;

// Pins the calling thread to one processor.
bool PinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// Puts the calling thread's processors back as they were when it goes.
class ScopedAffinity {
public:
    ScopedAffinity() { ::pthread_getaffinity_np(::pthread_self(), sizeof saved, &saved); }
    ~ScopedAffinity() { ::pthread_setaffinity_np(::pthread_self(), sizeof saved, &saved); }
    ScopedAffinity(const ScopedAffinity &) = delete;
    ScopedAffinity &operator=(const ScopedAffinity &) = delete;
    cpu_set_t saved;
};

TEST(SlowdownTest, BusyFactorGrowsWhenOtherThreadsShareTheProcessor)
{
    ScopedAffinity restore;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &restore.saved))
        ++cpu;
    ASSERT_LT(cpu, CPU_SETSIZE);
    ASSERT_TRUE(PinTo(cpu));

    // Two threads that never sleep on the same processor: this thread gets a
    // third of it at most, whatever else the machine runs.
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::thread> hogs;
    for (int i = 0; i < 2; ++i)
        hogs.emplace_back([&] {
            PinTo(cpu);
            ++running;
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    // Measured once both hogs run on the processor, not before.
    while (running.load() < 2)
        std::this_thread::yield();
    const double shared = BusyFactor();
    stop = true;
    for (auto &hog : hogs)
        hog.join();

    EXPECT_GE(shared, 2.0) << "three threads on one processor";
    EXPECT_LE(shared, MaxBusyFactor);
    const double alone = BusyFactor();
    EXPECT_GE(alone, 1.0);
    EXPECT_LE(alone, MaxBusyFactor);
    std::printf("[ figures  ] busy factor with two spinning threads on the processor %.2f, without them %.2f\n",
                shared, alone);
}

TEST(SlowdownTest, ConfiguredFactorAcceptsOnlyNumbersOfAtLeastOne)
{
    struct Case {
        std::optional<std::string> value;
        double factor;
    };
    const Case cases[] = {
        {std::nullopt, 1}, {"", 1}, {"3", 3}, {"2.5", 2.5}, {"1", 1},
        {"0.5", 1}, {"0", 1}, {"-4", 1}, {"abc", 1}, {"3x", 1}, {" ", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
        ScopedEnv env("VELMORA_TEST_SLOWDOWN", c.value);
        EXPECT_DOUBLE_EQ(ConfiguredSlowdown(), c.factor);
    }
}

TEST(SlowdownTest, LimitGrowsByEveryFactor)
{
    ScopedEnv env("VELMORA_TEST_SLOWDOWN", "3");
    const WaitLimit limit(1000ms);
    EXPECT_EQ(limit.idle, 1000ms);
    EXPECT_GE(limit.factor, 3.0 * Slowdown) << "at least the configured and the sanitizer's factor";
    EXPECT_LE(limit.factor, 3.0 * Slowdown * MaxBusyFactor);
    EXPECT_NEAR(static_cast<double>(limit.scaled.count()), 1000 * limit.factor, 1.0);
}

} // namespace
