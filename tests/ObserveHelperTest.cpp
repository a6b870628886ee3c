// The observing helper as a program in namespaces made by the test: as root,
// and as nobody with and without CAP_NET_RAW.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include <poll.h>

#include "JoinGroups.h"
#include "Frames.h"
#include "ObserveClient.h"
#include "TempDir.h"
#include "TestQueries.h"
#include "ObserveReading.h"

namespace {

using namespace std::chrono_literals;

class ObserveHelperTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        network = new TestNetwork6;
        // A copy that nobody may run, whatever the build tree's folders allow.
        folder = new TempDir;
        helper = CopyHelperForOtherUsers(*folder, VELMORA_OBSERVE);
    }
    static void TearDownTestSuite()
    {
        delete network;
        delete folder;
    }
    void SetUp() override
    {
        if (!network->skipReason.empty())
            GTEST_SKIP() << network->skipReason;
    }

    // Starts the helper in the joiner's namespace behind `launcher`, with
    // reports every 50 ms and a querier interval of 1 s.
    bool Start(CObserveClient &client, std::vector<std::string> launcher)
    {
        ScopedNetns in(network->joiner);
        if (!in.entered)
            return false;
        launcher.insert(launcher.end(),
                        {helper, "--report-ms", "50", "--querier-interval", "1", "--querier-response-ms", "500"});
        return client.Start(launcher);
    }

    static uint64_t Packets(const CObserveClient &client, const std::string &group)
    {
        const auto found = client.Traffic().find(*observe::KeyOf(TestNetwork6::JoinerDevice, group, ""));
        return found == client.Traffic().end() ? 0 : found->second.packets;
    }

    static TestNetwork6 *network;
    static TempDir *folder;
    static std::string helper;
};

TestNetwork6 *ObserveHelperTest::network = nullptr;
TempDir *ObserveHelperTest::folder = nullptr;
std::string ObserveHelperTest::helper;

const std::vector<std::string> AsNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups"};

TEST_F(ObserveHelperTest, CountsAndWatchesWithTheCapabilityAndSaysSoWithout)
{
    struct Case {
        const char *name;
        std::vector<std::string> launcher;
        bool permitted;
    };
    std::vector<std::string> nobodyWith = AsNobody, nobodyWithout = AsNobody, asTheService = AsNobody;
    nobodyWith.insert(nobodyWith.end(), {"--inh-caps=+net_raw", "--ambient-caps=+net_raw"});
    // What the unit gives it: the one ambient capability, nothing else in
    // the bounding set, no new privileges.
    asTheService.insert(asTheService.end(), {"--inh-caps=+net_raw", "--ambient-caps=+net_raw",
                                             "--bounding-set=-all,+net_raw", "--no-new-privs"});
    nobodyWithout.insert(nobodyWithout.end(), {"--inh-caps=-all"});
    const std::vector<Case> cases = {
        {"root", {}, true},
        {"nobody with CAP_NET_RAW", nobodyWith, true},
        {"as the service starts it", asTheService, true},
        {"nobody without it", nobodyWithout, false},
    };
    std::unique_ptr<TestSocket> member;
    {
        // The socket belongs to the namespace it is made in.
        ScopedNetns in(network->joiner);
        ASSERT_TRUE(in.entered);
        member = std::make_unique<TestSocket>(AF_INET);
        ip_mreqn request{};
        ::inet_pton(AF_INET, "239.1.2.3", &request.imr_multiaddr);
        request.imr_ifindex = static_cast<int>(network->joinerIndex);
        ASSERT_EQ(::setsockopt(member->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0);
    }
    uint64_t sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, LogSeverity>> logged;
        CObserveClient client([&](const std::string &line, LogSeverity severity) { logged.emplace_back(line, severity); });
        ASSERT_TRUE(Start(client, c.launcher)) << client.Detail();
        if (!c.permitted) {
            ASSERT_TRUE(ReadUntil(client, [&] { return client.Descriptor() < 0; }));
            EXPECT_EQ(client.GetState(), CObserveClient::State::NeedsPermission);
            EXPECT_NE(client.Detail().find("CAP_NET_RAW"), std::string::npos) << client.Detail();
            continue;
        }
        const std::vector<std::string> interfaces = {TestNetwork6::JoinerDevice};
        ASSERT_TRUE(client.SetGroups(PlanJoin({"239.1.2.3 camera", "239.1.2.4"}), interfaces));
        // Two reports after the list went out: the second comes after it was applied.
        const uint64_t ticks = client.Ticks();
        ASSERT_TRUE(ReadUntil(client, [&] { return client.Ticks() >= ticks + 2; })) << client.Detail();
        EXPECT_EQ(client.GetState(), CObserveClient::State::Running);
        // Whatever it was started with, it keeps CAP_NET_RAW (bit 13) alone.
        const std::string status = ReadFile("/proc/" + std::to_string(client.ProcessId()) + "/status");
        for (const char *set : {"CapEff:\t", "CapPrm:\t", "CapInh:\t", "CapAmb:\t"}) {
            const size_t at = status.find(set);
            ASSERT_NE(at, std::string::npos) << set;
            EXPECT_EQ(status.substr(at + std::strlen(set), 16),
                      std::string(set) == "CapEff:\t" || std::string(set) == "CapPrm:\t" ? "0000000000002000"
                                                                                      : "0000000000000000")
                << set;
        }
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, TestNetwork::PeerAddress, "239.1.2.3", 5000, "x"));
        sent += 4;
        // Each helper counts from its own start.
        ASSERT_TRUE(ReadUntil(client, [&] { return Packets(client, "239.1.2.3") >= 4; }));
        EXPECT_EQ(Packets(client, "239.1.2.3"), 4u);
        EXPECT_EQ(client.Traffic().count(*observe::KeyOf(TestNetwork6::JoinerDevice, "239.1.2.4", "")), 0u) << "a silent group";

        // No querier yet: missing after 2.5 s; a query brings it back.
        // Each line for the log comes with its severity.
        const auto logs = [&](const std::string &start, LogSeverity severity) {
            return std::any_of(logged.begin(), logged.end(),
                               [&](const auto &l) { return l.first.rfind(start, 0) == 0 && l.second == severity; });
        };
        EXPECT_TRUE(logs("Watching the traffic of 2 groups and the queriers on vm6-join", LogSeverity::Info));
        ASSERT_TRUE(ReadUntil(
            client, [&] { return logs("No IGMP querier seen on vm6-join for 2 s: switches", LogSeverity::Warning); }));
        ASSERT_TRUE(SendQuery(*network, false, frames::IgmpQuery(3, 5, "0.0.0.0", 2, 1)));
        ASSERT_TRUE(ReadUntil(
            client, [&] { return logs("IGMP querier 192.0.2.2 (IGMPv3) seen again on vm6-join", LogSeverity::Info); }));
        ASSERT_TRUE(ReadUntil(client, [&] { return client.Queriers().count({"vm6-join", AF_INET}) == 1; }));
        EXPECT_EQ(client.Queriers().at({"vm6-join", AF_INET}).querier, TestNetwork::PeerAddress);

        // A look at the wire for the diagnosis: the packets of its own few
        // seconds, and the querier the helper has seen before; a request
        // that names no group is refused.
        std::optional<Observation> look, refused;
        bool lookDone = false, refusedDone = false;
        ASSERT_TRUE(client.Observe(ParseGroupLine("239.1.2.3"), TestNetwork6::JoinerDevice, 1, [&](std::optional<Observation> seen) {
            look = std::move(seen);
            lookDone = true;
        }));
        ASSERT_TRUE(client.Observe(ParseGroupLine("no group"), TestNetwork6::JoinerDevice, 1, [&](std::optional<Observation> seen) {
            refused = std::move(seen);
            refusedDone = true;
        }));
        ASSERT_TRUE(ReadUntil(client, [&] {
            SendFrom(network->peer, network->peerIndex, TestNetwork::PeerAddress, "239.1.2.3", 5001, "x");
            return lookDone && refusedDone;
        }));
        ASSERT_TRUE(look && refused);
        EXPECT_EQ(look->error, 0);
        EXPECT_GE(look->packets, 1u);
        EXPECT_EQ(look->ports, std::vector<uint16_t>{5001});
        EXPECT_EQ(look->sources, std::vector<std::string>{TestNetwork::PeerAddress});
        ASSERT_TRUE(look->query);
        EXPECT_EQ(look->query->querier.ToString(), TestNetwork::PeerAddress);
        EXPECT_EQ(look->query->version, 3);
        EXPECT_EQ(refused->error, EINVAL);
        // The look's streams come along: a payload of no known kind, one source.
        ASSERT_TRUE(look->stream);
        EXPECT_EQ(look->stream->kind, "none");
        EXPECT_EQ(look->stream->sources, 1u);
        EXPECT_FALSE(refused->stream);
        // And the helper's own report of the group's streams, with its time to the first packet.
        ASSERT_TRUE(ReadUntil(client, [&] { return client.Streams().count(*observe::KeyOf("vm6-join", "239.1.2.3", "")) == 1; }));
        EXPECT_EQ(client.Streams().at(*observe::KeyOf("vm6-join", "239.1.2.3", "")).kind, "none");
        EXPECT_GE(client.Streams().at(*observe::KeyOf("vm6-join", "239.1.2.3", "")).firstPacketSeconds, 0.0);
        client.Stop();
        EXPECT_EQ(client.GetState(), CObserveClient::State::Stopped);
    }
    // Every permitted case ran to the end.
    EXPECT_EQ(sent, 12u);
}

} // namespace
