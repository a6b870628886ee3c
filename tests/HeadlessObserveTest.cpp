// The headless program with the observing helper, in namespaces made by the
// test: the log says when a group that had traffic falls silent and when it
// comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <net/if.h>

#include "ChildProcess.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestNetwork.h"
#include "TestSockets.h"

namespace {

using namespace std::chrono_literals;

TEST(HeadlessObserveTest, LogSaysWhenAGroupFallsSilentAndComesBack)
{
    TestNetwork net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    TempDir dir;
    Settings settings;
    settings.multicast.groups = {"239.1.3.1 camera", "239.1.3.2 quiet"};
    ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
    std::unique_ptr<ChildProcess> program;
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        program = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELMORA_HEADLESS, "--settings", dir.File("velmora.json")},
            SpawnOptions{{}, {}, "", dir.File("log.txt"), false});
    }
    const auto logged = [&](const std::string &text) { return ReadFile(dir.File("log.txt")).find(text) != std::string::npos; };
    ASSERT_TRUE(WaitFor([&] { return logged("Watching the traffic of 2 groups and the queriers on vm-join"); }, 60s))
        << ReadFile(dir.File("log.txt"));
    unsigned peerIndex = 0;
    {
        ScopedNetns in(net.peer);
        peerIndex = ::if_nametoindex(TestNetwork::PeerDevice);
    }
    // Sent until the helper has surely counted some: the log line names the count.
    const auto sendSome = [&] {
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(SendFrom(net.peer, peerIndex, TestNetwork::PeerAddress, "239.1.3.1", 5000, "x"));
    };
    sendSome();
    ASSERT_TRUE(WaitFor([&] { return logged("No packets for 239.1.3.1 on vm-join for 10 s after 5 packets"); }, 90s))
        << ReadFile(dir.File("log.txt"));
    sendSome();
    ASSERT_TRUE(WaitFor([&] { return logged("Packets for 239.1.3.1 on vm-join again"); }, 60s))
        << ReadFile(dir.File("log.txt"));
    EXPECT_FALSE(logged("239.1.3.2")) << "a group that never had traffic is not said to fall silent";
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
}

} // namespace
