// The started programs of program tests: their status, asked more than
// once, and what a still running one is doing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChildProcessTest, StatusStaysTheSameWhenAskedAgain)
{
    struct Case {
        const char *script;
        int status;
    };
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 128 + SIGKILL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child({"/bin/sh", "-c", c.script});
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(child.Wait(10s), c.status);
        const auto start = Clock::now();
        EXPECT_EQ(child.Wait(10s), c.status) << "asked again";
        EXPECT_EQ(child.Stop(SIGTERM, 10s), c.status) << "stopped after the end";
        EXPECT_LT(Clock::now() - start, 5s) << "an ended child is not waited for again";
        EXPECT_EQ(child.Describe(), "ended with status " + std::to_string(c.status));
    }
}

// A wait ends with the program, not with its limit; one that runs out leaves
// the program running and a later wait still sees its end.
TEST(ChildProcessTest, AWaitEndsWithTheProgramOrRunsOutLeavingItRunning)
{
    ChildProcess child({"/bin/sleep", "60"});
    ASSERT_GT(child.pid, 0);
    const auto start = Clock::now();
    EXPECT_EQ(child.Wait(300ms), -1);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(::kill(child.pid, 0), 0) << "still running";
    ::kill(child.pid, SIGTERM);
    const auto stopped = Clock::now();
    EXPECT_EQ(child.Wait(30s), 128 + SIGTERM);
    EXPECT_LT(Clock::now() - stopped, 10s) << "seen when it ended, not at the limit";
}

TEST(ChildProcessTest, AProgramThatCannotStartIsNeitherSignalledNorWaitedFor)
{
    ChildProcess child({"/nonexistent/program"});
    EXPECT_EQ(child.pid, -1);
    const auto start = Clock::now();
    EXPECT_EQ(child.Stop(SIGTERM, 10s), -1);
    EXPECT_EQ(child.Wait(10s), -1);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(child.Describe(), "not started");
}

TEST(ChildProcessTest, DescribesWhereARunningProgramWaits)
{
    ChildProcess child({"/bin/sleep", "60"});
    ASSERT_GT(child.pid, 0);
    // Once the program sleeps, the kernel says so and, to root, names the
    // wait and shows its stack.
    const std::string sleeping = "process " + std::to_string(child.pid) + " S (sleeping)";
    const bool root = ::geteuid() == 0;
    ASSERT_TRUE(WaitFor([&] {
        const std::string text = child.Describe();
        return text.rfind(sleeping, 0) == 0 && (!root || text.find("nanosleep") != std::string::npos);
    }, 10000ms)) << child.Describe();
    if (root) {
        EXPECT_NE(child.Describe().find("kernel stack: "), std::string::npos) << child.Describe();
    }
    EXPECT_EQ(child.Stop(SIGTERM, 10s), 128 + SIGTERM);
}

// A program that waits by itself uses up the limit; one that computes, as a
// program that a busy machine holds up does, is waited for up to the cap.
TEST(ChildProcessTest, OnlyTheProgramsOwnWaitingCountsAgainstTheLimit)
{
    struct Case {
        std::vector<std::string> command;
        bool held; // by the machine, in the kernel's eyes
    };
    const Case cases[] = {
        {{"/bin/sleep", "60"}, false},
        {{"/bin/sh", "-c", "while :; do :; done"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command.back());
        ChildProcess child(c.command);
        ASSERT_GT(child.pid, 0);
        const auto start = Clock::now();
        EXPECT_FALSE(child.WaitWhileBusy([] { return false; }, 200ms, 2000ms));
        const auto waited = Clock::now() - start;
        if (c.held) {
            EXPECT_GE(waited, 2000ms) << "the cap ends the wait";
        } else {
            EXPECT_LT(waited, 1500ms) << "the limit ends the wait";
        }
        EXPECT_TRUE(child.WaitWhileBusy([] { return true; }, 0ms, 0ms)) << "a condition that holds ends it at once";
    }
}

} // namespace
