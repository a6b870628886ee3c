// The started programs of program tests: their status, asked more than
// once, and what a still running one is doing.
#include <gtest/gtest.h>

#include <chrono>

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

} // namespace
