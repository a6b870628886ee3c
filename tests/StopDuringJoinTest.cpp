// A stop signal in the middle of a long start-up join, against the real
// program without a window in a test network: the join ends between two
// requests, the program ends with status 0, and nothing stays joined.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <sys/resource.h>

#include "ChildProcess.h"
#include "KernelGroups.h"
#include "Settings.h"
#include "SharedNetwork.h"
#include "TempDir.h"

namespace {

class StopDuringJoinTest : public SharedNetworkTest<TestNetwork> {};

// Ours: 239.40.0.0 to 239.43.255.255 on the test device.
size_t Held()
{
    size_t n = 0;
    for (const KernelGroup &group : ReadKernelGroups(AF_INET)) {
        const uint32_t address = ntohl(group.group.v4.s_addr);
        n += group.device == TestNetwork::JoinerDevice && address >> 18 == (0xef280000u >> 18);
    }
    return n;
}

std::string FileText(const std::string &name)
{
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(StopDuringJoinTest, SigtermEndsTheStartUpJoinBetweenTwoRequests)
{
    // As many /16 lines as the open-file limit lets the program join, up to
    // four: 20 groups a socket, and the program keeps some descriptors free.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const size_t sockets = files.rlim_max == RLIM_INFINITY ? 1u << 20 : files.rlim_max;
    const size_t lines = std::min<size_t>(4, sockets > 200 ? (sockets - 200) * 20 / 65536 : 0);
    if (lines == 0)
        GTEST_SKIP() << "Skipped: needs an open-file limit above 3,500 for a /16 (it is " << sockets << ")";
    const size_t total = lines * 65536;
    TempDir dir;
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups.clear();
    for (size_t i = 0; i < lines; ++i)
        settings.multicast.groups.push_back("239." + std::to_string(40 + i) + ".0.0/16");
    ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);

    SpawnOptions options;
    options.err = dir.File("stderr.log");
    ChildProcess child({VELMORA_HEADLESS, "--settings", dir.File("velmora.json")}, options);
    ASSERT_GT(child.pid, 0);
    // The join is under way once the kernel lists some of its groups.
    ASSERT_TRUE(WaitFor([] { return Held() >= 2000; }, std::chrono::seconds(60)));
    EXPECT_EQ(child.Stop(SIGTERM, std::chrono::seconds(120)), 0);
    EXPECT_EQ(Held(), 0u) << "every membership goes with the program";

    const std::string log = FileText(dir.File("stderr.log"));
    const size_t stopped = log.find("Join stopped: ");
    ASSERT_NE(stopped, std::string::npos) << log;
    const size_t requested = std::stoul(log.substr(stopped + 14));
    EXPECT_GE(requested, 2000u);
    EXPECT_LT(requested, total);
    EXPECT_NE(log.find(" of " + std::to_string(total) + " groups requested"), std::string::npos) << log;
    EXPECT_NE(log.find("Stopped by SIGTERM"), std::string::npos) << log;
    EXPECT_EQ(log.find("Joined "), std::string::npos) << "the join did not run to its end";
}

} // namespace
