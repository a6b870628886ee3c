// What the running program says about delivery beyond the memberships, from
// the kernel's texts: the drops of the sockets on the groups' ports, the
// UDP counters, whether a source-specific line can work, and the record of
// the queriers a diagnosis reads.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <arpa/inet.h>
#include <sys/stat.h>

#include "JoinGroups.h"
#include "DeliveryFindings.h"
#include "QuerierRecord.h"
#include "SocketDrops.h"
#include "SourceFilterReadiness.h"
#include "TempDir.h"
#include "UdpCounters.h"
#include "UdpSocketTable.h"

namespace {

// Feeds made-up kernel texts to the code that explains missing datagrams and checks the findings
// word for word. Socket tables become the sockets on a group's port, and a drop counter that keeps
// its state between updates turns them into rises, totals and metrics. The UDP counters, the
// obstacles to source-specific joins and the record of queriers are tested in the same way. Files
// and environment variables are mostly replaced by maps behind lambdas, so a test can change the
// surroundings between two calls.
GroupAddress V4(const char *text)
{
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return GroupAddress::FromV4(address);
}

GroupAddress V6(const char *text)
{
    in6_addr address{};
    ::inet_pton(AF_INET6, text, &address);
    return GroupAddress::FromV6(address);
}

// Starts each table, as in the kernel's file, so the reader has to get past a line that is no
// socket.
const char *const UdpHeading =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

// A /proc/net/udp line; the address as the kernel prints it (native-endian words).
std::string UdpLine(const char *local, uint64_t inode, uint64_t drops)
{
    // The heading's words do not line up with the fields: the queue pair and the timer pair are
    // each one field joined by a colon. Split at blanks, the inode is field 10 and the drops are
    // field 13, not 12 and 15.
    return std::string("  1: ") + local + " 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
         + std::to_string(inode) + " 2 0000000000000000 " + std::to_string(drops) + "\n";
}

TEST(DeliveryFindingsTest, SocketTablesGiveTheSocketsOfAGroupsPort)
{
    // 0.0.0.0:5000, 239.1.1.1:5000 (0x0101 01EF little-endian), 192.0.2.1:5000, 0.0.0.0:5001
    const std::string table = UdpHeading + UdpLine("00000000:1388", 11, 7) + UdpLine("010101EF:1388", 12, 0)
                            + UdpLine("010200C0:1388", 13, 99) + UdpLine("00000000:1389", 14, 5);
    // The port is plain hexadecimal, 0x1388 = 5000, while the address has its bytes reversed. Of
    // the four sockets, inode 13 falls out by its address and inode 14 by its port.
    const std::vector<BoundSocket> found = UdpSocketsOnPort(table, 5000, V4("239.1.1.1"));
    ASSERT_EQ(found.size(), 2u) << "a socket on a unicast address or another port gets none of the group's datagrams";
    EXPECT_EQ(found[0].local, "0.0.0.0:5000");
    EXPECT_EQ(found[0].inode, 11u);
    EXPECT_EQ(found[0].drops, 7u);
    EXPECT_EQ(found[1].local, "239.1.1.1:5000");
    EXPECT_TRUE(UdpSocketsOnPort(table, 5000, V4("239.1.1.2")).size() == 1) << "only the wildcard one";
    // A line that cannot be read is passed over and yields no socket.
    EXPECT_TRUE(UdpSocketsOnPort(UdpHeading + std::string("  1: garbage\n"), 5000, V4("239.1.1.1")).empty());

    // An IPv6 address is 32 hexadecimal digits; all zeros is the wildcard, which counts for any
    // group on the port.
    const std::string table6 = UdpHeading + UdpLine("00000000000000000000000000000000:1388", 21, 3);
    const std::vector<BoundSocket> found6 = UdpSocketsOnPort(table6, 5000, V6("ff3e::1"));
    ASSERT_EQ(found6.size(), 1u);
    EXPECT_EQ(found6[0].local, "[::]:5000");
}

TEST(DeliveryFindingsTest, DropsAreCountedPerPortAndSaidOncePerRise)
{
    // One object lives through all steps, because each expectation builds on the counts the
    // previous update saw.
    CSocketDrops drops;
    // Two groups share port 5000, so the wildcard socket matches both and would be counted twice
    // if the sums were made per group.
    const std::vector<CSocketDrops::Watched> watched = {{V4("239.1.1.1"), 5000}, {V4("239.1.1.2"), 5000},
                                                        {V6("ff3e::1"), 6000}};
    // Gives the IPv4 and the IPv6 table of one moment; 0x1770 is port 6000.
    const auto tables = [](uint64_t wildcardDrops, uint64_t groupDrops, uint64_t v6Drops) {
        return std::pair{UdpHeading + UdpLine("00000000:1388", 11, wildcardDrops) + UdpLine("010101EF:1388", 12, groupDrops),
                         UdpHeading + UdpLine("00000000000000000000000000000000:1770", 21, v6Drops)};
    };
    struct Step {
        uint64_t wildcard, group, v6;
        // Each entry is "port:dropped", with the rise since the check before, not the total.
        std::vector<std::string> said;
        uint64_t total4, total6;
    };
    // Followed through for port 5000: the first check only sets the base of 100 and 5. Then 50
    // more are said, and the next check adds 10 + 3 to reach 63 in silence. The fourth sees no
    // rise, which ends the episode, so the last 10 are said again and the total is 73.
    const std::vector<Step> steps = {
        {100, 5, 0, {}, 0, 0},                // drops before watching began are not ours
        {150, 5, 0, {"5000:50"}, 50, 0},       // the wildcard socket, counted once for both groups
        {160, 8, 0, {}, 63, 0},                // still rising: not said again
        {160, 8, 0, {}, 63, 0},                // a check without a rise
        {170, 8, 4, {"5000:10", "6000:4"}, 73, 4}, // a new rise is said again
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto [udp, udp6] = tables(steps[i].wildcard, steps[i].group, steps[i].v6);
        std::vector<std::string> said;
        for (const CSocketDrops::Rise &rise : drops.Update(udp, udp6, watched))
            said.push_back(std::to_string(rise.port) + ":" + std::to_string(rise.dropped));
        EXPECT_EQ(said, steps[i].said);
        // at() throws for a missing key, so a watched port must have its total of 0 from the first
        // update on.
        EXPECT_EQ(drops.Totals().at({AF_INET, 5000}), steps[i].total4);
        EXPECT_EQ(drops.Totals().at({AF_INET6, 6000}), steps[i].total6);
    }
    // The metrics show the totals after the last step, and they include the drops that were not
    // said.
    const std::string metrics = SocketDropMetrics(drops);
    EXPECT_NE(metrics.find("# TYPE velmora_socket_drops_total counter\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("velmora_socket_drops_total{family=\"4\",port=\"5000\"} 73\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("velmora_socket_drops_total{family=\"6\",port=\"6000\"} 4\n"), std::string::npos) << metrics;
    // Without any watched port there is no text at all, not even the TYPE line.
    EXPECT_EQ(SocketDropMetrics(CSocketDrops()), "");
    EXPECT_EQ(SocketDropText({AF_INET, 5000, 50, "239.1.1.1"}),
              "Sockets on port 5000 (239.1.1.1) dropped 50 datagrams that arrived: a reader is too slow or its "
              "buffer too small (SO_RCVBUF, net.core.rmem_max)");
}

TEST(DeliveryFindingsTest, UdpCountersOfBothFamilies)
{
    // A line of names is followed by a line of values with the same prefix, matched by column:
    // RcvbufErrors is the fifth name, so 18. The UdpLite lines are a trap, since a prefix compared
    // without its colon would read their zeros.
    const std::string snmp = "Ip: Forwarding DefaultTTL\nIp: 2 64\n"
                             "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
                             "Udp: 1000 3 20 9 18 0\n"
                             "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
                             "UdpLite: 0 0 0 0 0 0\n";
    // The reverse path count stands in the other text, under TcpExt.
    const std::string netstat = "TcpExt: SyncookiesSent IPReversePathFilter\nTcpExt: 0 2526\n";
    const UdpCounters v4 = ParseUdpCounters(AF_INET, snmp, netstat);
    EXPECT_TRUE(v4.read);
    EXPECT_EQ(v4.inDatagrams, 1000u);
    EXPECT_EQ(v4.noPorts, 3u);
    EXPECT_EQ(v4.inErrors, 20u);
    EXPECT_EQ(v4.rcvbufErrors, 18u);
    EXPECT_EQ(v4.reversePath, 2526u);
    // `read` tells missing counters from counters that are zero; the second text alone does not
    // set it.
    EXPECT_FALSE(ParseUdpCounters(AF_INET, "Ip: 1\n", netstat).read);

    // The IPv6 text has one name and value per line, and an empty second text does not keep it
    // from being read.
    const UdpCounters v6 = ParseUdpCounters(
        AF_INET6, "Ip6InReceives 5\nUdp6InDatagrams 40\nUdp6NoPorts 1\nUdp6InErrors 2\nUdp6RcvbufErrors 2\n", "");
    EXPECT_TRUE(v6.read);
    EXPECT_EQ(v6.inDatagrams, 40u);
    EXPECT_EQ(v6.rcvbufErrors, 2u);

    UdpCounters later = v4;
    later.inDatagrams = 1500;
    later.reversePath = 2000; // a counter that fell (a namespace made anew) rises by nothing
    // The difference is taken field by field: 1500 - 1000 = 500, while 2000 after 2526 gives 0 and
    // not a number below zero.
    const UdpCounters rise = later.Since(v4);
    EXPECT_EQ(rise.inDatagrams, 500u);
    EXPECT_EQ(rise.reversePath, 0u);
    EXPECT_EQ(rise.noPorts, 0u);
}

// Each row sets one obstacle, or none, and expects the reason that is reported for it.
TEST(DeliveryFindingsTest, SourceSpecificLinesNeedAKernelThatNamesSources)
{
    struct Case {
        const char *name;
        SourceSpecificFacts facts;
        std::string problem; // the start of it; empty: none
    };
    // Device and querier address are the same in all rows, which is why the expected texts can
    // name eth0 and 192.0.2.254. A querier version of 0 stands for none heard.
    const auto facts = [](int family, std::string version, long device, long all, int querier) {
        return SourceSpecificFacts{family, "eth0", std::move(version), device, all, querier, "192.0.2.254"};
    };
    // The same number means different things in the two families: IGMP names sources from version
    // 3, MLD from version 2, so a forced 2 is a problem in IPv4 and fine in IPv6. The row about
    // the fallback has neither a forced version nor a known querier, so only the kernel's own "V2"
    // is left to explain it.
    const std::vector<Case> cases = {
        {"IGMPv3 everywhere", facts(AF_INET, "V3", 0, 0, 3), ""},
        {"force_igmp_version=2 on the device",
         facts(AF_INET, "V2", 2, 0, 0),
         "the kernel is told to speak IGMPv2 on eth0 (net.ipv4.conf.eth0.force_igmp_version=2), whose reports carry "
         "no sources, so the network cannot forward a group by its source; set net.ipv4.conf.eth0.force_igmp_version=0"},
        {"force_igmp_version=1 on all wins over 2 on the device", facts(AF_INET, "V1", 2, 1, 0),
         "the kernel is told to speak IGMPv1 on eth0 (net.ipv4.conf.all.force_igmp_version=1)"},
        {"force_igmp_version=3 is fine", facts(AF_INET, "V3", 3, 0, 0), ""},
        {"an IGMPv2 querier", facts(AF_INET, "V3", 0, 0, 2),
         "the querier 192.0.2.254 on eth0 asks in IGMPv2, so the kernel answers in IGMPv2"},
        {"the kernel fell back after an old querier", facts(AF_INET, "V2", 0, 0, 0),
         "the kernel speaks IGMPv2 on eth0 (it heard an older querier in the last few minutes)"},
        {"MLDv2", facts(AF_INET6, "", 0, 0, 2), ""},
        {"force_mld_version=1", facts(AF_INET6, "", 1, 0, 0),
         "the kernel is told to speak MLDv1 on eth0 (net.ipv6.conf.eth0.force_mld_version=1)"},
        {"force_mld_version=2 is fine", facts(AF_INET6, "", 2, 0, 0), ""},
        {"an MLDv1 querier", facts(AF_INET6, "", 0, 0, 1),
         "the querier 192.0.2.254 on eth0 asks in MLDv1, so the kernel answers in MLDv1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = SourceSpecificProblem(c.facts);
        // Needs its own branch: the comparison of beginnings below would accept any text for an
        // empty expectation.
        if (c.problem.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << problem;
    }
}

TEST(DeliveryFindingsTest, ASourceSpecificProblemIsSaidOnceAtJoinTime)
{
    // Stands in for the files under /proc.
    std::map<std::string, std::string> files = {{"/proc/sys/net/ipv4/conf/lo/force_igmp_version", "2\n"}};
    // The map is captured by reference, so a later change to it is seen by the next AfterJoin. A
    // path that is not in it reads as empty text.
    CDeliveryFindings findings([&](const std::string &path) { return files.count(path) ? files[path] : ""; });
    CObserveClient client([](const std::string &, LogSeverity) {});
    // An ordinary group beside a source-specific one; only the latter gives cause for a warning.
    const JoinPlan groups = PlanJoin({"239.1.1.1", "127.0.0.1@232.1.1.1"});
    const auto lines = findings.AfterJoin(groups, {"lo"}, client);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first.rfind("Source-specific lines on lo cannot work: the kernel is told to speak IGMPv2 on lo "
                                   "(net.ipv4.conf.lo.force_igmp_version=2)",
                                   0),
              0u)
        << lines[0].first;
    EXPECT_EQ(lines[0].second, LogSeverity::Warning);
    EXPECT_TRUE(findings.AfterJoin(groups, {"lo"}, client).empty()) << "said once";
    // The forced version still stands, but a plan without sources is not affected by it.
    EXPECT_TRUE(findings.AfterJoin(PlanJoin({"239.1.1.1"}), {"lo"}, client).empty()) << "no source-specific line";
    // Version 1 in place of 2 changes the reason, and with it the text that was already said.
    files["/proc/sys/net/ipv4/conf/lo/force_igmp_version"] = "1\n";
    EXPECT_EQ(findings.AfterJoin(groups, {"lo"}, client).size(), 1u) << "another reason is said again";
}

// First the choice of the file's place, then writing the record and reading it back.
TEST(DeliveryFindingsTest, TheQuerierRecordIsFoundBesideTheService)
{
    TempDir dir;
    const std::string settings = dir.File("velmora.json");
    std::map<std::string, std::string> environment = {{"RUNTIME_DIRECTORY", dir.File("run")},
                                                      {"XDG_RUNTIME_DIR", dir.File("user")}};
    // Looks the name up at each call, so the erasures below take effect at once, and gives null
    // for an unset variable as the C function does.
    const auto getenv = [&](const char *name) -> const char * {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    };
    // Both variables are set here, and RUNTIME_DIRECTORY wins.
    const std::string path = querier_record::WritePath(settings, getenv, false);
    EXPECT_EQ(path.rfind(dir.File("run") + "/queriers-", 0), 0u) << path;
    EXPECT_EQ(querier_record::WritePath(settings, getenv, false), path) << "the same settings, the same file";
    EXPECT_NE(querier_record::WritePath(dir.File("other.json"), getenv, false), path);
    // Without it the last argument decides: true gives /run/velmora although the user's directory
    // is still set, false gives the user's directory. With neither variable and false there is no
    // place, and the path is empty.
    environment.erase("RUNTIME_DIRECTORY");
    EXPECT_EQ(querier_record::WritePath(settings, getenv, true).rfind("/run/velmora/queriers-", 0), 0u);
    EXPECT_EQ(querier_record::WritePath(settings, getenv, false).rfind(dir.File("user") + "/velmora/queriers-", 0), 0u);
    environment.erase("XDG_RUNTIME_DIR");
    EXPECT_EQ(querier_record::WritePath(settings, getenv, false), "");
    // Put back because Read below looks for the record through the same environment, and `path`
    // was made with this value.
    environment["RUNTIME_DIRECTORY"] = dir.File("run");

    const std::vector<observe::QuerierReport> queriers = {{"eth0", AF_INET, "192.0.2.254", "IGMPv2", 3, 1700000000000000000},
                                                          {"eth0", AF_INET6, "fe80::1", "MLDv2", 125, 1700000001000000000}};
    // A strict mask would turn a mode of 0644 into 0600 at creation, so the 0644 expected below
    // shows that Write sets the mode whatever the mask. The mask belongs to the whole process and
    // is restored for the tests that follow.
    const mode_t before = ::umask(077);
    ASSERT_TRUE(querier_record::Write(path, querier_record::Format(settings, queriers)));
    ::umask(before);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u) << "readable by a diagnosis run by another user";
    // Read gets no path, only the settings file and the environment, and must arrive at the file
    // Write made.
    EXPECT_EQ(querier_record::Read(settings, getenv), queriers);
    EXPECT_TRUE(querier_record::Read(dir.File("other.json"), getenv).empty());
    // Here the text is handed over directly, so it is the settings path inside the record that is
    // compared, not just the file's name.
    EXPECT_FALSE(querier_record::Parse(querier_record::Format(settings, queriers), dir.File("other.json")))
        << "a record of other settings is not ours";
}

} // namespace
