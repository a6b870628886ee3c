// The headless program with the observing helper, in namespaces made by the
// test: the log says when a group that had traffic falls silent and when it
// comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include <linux/capability.h>
#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>

#include <regex>

#include "ChildProcess.h"
#include "QuerierRecord.h"
#include "Frames.h"
#include "ProcessFigures.h"
#include "Promtool.h"
#include "Schedule.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestNetwork.h"
#include "TestNetwork6.h"
#include "TestQueries.h"
#include "TestSockets.h"

namespace {

using namespace std::chrono_literals;

// The headless program on the settings in `dir`, in the joiner's namespace,
// its log in log.txt; null when the namespace cannot be entered.
std::unique_ptr<ChildProcess> HeadlessIn(const TestNetwork &net, const TempDir &dir, std::vector<std::string> setEnv = {})
{
    ScopedNetns in(net.joiner);
    if (!in.entered)
        return nullptr;
    return std::make_unique<ChildProcess>(std::vector<std::string>{VELMORA_HEADLESS, "--settings", dir.File("velmora.json")},
                                          SpawnOptions{std::move(setEnv), {}, "", dir.File("log.txt"), false});
}

size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(HeadlessObserveTest, LogSaysWhenAGroupFallsSilentAndComesBack)
{
    TestNetwork net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    TempDir dir;
    Settings settings;
    settings.multicast.groups = {"239.1.3.1 camera", "239.1.3.2 quiet"};
    ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
    const std::unique_ptr<ChildProcess> program = HeadlessIn(net, dir);
    ASSERT_TRUE(program);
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

// One line of the metrics file with its value, or "" when it has none.
std::string MetricValue(const std::string &text, const std::string &series)
{
    // Goes through the text line by line. When the last line has no line break, find returns npos
    // and min makes the end of the text its end.
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        // The space has to follow the series at once, so a name does not match a longer one:
        // "velmora_groups" does not take the line that starts with velmora_groups{state="joined"}.
        if (line.starts_with(series + " "))
            return line.substr(series.size() + 1);
        at = end + 1;
    }
    return "";
}

TEST(HeadlessObserveTest, MetricsFileAddsTheWireAndIsRewrittenBetweenChecks)
{
    TestNetwork6 net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    const std::string device = TestNetwork6::JoinerDevice;
    const auto series = [&](const std::string &name, const std::string &group, const std::string &label) {
        return name + R"({group=")" + group + R"(",source="",interface=")" + device + R"(",label=")" + label + R"("})";
    };
    const std::string packets = series("velmora_group_packets_total", "239.1.3.1", R"(the \"lobby\" cam\\1)");
    const std::string querier = R"(velmora_querier_last_query_timestamp_seconds{interface=")" + device
                              + R"(",family="ipv4",querier=")" + TestNetwork::PeerAddress + R"(",version="IGMPv3"})";
    struct Case {
        bool perGroup;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.perGroup ? "--metrics-per-group" : "without --metrics-per-group");
        TempDir dir;
        Settings settings;
        settings.multicast.bindAddress = TestNetwork::JoinerAddress;
        settings.multicast.groups = {"239.1.3.1 the \"lobby\" cam\\1", "239.1.3.2 quiet"};
        ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
        const std::string metrics = dir.File("velmora.prom");
        std::vector<std::string> command = {VELMORA_HEADLESS, "--settings", dir.File("velmora.json"),
                                            "--metrics-file", metrics};
        if (c.perGroup)
            command.push_back("--metrics-per-group");
        std::unique_ptr<ChildProcess> program;
        {
            ScopedNetns in(net.joiner);
            ASSERT_TRUE(in.entered);
            program = std::make_unique<ChildProcess>(
                command, SpawnOptions{{"RUNTIME_DIRECTORY=" + dir.File("run")}, {}, "", dir.File("log.txt"), false});
        }
        const auto value = [&](const std::string &series) { return MetricValue(ReadFile(metrics), series); };
        const auto why = [&] { return ReadFile(metrics) + ReadFile(dir.File("log.txt")); };
        // The helper's figures go in as soon as it is ready, before any traffic.
        ASSERT_TRUE(WaitFor([&] { return value("velmora_groups_receiving") == "0"; }, 60s)) << why();
        EXPECT_EQ(value(R"(velmora_groups{state="joined"})"), "2") << why();
        // Traffic sent before the helper has opened its sockets would not be seen.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.File("log.txt")).find("Watching the traffic of 2 groups") != std::string::npos; },
                            60s))
            << why();

        ASSERT_TRUE(SendQuery(net, false, frames::IgmpQuery(3, 100)));
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, TestNetwork::PeerAddress, "239.1.3.1", 5000, "12345"));
        ASSERT_TRUE(WaitFor([&] { return value("velmora_groups_receiving") == "1" && !value(querier).empty(); },
                            60s))
            << why();
        // The querier is recorded for a diagnosis run beside the service.
        const std::string run = dir.File("run");
        const auto getenv = [&](const char *name) -> const char * {
            return std::string(name) == "RUNTIME_DIRECTORY" ? run.c_str() : nullptr;
        };
        ASSERT_TRUE(WaitFor([&] { return !querier_record::Read(dir.File("velmora.json"), getenv).empty(); }, 60s)) << why();
        const auto recorded = querier_record::Read(dir.File("velmora.json"), getenv);
        EXPECT_EQ(recorded[0].interface, TestNetwork6::JoinerDevice);
        EXPECT_EQ(recorded[0].querier, TestNetwork::PeerAddress);
        EXPECT_EQ(recorded[0].version, "IGMPv3");
        const std::string text = ReadFile(metrics);
        if (!c.perGroup) {
            EXPECT_EQ(text.find("velmora_group_"), std::string::npos) << text;
        } else {
            ASSERT_TRUE(WaitFor([&] { return value(packets) == "5"; }, 60s)) << why();
            // Every listed group has its series, 0 before its first datagram.
            EXPECT_EQ(value(series("velmora_group_packets_total", "239.1.3.2", "quiet")), "0") << why();
            EXPECT_EQ(value(series("velmora_group_last_packet_timestamp_seconds", "239.1.3.2", "quiet")), "0.000")
                << why();
            EXPECT_EQ(value(R"(velmora_group_member{group="239.1.3.2",source="",label="quiet"})"), "1") << why();
            // More traffic and no check in between: only the rewrite can move the counter,
            // and the last check keeps its time.
            const std::string checked = value("velmora_last_check_timestamp_seconds");
            ASSERT_FALSE(checked.empty()) << why();
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(SendFrom(net.peer, net.peerIndex, TestNetwork::PeerAddress, "239.1.3.1", 5000, "12345"));
            ASSERT_TRUE(WaitFor([&] { return value(packets) == "8"; }, 60s)) << why();
            EXPECT_EQ(value("velmora_last_check_timestamp_seconds"), checked) << why();
            EXPECT_EQ(value(series("velmora_group_bytes_total", "239.1.3.1", R"(the \"lobby\" cam\\1)")), "40") << why();
        }
        ExpectPromtoolAccepts(metrics);
        EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
        // The last file of a run says it is down and claims no traffic.
        EXPECT_EQ(value("velmora_up"), "0") << ReadFile(metrics);
        EXPECT_EQ(value("velmora_groups_receiving"), "") << ReadFile(metrics);
    }
}

// An IGMPv2 querier announces no interval; the service takes the spacing of
// its queries, so that its silence is warned of after seconds, as a snooping
// switch with a short membership interval would forget the groups, not after
// the 250 s of the default interval. The record a diagnosis reads has the
// measured interval too.
TEST(HeadlessObserveTest, AnIgmpV2QueriersSilenceIsWarnedOfFromTheSpacingOfItsQueries)
{
    TestNetwork6 net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    TempDir dir;
    Settings settings;
    settings.multicast.groups = {"239.1.3.1"};
    ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
    const std::unique_ptr<ChildProcess> program = HeadlessIn(net, dir, {"RUNTIME_DIRECTORY=" + dir.File("run")});
    ASSERT_TRUE(program);
    const auto log = [&] { return ReadFile(dir.File("log.txt")); };
    ASSERT_TRUE(WaitFor([&] { return log().find("Watching the traffic of 1 group") != std::string::npos; }, 60s)) << log();
    const std::string run = dir.File("run");
    const auto getenv = [&](const char *name) -> const char * {
        return std::string(name) == "RUNTIME_DIRECTORY" ? run.c_str() : nullptr;
    };
    // Three queries two seconds apart on the clock, each with a 1 s response
    // time: the spacing is what the service measures.
    Schedule pace(2s);
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            pace.Next();
        ASSERT_TRUE(SendQuery(net, false, frames::IgmpQuery(2, 10)));
    }
    ASSERT_TRUE(WaitFor([&] {
        const auto recorded = querier_record::Read(dir.File("velmora.json"), getenv);
        return !recorded.empty() && recorded[0].version == "IGMPv2" && recorded[0].intervalSeconds == 2;
    }, 60s)) << log();
    // After 2 x 2 s + 1 s of silence, and the helper's next check.
    const std::regex missing(std::string("No IGMP querier seen on ") + TestNetwork6::JoinerDevice + " for ([0-9]+) s:");
    std::smatch said;
    std::string text;
    ASSERT_TRUE(WaitFor([&] { return std::regex_search(text = log(), said, missing); }, 60s)) << log();
    EXPECT_GE(std::stoi(said[1]), 5) << text;
    EXPECT_LE(std::stoi(said[1]), 8) << text;
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
}

// A source-specific line on an interface whose kernel is told to speak
// IGMPv2 cannot work: the log says so once, at the join, with the fix.
TEST(HeadlessObserveTest, ASourceSpecificLineThatCannotWorkIsSaidAtTheJoin)
{
    TestNetwork net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    ASSERT_TRUE(net.Run({TestNetwork::In(net.joiner) + "sysctl -qw net.ipv4.conf.vm-join.force_igmp_version=2"}));
    TempDir dir;
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups = {"192.0.2.2@232.1.3.1", "239.1.3.2"};
    ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
    const std::unique_ptr<ChildProcess> program = HeadlessIn(net, dir);
    ASSERT_TRUE(program);
    const std::string line = "Source-specific lines on vm-join cannot work: the kernel is told to speak IGMPv2 on "
                             "vm-join (net.ipv4.conf.vm-join.force_igmp_version=2), whose reports carry no sources";
    const auto count = [&] { return Occurrences(ReadFile(dir.File("log.txt")), line); };
    ASSERT_TRUE(WaitFor([&] { return count() == 1; }, 60s)) << ReadFile(dir.File("log.txt"));
    // A reload joins again; the same reason is not said twice.
    EXPECT_EQ(::kill(program->pid, SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadFile(dir.File("log.txt")), "Joined ") == 2; }, 60s))
        << ReadFile(dir.File("log.txt"));
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
    EXPECT_EQ(count(), 1u) << ReadFile(dir.File("log.txt"));
}

// The helper stopped with traffic flowing: the log says once that the watch
// is not answering, the metrics file leaves the traffic series out instead of
// writing zeros, and no group is called silent; all comes back with it.
TEST(HeadlessObserveTest, StoppedHelperIsNotAnsweringAndLeavesNoFalseZerosOrSilence)
{
    TestNetwork6 net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    TempDir dir;
    Settings settings;
    settings.multicast.bindAddress = TestNetwork::JoinerAddress;
    settings.multicast.groups = {"239.1.4.1 camera"};
    ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
    const std::string metrics = dir.File("velmora.prom");
    std::unique_ptr<ChildProcess> program;
    {
        ScopedNetns in(net.joiner);
        ASSERT_TRUE(in.entered);
        program = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELMORA_HEADLESS, "--settings", dir.File("velmora.json"), "--metrics-file",
                                     metrics, "--metrics-per-group"},
            SpawnOptions{{}, {}, "", dir.File("log.txt"), false});
    }
    const auto value = [&](const std::string &series) { return MetricValue(ReadFile(metrics), series); };
    const auto log = [&] { return ReadFile(dir.File("log.txt")); };
    const auto why = [&] { return ReadFile(metrics) + log(); };
    const std::string receiving = "velmora_groups_receiving";
    const std::string packets =
        R"(velmora_group_packets_total{group="239.1.4.1",source="",interface=")" + std::string(TestNetwork6::JoinerDevice)
        + R"(",label="camera"})";
    ASSERT_TRUE(WaitFor([&] { return log().find("Watching the traffic of 1 groups") != std::string::npos; }, 60s))
        << why();
    std::atomic<bool> sending = true;
    std::thread sender([&] {
        // Paced on the clock, 20 a second, however busy the machine.
        for (Schedule pace(50ms); sending; pace.Next())
            SendFrom(net.peer, net.peerIndex, TestNetwork::PeerAddress, "239.1.4.1", 5000, "x");
    });
    ASSERT_TRUE(WaitFor([&] { return value(receiving) == "1" && !value(packets).empty(); }, 60s)) << why();
    const pid_t helper = ObservingHelperOf(program->pid);
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor([&] { return log().find("Traffic watch not answering") != std::string::npos; }, 20s))
        << why();
    EXPECT_TRUE(WaitFor([&] { return value(receiving).empty() && value(packets).empty(); }, 20s)) << why();
    // The helper stays stopped for 15 s in all: every file written meanwhile
    // (a refresh comes every 10 s) holds no false zero.
    std::string text;
    // The helper is let go on after a failure too, so that it is not left stopped.
    for (Schedule look(250ms); std::chrono::steady_clock::now() < stopped + 15s; look.Next()) {
        text = ReadFile(metrics);
        const bool clean = MetricValue(text, receiving).empty()
            && text.find("velmora_group_packets_total{") == std::string::npos;
        EXPECT_TRUE(clean) << text;
        if (!clean)
            break;
    }
    EXPECT_EQ(value(R"(velmora_groups{state="joined"})"), "1") << text;
    ExpectPromtoolAccepts(metrics);
    ASSERT_EQ(::kill(helper, SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return log().find("Traffic watch answering again") != std::string::npos; }, 20s))
        << why();
    EXPECT_TRUE(WaitFor([&] { return value(receiving) == "1"; }, 30s)) << why();
    sending = false;
    sender.join();
    const std::string said = log();
    EXPECT_EQ(said.find("No packets"), std::string::npos) << said;
    size_t times = 0;
    for (size_t at = said.find("Traffic watch not answering"); at != std::string::npos;
         at = said.find("Traffic watch not answering", at + 1))
        ++times;
    EXPECT_EQ(times, 1u) << said;
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0);
}

// Run as a user who may not observe, the program holds its groups all the
// same and says once why the watch is off and what grants it: whether the
// helper may not be run at all (the package's mode 0750 for the group
// velmora) or runs without the capability.
TEST(HeadlessObserveTest, WithoutPermissionEverythingElseWorksAndItIsSaidOnce)
{
    TestNetwork net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    struct Case {
        const char *name;
        std::filesystem::perms helperMode;
        const char *why;
    };
    using std::filesystem::perms;
    // The program runs as nobody, without the helper's group, so the last three permission bits
    // decide. In the first row they are all off and the helper cannot be started; in the second it
    // starts and then lacks the capability. The last column has to appear in the logged reason.
    const Case cases[] = {
        {"a helper only its group may run", perms::owner_all | perms::group_read | perms::group_exec,
         "cannot start"},
        {"a helper without the capability",
         perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
         "CAP_NET_RAW"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto open = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read
                        | perms::others_exec;
        // The user nobody has to get through every folder on the way to the programs, the
        // temporary one included.
        std::filesystem::permissions(dir.path, open);
        // The layout of an install: bin/ and libexec/velmora/.
        std::filesystem::create_directories(dir.File("libexec/velmora"));
        std::filesystem::create_directories(dir.File("bin"));
        for (const char *folder : {"bin", "libexec", "libexec/velmora"})
            std::filesystem::permissions(dir.File(folder), open);
        std::filesystem::copy_file(VELMORA_HEADLESS, dir.File("bin/velmora-headless"));
        std::filesystem::copy_file(VELMORA_OBSERVE, dir.File("libexec/velmora/velmora-observe"));
        // Set on the copy, so the built helper keeps its own mode and each case starts afresh.
        std::filesystem::permissions(dir.File("libexec/velmora/velmora-observe"), c.helperMode);
        Settings settings;
        settings.multicast.groups = {"239.1.3.1 camera", "239.1.3.2"};
        ASSERT_EQ(settings.Write(dir.File("velmora.json")), 0);
        // nobody has to read this file at the start, and again for the reload.
        std::filesystem::permissions(dir.File("velmora.json"), perms::owner_all | perms::group_read | perms::others_read);

        std::unique_ptr<ChildProcess> program;
        {
            ScopedNetns in(net.joiner);
            ASSERT_TRUE(in.entered);
            // setpriv changes the user and then becomes the program without a new process, so the
            // process number is the program's own and the SIGHUP below reaches it.
            program = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                         dir.File("bin/velmora-headless"), "--settings", dir.File("velmora.json")},
                SpawnOptions{{}, {}, "", dir.File("log.txt"), false});
        }
        const auto log = [&] { return ReadFile(dir.File("log.txt")); };
        const std::string said = "Traffic and querier watch off: the observing helper needs permission (";
        const std::string grant = "); to let a user observe: sudo usermod -aG velmora USER, then log in again";
        // This text ends the message, so once it is in the log the whole line can be looked at.
        ASSERT_TRUE(WaitFor([&] { return log().find(grant) != std::string::npos; }, 60s)) << log();
        EXPECT_NE(log().find("Joined 2 groups"), std::string::npos) << log();
        const size_t at = log().find(said);
        ASSERT_NE(at, std::string::npos) << log();
        // Only the message's own line is searched, so the reason cannot be found by chance
        // elsewhere in the log.
        EXPECT_NE(log().substr(at, log().find('\n', at) - at).find(c.why), std::string::npos) << log();
        // A reload joins again without trying the helper once more, or saying so again.
        ::kill(program->pid, SIGHUP);
        // The SIGHUP works only after the reload has been logged; looking for a second message
        // earlier would prove nothing.
        ASSERT_TRUE(WaitFor([&] { return log().find("Reloaded ") != std::string::npos; }, 60s)) << log();
        // The search starts one character after the first message, so it finds only a repeated
        // one.
        EXPECT_EQ(log().find(said, at + 1), std::string::npos) << log();
        EXPECT_EQ(program->Stop(SIGTERM, 30s), 0) << log();
    }
}

// The sets of a process that hold CAP_NET_RAW, from /proc/PID/status: "EPIA"
// for effective, permitted, inheritable, ambient; "-" where a set lacks it.
std::string NetRawSetsOf(pid_t pid)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    std::string sets;
    for (const auto &[field, letter] : {std::pair{"CapEff:", 'E'}, {"CapPrm:", 'P'}, {"CapInh:", 'I'}, {"CapAmb:", 'A'}}) {
        const size_t at = status.find(field);
        if (at == std::string::npos)
            return "unreadable";
        const unsigned long long mask = std::stoull(status.substr(at + std::strlen(field)), nullptr, 16);
        sets += (mask >> CAP_NET_RAW) & 1 ? letter : '-';
    }
    return sets;
}

// The one child process of `pid`, or 0.
pid_t OnlyChildOf(pid_t pid)
{
    const std::string children = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return children.empty() || children.find(' ') != children.size() - 1 ? 0 : static_cast<pid_t>(std::stol(children));
}

// The headless program `program` started as the unit starts it: a user of
// its own with CAP_NET_RAW as an ambient capability, in the test network.
std::unique_ptr<ChildProcess> StartAsService(const TestNetwork &net, const TempDir &dir, const std::string &program)
{
    using std::filesystem::perms;
    const auto open = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
    std::filesystem::permissions(dir.path, open);
    Settings settings;
    settings.multicast.groups = {"239.1.3.1 camera"};
    if (settings.Write(dir.File("velmora.json")) != 0)
        return nullptr;
    std::filesystem::permissions(dir.File("velmora.json"), perms::owner_all | perms::group_read | perms::others_read);
    ScopedNetns in(net.joiner);
    if (!in.entered)
        return nullptr;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "--inh-caps=+net_raw", "--ambient-caps=+net_raw", program, "--settings",
                                 dir.File("velmora.json")},
        SpawnOptions{{}, {}, "", dir.File("log.txt"), false});
}

// As the unit starts it: a user of its own with CAP_NET_RAW as an ambient
// capability. The main process keeps it only to pass it on, the helper uses
// it, and a helper started again still gets it.
TEST(HeadlessObserveTest, MainProcessHoldsNetRawOnlyToPassItToTheHelper)
{
    TestNetwork net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    TempDir dir;
    const std::unique_ptr<ChildProcess> program = StartAsService(net, dir, VELMORA_HEADLESS);
    ASSERT_NE(program, nullptr);
    const auto log = [&] { return ReadFile(dir.File("log.txt")); };
    const std::string watching = "Watching the traffic of 1 group";
    ASSERT_TRUE(WaitFor([&] { return log().find(watching) != std::string::npos; }, 60s)) << log();
    const pid_t helper = OnlyChildOf(program->pid);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(NetRawSetsOf(program->pid), "-PIA") << "the main process uses the capability";
    EXPECT_EQ(NetRawSetsOf(helper), "EP--") << "the helper keeps it for itself only";

    // A helper that ends is started again at the next join, with the capability.
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return log().find("Traffic and querier watch stopped") != std::string::npos; }, 60s))
        << log();
    ASSERT_EQ(::kill(program->pid, SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return log().find(watching, log().find("Traffic and querier watch stopped")) != std::string::npos; }, 60s))
        << log();
    const pid_t again = OnlyChildOf(program->pid);
    ASSERT_GT(again, 0);
    EXPECT_NE(again, helper);
    EXPECT_EQ(NetRawSetsOf(again), "EP--");
    EXPECT_EQ(log().find("needs permission"), std::string::npos) << log();
    EXPECT_EQ(NetRawSetsOf(program->pid), "-PIA");
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0) << log();
}

TEST(HeadlessObserveTest, WithoutAHelperToStartNetRawIsLeftAtOnce)
{
    TestNetwork net;
    if (!net.skipReason.empty())
        GTEST_SKIP() << net.skipReason;
    TempDir dir;
    // An install without the helper.
    std::filesystem::create_directories(dir.File("bin"));
    std::filesystem::permissions(dir.File("bin"), std::filesystem::perms::owner_all | std::filesystem::perms::group_read
                                                      | std::filesystem::perms::group_exec
                                                      | std::filesystem::perms::others_read
                                                      | std::filesystem::perms::others_exec);
    std::filesystem::copy_file(VELMORA_HEADLESS, dir.File("bin/velmora-headless"));
    const std::unique_ptr<ChildProcess> program = StartAsService(net, dir, dir.File("bin/velmora-headless"));
    ASSERT_NE(program, nullptr);
    const auto log = [&] { return ReadFile(dir.File("log.txt")); };
    ASSERT_TRUE(WaitFor([&] { return log().find("Joined 1 group") != std::string::npos; }, 60s)) << log();
    EXPECT_EQ(NetRawSetsOf(program->pid), "----");
    EXPECT_EQ(program->Stop(SIGTERM, 30s), 0) << log();
}

} // namespace
