// The joining interface leaves and comes back with the same index, against
// the real kernel in namespaces the test makes: moved to another namespace
// and back, and deleted and made again with its index pinned. The sockets of
// the first join still hold records for that index; the memberships must be
// back and stay back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>

#include <net/if.h>
#include <poll.h>

#include "Log.h"
#include "MembershipSession.h"
#include "Settings.h"
#include "SessionLoop.h"
#include "SharedNetwork.h"
#include "TestNetwork6.h"

namespace {

using namespace std::chrono_literals;
using Clock = CMembershipSession::Clock;

// Runs a membership session through the loss and return of its interface, once for each parameter
// set. The fixture builds a session with fresh groups and records its log lines; the test joins,
// takes the interface away and back with ip commands, and then drives the session until the kernel
// lists every group again. Success is judged from the kernel's tables, read apart from the
// session, and only afterwards from the session's log and status text. The second namespace is
// shared by the whole suite, while session, settings and log belong to one case.
enum class Return { MovedAway, RemadeWithIndex };

// `name` becomes the end of the test's name, and `family` picks both the form of the group
// addresses and the kernel table that is read.
struct ReturnCase {
    const char *name;
    Return how;
    int family;
    size_t groups;
};

// The IPv6 groups the kernel lists on `device`, from /proc/net/igmp6 read here
// with a reader of its own (index, device, 32 hex digits, ...).
std::set<std::string> Igmp6Groups(const std::string &device)
{
    std::set<std::string> groups;
    // thread-self follows the calling thread's network namespace, where /proc/self would show that
    // of the main thread.
    FILE *file = std::fopen("/proc/thread-self/net/igmp6", "r");
    if (!file)
        return groups;
    // Each buffer has one byte more than its width in the format below, for the closing zero: 16 +
    // 1 and 32 + 1.
    char name[IFNAMSIZ + 1] = {};
    char hex[33] = {};
    int index = 0;
    // The rest of the line is skipped by %*, which does not count as a conversion, so a full line
    // gives 3. The newline left over is passed by the next %d.
    while (std::fscanf(file, "%d %16s %32s %*[^\n]", &index, name, hex) == 3) {
        if (device != name)
            continue;
        in6_addr address{};
        for (int i = 0; i < 16; ++i) {
            unsigned byte = 0;
            // Two digits make one byte: for "ff3e...", i = 0 reads ff and i = 1 reads 3e.
            std::sscanf(hex + 2 * i, "%2x", &byte);
            address.s6_addr[i] = static_cast<uint8_t>(byte);
        }
        char text[INET6_ADDRSTRLEN] = {};
        groups.insert(::inet_ntop(AF_INET6, &address, text, sizeof text));
    }
    std::fclose(file);
    return groups;
}

class InterfaceReturnTest : public SharedNetworkTest<TestNetwork6>, public ::testing::WithParamInterface<ReturnCase> {
protected:
    static void SetUpTestSuite()
    {
        SharedNetworkTest::SetUpTestSuite();
        if (network->skipReason.empty()) {
            away = "velmora-away-" + std::to_string(::getpid());
            // An empty name marks that the namespace was not made: SetUp then fails each case, and
            // the suite's end deletes nothing.
            if (!network->Run({"ip netns add " + away}))
                away.clear();
        }
    }

    static void TearDownTestSuite()
    {
        // Comes before the base's teardown, because the command still needs `network`.
        if (!away.empty())
            network->Run({"ip netns del " + away});
        SharedNetworkTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        SharedNetworkTest::SetUp();
        // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
        // asked for here.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_FALSE(away.empty()) << network->skipReason;
        CMembershipSession::Environment environment = CMembershipSession::Environment::System();
        environment.log = [this](const std::string &text, LogSeverity) {
            logged.push_back(text);
            // With the time, so that a slow return shows where the time went.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
            // Seconds are cut to their last three digits: 1234567 ms prints as 234.567. The test
            // prints the moment of return in the same form, so the lines can be compared.
            std::printf("  %lld.%03lld %s\n", static_cast<long long>(ms.count() / 1000 % 1000),
                        static_cast<long long>(ms.count() % 1000), text.c_str());
        };
        session = std::make_unique<CMembershipSession>(std::move(environment));
        settings.multicast.bindAddress = TestNetwork6::JoinerAddress;
        settings.multicast.groups.clear();
        // Each case its own groups, so that a membership left over from an
        // earlier case cannot count.
        static int block = 0;
        // Counts from 1, which matters for IPv6: with block 0 the text ff3e::0:1 would not equal
        // the ff3e::1 that inet_ntop writes, and Held() compares text.
        ++block;
        for (size_t i = 0; i < GetParam().groups; ++i) {
            char text[64];
            if (GetParam().family == AF_INET6)
                std::snprintf(text, sizeof text, "ff3e::%x:%zx", block, i + 1);
            else
                std::snprintf(text, sizeof text, "239.%d.%zu.%zu", 100 + block, i / 250, i % 250 + 1);
            settings.multicast.groups.push_back(text);
        }
    }

    void TearDown() override
    {
        // The session's log callback appends to `logged`, which is declared after `session` and so
        // would be destroyed first. Ending the session here keeps the callback from outliving its
        // target.
        session.reset();
        SharedNetworkTest::TearDown();
        CSingleton<CLog>::Destroy();
    }

    // Counts configured groups the kernel lists on the joiner's device. Other groups there, such
    // as ff02::1, do not count, and several users of one group count once.
    size_t Held()
    {
        std::set<std::string> listed;
        if (GetParam().family == AF_INET6) {
            listed = Igmp6Groups(TestNetwork6::JoinerDevice);
        } else {
            const auto tables = IgmpMemberships();
            if (const auto device = tables.find(TestNetwork6::JoinerDevice); device != tables.end())
                for (const auto &[group, users] : device->second)
                    listed.insert(group);
        }
        size_t held = 0;
        for (const std::string &group : settings.multicast.groups)
            held += listed.count(group);
        return held;
    }

    bool AllHeld() { return Held() == settings.multicast.groups.size(); }

    template <class Predicate>
    bool RunUntil(Predicate done, std::chrono::milliseconds limit)
    {
        return RunSessionUntil(*session, done, limit);
    }

    // The joiner's end with its addresses, up, with the multicast route.
    bool Configure()
    {
        const std::string in = TestNetwork::In(network->joiner);
        const std::string dev = std::string(" dev ") + TestNetwork6::JoinerDevice;
        // The route comes last because the kernel refuses one through a device that is down. nodad
        // makes the IPv6 address usable at once, without the wait for duplicate address detection.
        return network->Run({
            in + "ip addr add " + TestNetwork6::JoinerAddress + "/24" + dev,
            in + "ip -6 addr add " + TestNetwork6::JoinerAddress6 + "/64" + dev + " nodad",
            in + "ip link set" + dev + " up",
            in + "ip route add 224.0.0.0/4" + dev,
        });
    }

    bool MoveAwayAndBack()
    {
        const std::string device = TestNetwork6::JoinerDevice;
        // The second command runs in the other namespace, as the device is visible only there by
        // then. A move strips addresses and routes, hence Configure() afterwards.
        return network->Run({
                   TestNetwork::In(network->joiner) + "ip link set " + device + " netns " + away,
                   TestNetwork::In(away) + "ip link set " + device + " netns " + network->joiner,
               })
            && Configure();
    }

    bool RemakeWithIndex(unsigned index)
    {
        const std::string inPeer = TestNetwork::In(network->peer);
        const std::string peerDev = std::string(" dev ") + TestNetwork6::PeerDevice;
        // Deleting one end of a veth pair deletes the other too, so the peer's addresses and route
        // are set up again as well. The index is pinned for the joiner's end only.
        return network->Run({
                   TestNetwork::In(network->joiner) + "ip link del " + TestNetwork6::JoinerDevice,
                   "ip link add " + std::string(TestNetwork6::JoinerDevice) + " index " + std::to_string(index)
                       + " netns " + network->joiner + " type veth peer name " + TestNetwork6::PeerDevice
                       + " netns " + network->peer,
                   inPeer + "ip addr add " + TestNetwork6::PeerAddress + "/24" + peerDev,
                   inPeer + "ip addr add " + TestNetwork6::PeerOtherAddress + "/24" + peerDev,
                   inPeer + "ip -6 addr add " + TestNetwork6::PeerAddress6 + "/64" + peerDev + " nodad",
                   inPeer + "ip link set" + peerDev + " up",
                   inPeer + "ip route add 224.0.0.0/4" + peerDev,
               })
            && Configure();
    }

    size_t Count(const std::string &text) const
    {
        size_t n = 0;
        // The whole line must match; a longer message containing the text is not counted.
        for (const std::string &line : logged)
            n += line == text;
        return n;
    }

    static inline std::string away;
    Settings settings;
    std::unique_ptr<CMembershipSession> session;
    std::vector<std::string> logged;
};

TEST_P(InterfaceReturnTest, MembershipsAreBackAndStayBack)
{
    const ReturnCase &c = GetParam();
    const unsigned index = ::if_nametoindex(TestNetwork6::JoinerDevice);
    ASSERT_NE(index, 0u);
    session->Join(settings, JoinOrigin::Startup);
    ASSERT_TRUE(AllHeld()) << Held() << " of " << c.groups;

    ASSERT_TRUE(c.how == Return::MovedAway ? MoveAwayAndBack() : RemakeWithIndex(index)) << network->skipReason;
    ASSERT_EQ(::if_nametoindex(TestNetwork6::JoinerDevice), index) << "the interface must come back with its index";
    // Guards the wait below: if old memberships were still listed, AllHeld() would be true at once
    // and prove nothing.
    ASSERT_EQ(Held(), 0u) << "the kernel dropped the memberships with the interface";

    // Taken after the ip commands, so the measured time is the session's and not that of the
    // setup.
    const auto back = Clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(back.time_since_epoch());
    std::printf("  %lld.%03lld interface back\n", static_cast<long long>(ms.count() / 1000 % 1000),
                static_cast<long long>(ms.count() % 1000));
    const bool allBack = RunUntil([&] { return AllHeld(); }, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
    ASSERT_TRUE(allBack) << Held() << " of " << c.groups << " held";
    RecordProperty("back_ms", static_cast<int>(took.count()));
    std::printf("%s: all %zu groups back after %lld ms\n", c.name, c.groups, static_cast<long long>(took.count()));

    // The program goes on running: nothing it does later may drop them.
    size_t lowest = c.groups;
    // The predicate never ends the wait, so the session runs for the full 10 seconds while the
    // minimum is kept. A dip from 50 to 49 and back still leaves 49.
    RunUntil([&] {
        lowest = std::min(lowest, Held());
        return false;
    }, 10s);
    EXPECT_EQ(lowest, c.groups) << "memberships went missing after they were back";
    // Exactly one such line: a second rejoin of all groups would make it 2, and a rejoin in parts
    // would log other numbers.
    EXPECT_EQ(Count("Network change: joined " + std::to_string(c.groups) + " groups again"), 1u);
    EXPECT_EQ(session->StatusText(), std::to_string(c.groups) + " of " + std::to_string(c.groups) + " groups joined");
}

// Both ways of returning, both families and both sizes give eight cases. The names must be unique
// and hold only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Returns, InterfaceReturnTest,
    ::testing::Values(ReturnCase{"MovedAway4x50", Return::MovedAway, AF_INET, 50},
                      ReturnCase{"MovedAway4x1000", Return::MovedAway, AF_INET, 1000},
                      ReturnCase{"MovedAway6x50", Return::MovedAway, AF_INET6, 50},
                      ReturnCase{"MovedAway6x1000", Return::MovedAway, AF_INET6, 1000},
                      ReturnCase{"Remade4x50", Return::RemadeWithIndex, AF_INET, 50},
                      ReturnCase{"Remade4x1000", Return::RemadeWithIndex, AF_INET, 1000},
                      ReturnCase{"Remade6x50", Return::RemadeWithIndex, AF_INET6, 50},
                      ReturnCase{"Remade6x1000", Return::RemadeWithIndex, AF_INET6, 1000}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
