// "Why no traffic?" over a table of broken set-ups: real ones in namespaces
// made by the test, and a few the system seams fake (no permission, a bind
// address no interface holds, too few descriptors).
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <net/if.h>

#include "Diagnosis.h"
#include "Schedule.h"
#include "Settings.h"
#include "TestNetwork.h"
#include "TestSockets.h"

namespace {

// Every expected line must be in the output, in that order.
void ExpectLines(const std::string &output, const std::vector<std::string> &expected)
{
    size_t at = 0;
    for (const std::string &line : expected) {
        const size_t found = output.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n" << output;
        if (found != std::string::npos)
            at = found + line.size();
    }
}

struct KernelCase {
    const char *name;
    std::string groupLine;
    // Commands run before the test, given the prefixes for the joiner's and the peer's namespace.
    std::vector<std::string> (*setUp)(const std::string &inJoiner, const std::string &inPeer);
    bool join;
    std::string sendFrom; // empty: nothing is sent
    bool slowReader;      // the joining socket is bound to the port and never read
    std::vector<std::string> expected;
    int exitCode;
};

std::vector<std::string> Nothing(const std::string &, const std::string &) { return {}; }
std::vector<std::string> NoRoute(const std::string &inJoiner, const std::string &)
{
    return {inJoiner + "ip route del 224.0.0.0/4 dev vm-join"};
}
std::vector<std::string> StrictNoRouteBack(const std::string &inJoiner, const std::string &inPeer)
{
    return {inPeer + "ip addr add 198.51.100.7/32 dev vm-peer", inJoiner + "sysctl -qw net.ipv4.conf.all.rp_filter=1",
            inJoiner + "sysctl -qw net.ipv4.conf.vm-join.rp_filter=1"};
}

class DiagnosisKernelTest : public testing::TestWithParam<KernelCase> {};

TEST_P(DiagnosisKernelTest, SaysWhatIsBroken)
{
    const KernelCase &c = GetParam();
    TestNetwork net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    ASSERT_TRUE(net.Run(c.setUp(TestNetwork::In(net.joiner), TestNetwork::In(net.peer)))) << net.skipReason;

    const GroupLine line = ParseGroupLine(c.groupLine);
    const std::string group = line.group.ToString();
    TestSocket member(AF_INET); // replaced below by one made in the joiner's namespace
    int memberFd = -1;
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        ::close(member.fd);
        member.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        memberFd = member.fd;
        if (c.slowReader) {
            const int smallest = 1;
            ::setsockopt(memberFd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
            ASSERT_TRUE(BindToPort(memberFd, AF_INET, 5000));
        }
        if (c.join) {
            ip_mreq_source request{};
            request.imr_multiaddr = line.group.v4;
            ::inet_pton(AF_INET, TestNetwork::JoinerAddress, &request.imr_interface);
            if (line.hasSource) {
                request.imr_sourceaddr = line.source.v4;
                ASSERT_EQ(::setsockopt(memberFd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request), 0);
            } else {
                ip_mreq plain{request.imr_multiaddr, request.imr_interface};
                ASSERT_EQ(::setsockopt(memberFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &plain, sizeof plain), 0);
            }
        }
    }

    std::atomic<bool> sending = !c.sendFrom.empty();
    std::thread sender([&] {
        unsigned peerIndex = 0;
        {
            ScopedNetns in(net.peer);
            peerIndex = ::if_nametoindex(TestNetwork::PeerDevice);
        }
        // Paced on the clock, so that a busy machine keeps a core for the
        // diagnosis and the rate does not sink with the cost of a send.
        for (Schedule pace(std::chrono::microseconds(500)); sending; pace.Next())
            SendFrom(net.peer, peerIndex, c.sendFrom, group, 5000, std::string(1000, 'x'));
    });

    Settings settings;
    settings.multicast.groups = {"239.200.0.1", c.groupLine};
    DiagnosisEnvironment environment = DiagnosisEnvironment::System();
    environment.observeSeconds = 1;
    std::ostringstream out;
    int status = -1;
    {
        ScopedNetns in(net.joiner);
        status = RunDiagnosis(settings, group, environment, out);
    }
    sending = false;
    sender.join();
    ExpectLines(out.str(), c.expected);
    EXPECT_EQ(status, c.exitCode) << out.str();
}

const std::string Ok = "[ok]   ";

INSTANTIATE_TEST_SUITE_P(
    BrokenSetUps, DiagnosisKernelTest,
    testing::Values(
        KernelCase{"working", "239.1.1.1 camera", Nothing, true, TestNetwork::PeerAddress, false,
                   {"Checking 239.1.1.1 (camera)", Ok + "Interface: vm-join with 192.0.2.1, chosen by the route",
                    Ok + "Route: 239.1.1.1 goes out of vm-join", Ok + "Membership: the kernel holds 239.1.1.1 on vm-join",
                    "[warn] Querier: no IGMP query seen on vm-join in 1 s", Ok + "Traffic: ",
                    " packets for 239.1.1.1 on vm-join in 1 s, to port 5000, from 192.0.2.2",
                    Ok + "Local sockets: none bound to the group's port",
                    Ok + "Limits: 2 IPv4 groups at 20 per socket (igmp_max_memberships) need 1 socket;"},
                   0},
        KernelCase{"no route", "239.1.1.1", NoRoute, true, TestNetwork::PeerAddress, false,
                   {"[FAIL] Route: no route for 239.1.1.1", "[skip] Membership: no interface to look at",
                    "[skip] Traffic: no interface to look at"},
                   1},
        KernelCase{"no membership", "239.1.1.1", Nothing, false, TestNetwork::PeerAddress, false,
                   {"[FAIL] Membership: the kernel holds no membership of 239.1.1.1 on any interface",
                    Ok + "Traffic: "},
                   1},
        KernelCase{"strict rp_filter and no route back", "198.51.100.7@232.1.1.1", StrictNoRouteBack, true,
                   "198.51.100.7", false,
                   {"Checking 198.51.100.7@232.1.1.1", Ok + "Membership:", Ok + "Traffic: ",
                    "[FAIL] Reverse path: rp_filter is strict (1) on vm-join and there is no route back to 198.51.100.7"},
                   1},
        KernelCase{"no traffic", "239.1.1.1", Nothing, true, "", false,
                   {Ok + "Membership:", "[FAIL] Traffic: no packets for 239.1.1.1 on vm-join in 1 s",
                    "[skip] Local sockets: no traffic seen"},
                   1},
        KernelCase{"a local socket dropping", "239.1.1.1", Nothing, true, TestNetwork::PeerAddress, true,
                   {Ok + "Traffic: ", "[warn] Local sockets: 1 bound to the group's port: 0.0.0.0:5000 dropped "},
                   0}),
    [](const testing::TestParamInfo<KernelCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// A system made of answers, for the cases a namespace cannot show cheaply.
DiagnosisEnvironment Faked(int observeError, long openFiles)
{
    DiagnosisEnvironment environment;
    environment.readFile = [](const std::string &path) -> std::string {
        if (path == "/proc/net/igmp")
            return "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
                   "2\teth0      :     2      V3\n"
                   "\t\t\t\t010101EF     1 0:00000000\t\t0\n";
        if (path == "/proc/sys/net/ipv4/igmp_max_memberships")
            return "20\n";
        return "";
    };
    environment.route = [](const GroupAddress &) {
        RouteAnswer answer;
        answer.interface = 2;
        answer.device = "eth0";
        return answer;
    };
    environment.interfaces = [] {
        in_addr address{};
        ::inet_pton(AF_INET, "192.0.2.1", &address);
        return std::vector<LocalInterface>{{"eth0", 2, {GroupAddress::FromV4(address)}}};
    };
    environment.observe = [observeError](const GroupLine &, const std::string &, int) {
        Observation seen;
        seen.error = observeError;
        if (observeError == 0) {
            seen.packets = 10;
            seen.ports = {5000};
            seen.sources = {"192.0.2.2"};
        }
        return seen;
    };
    environment.openFileLimit = [openFiles] { return openFiles; };
    return environment;
}

TEST(DiagnosisTest, FakedSystemsGiveTheirVerdicts)
{
    struct Case {
        const char *name;
        std::string bind;
        std::vector<std::string> groups;
        std::string wanted;
        int observeError;
        long openFiles;
        std::vector<std::string> expected;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"without permission", "0.0.0.0", {"239.1.1.1"}, "", EPERM, 1024,
         {"[skip] Querier: needs permission: watching the wire needs CAP_NET_RAW", "[skip] Traffic: needs permission"},
         1},
        {"a bind address no interface holds", "198.51.100.1", {"239.1.1.1"}, "", 0, 1024,
         {"[FAIL] Interface: no interface holds the bind address 198.51.100.1"}, 1},
        {"the bind address's interface", "192.0.2.1", {"239.1.1.1"}, "239.1.1.1", 0, 1024,
         {"[ok]   Interface: eth0 holds the bind address 192.0.2.1", "[ok]   Route: 239.1.1.1 goes out of eth0"}, 0},
        {"a group of a range", "0.0.0.0", {"239.1.1.0/24"}, "239.1.1.1", 0, 1024,
         {"Checking 239.1.1.1\n", "[ok]   Membership:", "Limits: 256 IPv4 groups at 20 per socket"}, 0},
        {"too few descriptors", "0.0.0.0", {"239.1.0.0/16"}, "239.1.1.1", 0, 1024,
         {"[FAIL] Limits: 65536 IPv4 groups at 20 per socket (igmp_max_memberships) need 3277 sockets; 1024 open "
          "files allowed, too few"},
         1},
        {"no group", "0.0.0.0", {"# nothing"}, "", 0, 1024, {"[FAIL] Group: the list holds no group to check"}, 1},
        {"not a group", "0.0.0.0", {"239.1.1.1"}, "banana", 0, 1024, {"[FAIL] Group: \"banana\" is no group"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.multicast.bindAddress = c.bind;
        settings.multicast.groups = c.groups;
        std::ostringstream out;
        EXPECT_EQ(RunDiagnosis(settings, c.wanted, Faked(c.observeError, c.openFiles), out), c.exitCode) << out.str();
        ExpectLines(out.str(), c.expected);
    }
}

TEST(DiagnosisTest, TheStreamLineGivesTheLooksFigures)
{
    struct Case {
        const char *name;
        std::optional<observe::StreamReport> stream;
        const char *expected; // empty: no Stream line
    };
    observe::StreamReport rtpTs{"eth0", "239.1.1.1", "", "rtp+ts", 1, 3000, 3, 1, 2, 0.00042, 20979, 3, 0, -1, 0};
    observe::StreamReport clean = rtpTs;
    clean.lost = clean.late = clean.duplicates = clean.continuityErrors = 0;
    clean.kind = "rtp";
    clean.jitterSeconds = -1;
    clean.sources = 2;
    observe::StreamReport ts = rtpTs;
    ts.kind = "ts";
    observe::StreamReport none = rtpTs;
    none.kind = "none";
    const Case cases[] = {
        {"RTP with TS inside, with loss", rtpTs,
         "[warn] Stream: RTP: 3 of 3,000 packets lost (0.10 %), 1 late, 2 duplicate, jitter 0.42 ms; MPEG-TS: 3 "
         "continuity errors and 0 sync byte errors in 20,979 TS packets in 3 s\n"},
        {"clean RTP of two sources, its clock unknown", clean,
         "[ok]   Stream: RTP: 0 of 3,000 packets lost (0.00 %), 0 late, 0 duplicate; 2 sources in 3 s\n"},
        {"bare MPEG-TS", ts, "[warn] Stream: MPEG-TS: 3 continuity errors and 0 sync byte errors in 20,979 TS packets in 3 s\n"},
        {"neither", none, "[skip] Stream: neither RTP nor MPEG-TS; its packets are counted only\n"},
        {"no streams", std::nullopt, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosisEnvironment environment = Faked(0, 1024);
        const auto faked = environment.observe;
        environment.observe = [&](const GroupLine &line, const std::string &interface, int seconds) {
            Observation seen = faked(line, interface, seconds);
            seen.stream = c.stream;
            return seen;
        };
        Settings settings;
        settings.multicast.groups = {"239.1.1.1"};
        std::ostringstream out;
        RunDiagnosis(settings, "", environment, out);
        if (*c.expected)
            ExpectLines(out.str(), {"[ok]   Traffic: ", c.expected, "Local sockets"});
        else
            EXPECT_EQ(out.str().find("Stream:"), std::string::npos) << out.str();
    }
}

} // namespace
