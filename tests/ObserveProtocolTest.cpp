// The helper's line protocol, and the client reading it from a stand-in
// helper (a shell that prints recorded report lines).
#include <gtest/gtest.h>

#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ObserveClient.h"
#include "ObserveProtocol.h"
#include "ObserveReading.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

TEST(ObserveProtocolTest, FieldsSurviveTheRoundTrip)
{
    const std::vector<std::vector<std::string>> cases = {
        {"group", "239.1.1.1 camera\tone"},
        {"group", "back\\slash\\t not a tab", ""},
        {"interface", "eth0"},
        {"a\nb", "\\", "\t\t", "\\n"},
        {""},
    };
    for (const auto &fields : cases) {
        const std::string line = observe::JoinFields(fields);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(observe::SplitFields(line), fields) << line;
    }
    EXPECT_EQ(observe::JoinFields({"group", "a\tb"}), "group\ta\\tb");
}

TEST(ObserveProtocolTest, ReportsRoundTripAndBrokenOnesAreRefused)
{
    observe::TrafficReport traffic{"eth0", "239.1.1.1", "", 12, 1200, 2.5, 250, 1700000000123456789, 5000,
                                   {"192.0.2.2", "192.0.2.3"}, 4};
    EXPECT_EQ(observe::ParseTraffic(observe::SplitFields(observe::FormatTraffic(traffic))), traffic);
    traffic.source = "192.0.2.2";
    traffic.sources = {};
    EXPECT_EQ(observe::ParseTraffic(observe::SplitFields(observe::FormatTraffic(traffic))), traffic);

    const observe::QuerierReport querier{"eth0", AF_INET6, "fe80::1", "MLDv2", 125, 1700000000000000000};
    EXPECT_EQ(observe::ParseQuerier(observe::SplitFields(observe::FormatQuerier(querier))), querier);

    for (const std::string line : {"traffic\teth0\t239.1.1.1\t\t12\t1200\t2.5\t250\t17\t5000\t\t",
                                   "traffic\teth0\t239.1.1.1\t\tmany\t1200\t2.5\t250\t17\t5000\t\t0",
                                   "traffic\teth0\t239.1.1.1\t\t-1\t1200\t2.5\t250\t17\t5000\t\t0",
                                   "traffic\teth0\t239.1.1.1\t\t1\t1200\t2.5\t250\t17\t70000\t\t0",
                                   "traffic\t\t239.1.1.1\t\t1\t1200\t2.5\t250\t17\t5000\t\t0",
                                   "querier\teth0\t5\tfe80::1\tMLDv2\t125\t1",
                                   "querier\teth0\t6\tfe80::1\tMLDv2\t125"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(observe::ParseTraffic(observe::SplitFields(line)));
        EXPECT_FALSE(observe::ParseQuerier(observe::SplitFields(line)));
    }
}

TEST(ObserveProtocolTest, ClientTakesReportsFromTheHelper)
{
    std::vector<std::string> logged;
    CObserveClient client([&](const std::string &line) { logged.push_back(line); });
    const std::string script =
        "printf 'ready\\n"
        "traffic\\tvm0\\t239.1.1.1\\t\\t3\\t300\\t0.6\\t60.0\\t99\\t5000\\t192.0.2.2\\t0\\n"
        "querier\\tvm0\\t4\\t192.0.2.2\\tIGMPv3\\t125\\t98\\n"
        "querier-missing\\tvm0\\t6\\tNo MLD querier seen on vm0 for 4 min 20 s: switches with MLD snooping may stop "
        "forwarding these groups\\n"
        "interface-error\\tvm9\\tNo such device\\n"
        "watching\\t3\\tvm0\\tvm1\\n"
        "watching\\t3\\n"
        "nonsense\\n"
        "tick\\t100\\n'; "
        "while read -r line; do [ \"$line\" = apply ] && printf 'tick\\t101\\n'; done";
    ASSERT_TRUE(client.Start({"/bin/sh", "-c", script}));
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Ticks() == 1; }));
    EXPECT_EQ(client.GetState(), CObserveClient::State::Running);
    ASSERT_EQ(client.Traffic().size(), 1u);
    const auto &traffic = client.Traffic().begin()->second;
    EXPECT_EQ(traffic.group, "239.1.1.1");
    EXPECT_EQ(traffic.packets, 3u);
    EXPECT_EQ(traffic.sources, std::vector<std::string>{"192.0.2.2"});
    ASSERT_EQ(client.Queriers().size(), 1u);
    EXPECT_EQ(client.Queriers().begin()->second.version, "IGMPv3");
    ASSERT_EQ(client.MissingQueriers().size(), 1u);
    EXPECT_EQ(client.MissingQueriers().begin()->first, (std::pair<std::string, int>{"vm0", AF_INET6}));
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].rfind("No MLD querier seen on vm0", 0), 0u);
    EXPECT_EQ(logged[1], "Cannot watch the traffic on vm9: No such device");
    EXPECT_EQ(logged[2], "Watching the traffic of 3 groups and the queriers on vm0, vm1");
    EXPECT_EQ(logged[3], "Watching no traffic: no interface holds these groups");

    ASSERT_TRUE(client.SetGroups({"239.1.1.1 with\ttab"}, {"vm0"}));
    ASSERT_TRUE(ReadUntil(client, [&] { return client.Ticks() == 2; }));
    client.Stop();
    EXPECT_EQ(client.GetState(), CObserveClient::State::Stopped);
    EXPECT_EQ(client.Descriptor(), -1);
}

TEST(ObserveProtocolTest, HelperWithoutPermissionOrThatEndsIsReported)
{
    struct Case {
        const char *name;
        std::vector<std::string> command;
        CObserveClient::State state;
        const char *detail;
    };
    const std::vector<Case> cases = {
        {"needs permission", {"/bin/sh", "-c", "printf 'needs-permission\\tno CAP_NET_RAW\\n'; exit 2"},
         CObserveClient::State::NeedsPermission, "no CAP_NET_RAW"},
        {"ends by itself", {"/bin/sh", "-c", "printf 'ready\\n'; exit 1"}, CObserveClient::State::Failed,
         "the observing helper ended with status 1"},
        {"killed", {"/bin/sh", "-c", "printf 'ready\\n'; kill -9 $$"}, CObserveClient::State::Failed,
         "the observing helper was ended by signal 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CObserveClient client([](const std::string &) {});
        ASSERT_TRUE(client.Start(c.command));
        // Read only once the helper has gone, so that its last words and
        // the end of its output come in the same read.
        pollfd ended{client.Descriptor(), POLLRDHUP, 0};
        ASSERT_EQ(::poll(&ended, 1, 30000), 1);
        ASSERT_TRUE(ReadUntil(client, [&] { return client.Descriptor() < 0; }));
        EXPECT_EQ(client.GetState(), c.state);
        EXPECT_EQ(client.Detail(), c.detail);
        EXPECT_FALSE(client.SetGroups({"239.1.1.1"}, {"eth0"}));
    }
    CObserveClient missing([](const std::string &) {});
    EXPECT_FALSE(missing.Start({"/nonexistent/velmora-observe"}));
    EXPECT_EQ(missing.GetState(), CObserveClient::State::Failed);
    EXPECT_NE(missing.Detail().find("/nonexistent/velmora-observe"), std::string::npos);
}

// An installed helper this user may not run (mode 0750 for the group
// velmora) is found all the same, and starting it says it needs permission
// rather than that nothing is installed. No execute bit at all stops root too.
TEST(ObserveProtocolTest, HelperThatMayNotBeRunNeedsPermission)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("libexec").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("libexec/velmora").c_str(), 0755), 0);
    const std::string helper = dir.File("libexec/velmora/velmora-observe");
    WriteFile(helper, "#!/bin/sh\nprintf 'ready\\n'\n");
    ASSERT_EQ(::chmod(helper.c_str(), 0640), 0);
    const std::string found = CObserveClient::HelperPath(dir.File("bin/velmora-headless"));
    EXPECT_EQ(found, dir.File("bin/../libexec/velmora/velmora-observe"));

    CObserveClient client([](const std::string &) {});
    EXPECT_FALSE(client.Start({found}));
    EXPECT_EQ(client.GetState(), CObserveClient::State::NeedsPermission);
    EXPECT_NE(client.Detail().find(std::strerror(EACCES)), std::string::npos) << client.Detail();
    // A folder of that name is no helper.
    TempDir other;
    ASSERT_EQ(::mkdir(other.File("velmora-observe").c_str(), 0755), 0);
    EXPECT_EQ(CObserveClient::HelperPath(other.File("velmora-headless")), "");
}

} // namespace
