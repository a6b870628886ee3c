// The service both programs drive: what follows each join, reload and
// settled check, and the outcome its listeners are told.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <net/if.h>

#include "FakeSessionEnvironment.h"
#include "JoinGroups.h"
#include "MembershipService.h"
#include "Settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = CMembershipService::Clock;

// The plans the service handed over, as the number of planned lines (a
// comment is none) and groups.
struct Handed {
    // The defaults matter: {0, 0} is also what the fake observer records when it is asked to end.
    size_t lines = 0, groups = 0;
    bool operator==(const Handed &) const = default;
};

// The service owns its observer, so the record is kept in a vector of the fixture, where a test
// can read it during and after the service's life.
class FakeObserver final : public CJoinObserver {
public:
    explicit FakeObserver(std::vector<Handed> &handed) : handed(handed) {}
    void OnJoined(const JoinPlan &plan) override
    {
        handed.push_back({plan.lines.size(), plan.states.size()});
    }
    void AskToEnd() override { handed.push_back({}); }

private:
    std::vector<Handed> &handed;
};

// Every call, in order: "rejoin", "reload", "reload refused", "write", "refresh", "last".
class FakeMetrics final : public CMetricsSink {
public:
    // The error is held by reference, so a test can set the fixture's text after the service is
    // built and the next write returns it.
    FakeMetrics(std::vector<std::string> &calls, const std::string &error) : calls(calls), error(error) {}
    void CountRejoin() override { calls.push_back("rejoin"); }
    void CountReload(bool refused) override { calls.push_back(refused ? "reload refused" : "reload"); }
    std::string Write(const CMembershipSession &, std::chrono::system_clock::time_point, bool up) override
    {
        // The `up` flag alone separates an ordinary write from the final one made at the end of a
        // run.
        calls.push_back(up ? "write" : "last");
        return error;
    }
    std::string Refresh(const CMembershipSession &) override
    {
        calls.push_back("refresh");
        return error;
    }

private:
    std::vector<std::string> &calls;
    const std::string &error;
};

// Public: the table's steps reach the fakes.
class MembershipServiceTest : public ::testing::Test {
public:
    static constexpr unsigned Device = 2;

    // Runs before each test and again for every row of the table below, where emplace builds a new
    // service. Changes a test makes to `record` afterwards still reach the service's next join.
    void SetUp() override
    {
        // Two groups and one comment, so a handed plan counts as {2, 2}.
        record.multicast.groups = {"239.0.1.1", "239.0.1.2", "# a comment"};
        CMembershipSession::Environment environment = FakeSessionEnvironment(api, netlink, logged);
        // A fixed wall clock keeps the real time of day out of the results.
        environment.wallClock = [] { return std::chrono::system_clock::time_point{}; };
        service.emplace(record, std::move(environment), std::make_unique<FakeObserver>(handed),
                        std::make_unique<FakeMetrics>(calls, metricsError));
        // Two listeners, both told every outcome.
        service->AddListener([this](const ServiceEvent &event) {
            told.push_back(event.outcome);
            reports.push_back(event.report != nullptr);
        });
        // Records one origin per event, so comparing its length with `told` shows whether both
        // listeners heard the same number of outcomes.
        service->AddListener([this](const ServiceEvent &event) { origins.push_back(event.origin); });
    }

    // A routing message about the device that holds the memberships, then the settled check.
    std::optional<ServiceOutcome> Change(std::vector<char> message)
    {
        // The message must be queued before the session is told that its watch is readable. That
        // call passes t0, and the check is then asked for a full SettleLimit later, so no test has
        // to sleep. For a check that is not yet due, OnDeadline returns no outcome.
        netlink.batches.push_back(std::move(message));
        service->Session().OnWatchReadable(t0);
        return service->OnDeadline(t0 + CMembershipSession::SettleLimit);
    }
    static std::vector<char> Link() { return FakeNetlinkApi::LinkMessage(RTM_NEWLINK, Device, IFF_UP | IFF_RUNNING); }
    static std::vector<char> AddressGone()
    {
        return FakeNetlinkApi::AddressMessage(RTM_DELADDR, FakeNetlinkApi::Ip("192.0.2.1"), Device, 24);
    }

    Clock::time_point t0 = Clock::now();
    Settings record;
    FakeSocketApi api;
    FakeNetlinkApi netlink;
    std::vector<Handed> handed;
    std::vector<std::string> calls, logged;
    std::string metricsError;
    std::vector<ServiceOutcome> told;
    std::vector<bool> reports;
    std::vector<JoinOrigin> origins;
    // Declared last so that it is destroyed first, while the fakes, the record and the vectors it
    // was given references to still exist.
    std::optional<CMembershipService> service;
};

TEST_F(MembershipServiceTest, EachOutcomeIsFollowedByItsSteps)
{
    struct Case {
        const char *name;
        // The steps after SetUp; returns the outcome of the last.
        std::function<std::optional<ServiceOutcome>(MembershipServiceTest &)> run;
        // Empty when the deadline call found no check due.
        std::optional<ServiceOutcome> outcome;
        // After the steps, what the observer and the metrics were asked.
        std::vector<Handed> handed;
        std::vector<std::string> calls;
        std::vector<ServiceOutcome> told;
        std::string status;
        const char *logged; // a line the log must hold, or null
    };
    const Handed both{2, 2};
    const Case cases[] = {
        {"join", [](MembershipServiceTest &t) { return t.service->Join(JoinOrigin::Startup); }, ServiceOutcome::Joined, {both},
         {"write"}, {ServiceOutcome::Joined}, "2 of 2 groups joined", "Joined 2 groups on 0.0.0.0"},
        {"rejoin after the device lost its memberships",
         [](MembershipServiceTest &t) {
             t.service->Join(JoinOrigin::Startup);
             // Empties the fake's memberships behind the service's back, so the settled check
             // finds none of them held and joins again. The plan is then handed over a second
             // time, and the rejoin is counted before the metrics are written.
             t.api.memberships.clear();
             return t.Change(Link());
         },
         ServiceOutcome::Rejoined, {both, both}, {"write", "rejoin", "write"},
         {ServiceOutcome::Joined, ServiceOutcome::Rejoined}, "2 of 2 groups joined",
         "Network change: joined 2 groups again"},
        {"check that finds every membership held",
         [](MembershipServiceTest &t) {
             t.service->Join(JoinOrigin::Startup);
             // Nothing was lost, so the plan is not handed over again, but the metrics are still
             // written to record the check.
             return t.Change(Link());
         },
         ServiceOutcome::Unchanged, {both}, {"write", "write"}, {ServiceOutcome::Joined, ServiceOutcome::Unchanged},
         "2 of 2 groups joined", "Network change: 2 of 2 groups joined"},
        {"check before the settle time",
         [](MembershipServiceTest &t) {
             t.service->Join(JoinOrigin::Startup);
             t.netlink.batches.push_back(Link());
             t.service->Session().OnWatchReadable(t.t0);
             // One millisecond is short of the settle time, so the expected result is no outcome,
             // no further write and nothing told. The steps of Change are spelled out because it
             // waits the full limit.
             return t.service->OnDeadline(t.t0 + 1ms);
         },
         std::nullopt, {both}, {"write"}, {ServiceOutcome::Joined}, "2 of 2 groups joined", nullptr},
        {"bind address on no interface at the join",
         [](MembershipServiceTest &t) {
             t.record.multicast.bindAddress = "192.0.2.1";
             // This bind error makes the join wait instead of throw. The plan is still handed
             // over, with both groups counted as missing.
             t.api.bindError = EADDRNOTAVAIL;
             return t.service->Join(JoinOrigin::Startup);
         },
         ServiceOutcome::Waited, {both}, {"write"}, {ServiceOutcome::Waited}, "0 of 2 groups joined \u2013 2 missing",
         "Waiting for 192.0.2.1 to appear on an interface; the groups are joined then"},
        {"bind address gone at a check",
         [](MembershipServiceTest &t) {
             t.netlink.addresses = {{"eth0", "192.0.2.1", Device}};
             t.record.multicast.bindAddress = "192.0.2.1";
             t.service->Join(JoinOrigin::Startup);
             // The address has to be gone from the fake's list as well as named in the routing
             // message. The memberships are left alone, which is why the status still reads 2 of 2
             // while the outcome is Waited.
             t.netlink.addresses.clear();
             return t.Change(AddressGone());
         },
         ServiceOutcome::Waited, {both, both}, {"write", "write"}, {ServiceOutcome::Joined, ServiceOutcome::Waited},
         "2 of 2 groups joined", "Waiting for 192.0.2.1 to appear on an interface; the groups are joined then"},
        {"refused reload",
         [](MembershipServiceTest &t) {
             t.service->Join(JoinOrigin::Startup);
             t.service->RefuseReload();
             // RefuseReload's result is not used here, so the outcome is supplied by hand; the
             // real evidence is in `told` and `calls`. A refused reload refreshes the metrics and
             // hands over no plan.
             return std::optional<ServiceOutcome>(ServiceOutcome::Refused);
         },
         ServiceOutcome::Refused, {both}, {"write", "reload refused", "refresh"},
         {ServiceOutcome::Joined, ServiceOutcome::Refused},
         "2 of 2 groups joined; last reload refused, the list before it is held", nullptr},
        {"reload after a refused one",
         [](MembershipServiceTest &t) {
             t.service->Join(JoinOrigin::Startup);
             t.service->RefuseReload();
             t.record.multicast.groups = {"239.0.1.1"};
             // The accepted reload follows a refused one to show that the note about the refusal
             // leaves the status text, and that the shorter list is handed over as {1, 1}.
             t.service->TakeReload();
             return std::optional<ServiceOutcome>(t.service->Reload());
         },
         ServiceOutcome::Joined, {both, {1, 1}}, {"write", "reload refused", "refresh", "reload", "write"},
         {ServiceOutcome::Joined, ServiceOutcome::Refused, ServiceOutcome::Joined}, "1 of 1 group joined", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first row thus gets a second SetUp after the one the framework ran. The vectors are
        // cleared only after it, so that nothing recorded while a service was replaced counts
        // towards the row.
        SetUp();
        handed.clear();
        calls.clear();
        logged.clear();
        told.clear();
        EXPECT_EQ(c.run(*this), c.outcome);
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(service->StatusText(), c.status);
        if (c.logged) {
            // The entry must equal a whole log line, not just part of one.
            EXPECT_NE(std::find(logged.begin(), logged.end(), c.logged), logged.end()) << ::testing::PrintToString(logged);
        }
        // Every listener hears every outcome.
        EXPECT_EQ(origins.size(), told.size());
        origins.clear();
        // The service goes before the fakes are overwritten, since its environment was built on
        // them. Resetting the record drops a row's bind address, which would otherwise carry over
        // into the next.
        service.reset();
        api = FakeSocketApi();
        netlink = FakeNetlinkApi();
        record = Settings();
    }
}

TEST_F(MembershipServiceTest, ListenersGetTheJoinsReportButNotAChecksThatJoinedNothing)
{
    service->Join(JoinOrigin::User);
    Change(Link());
    EXPECT_EQ(told, (std::vector<ServiceOutcome>{ServiceOutcome::Joined, ServiceOutcome::Unchanged}));
    // The join passes a report, but a check that found everything held passes null, so a listener
    // must test the pointer before using it.
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
    EXPECT_EQ(origins, (std::vector<JoinOrigin>{JoinOrigin::User, JoinOrigin::Network}));
}

TEST_F(MembershipServiceTest, AJoinThatThrowsIsReportedAsFailedAndThrownOn)
{
    // Makes the fake fail to open a socket, an error that waiting for an address would not cure,
    // so Join throws. The listeners are told and the metrics written before the exception reaches
    // the caller.
    api.socketError = EMFILE;
    record.multicast.bindAddress = "0.0.0.0";
    EXPECT_ANY_THROW(service->Join(JoinOrigin::User));
    EXPECT_EQ(told, std::vector<ServiceOutcome>{ServiceOutcome::Failed});
    EXPECT_EQ(calls, std::vector<std::string>{"write"}) << "the metrics show the failed join";
    EXPECT_TRUE(handed.empty()) << "nothing was joined to watch";
}

TEST_F(MembershipServiceTest, AFailedMetricsWriteIsLoggedAndTheEndIsWrittenAfterTheLeave)
{
    metricsError = "/run/m.prom: No space left on device";
    service->Join(JoinOrigin::Startup);
    // The text returned by the metrics write ends up in the log behind a fixed prefix, and the
    // join itself goes through.
    EXPECT_EQ(logged.back(), "Cannot write the metrics file /run/m.prom: No space left on device");
    // Leaving comes first, so the last metrics are written once no membership is left. LeaveAll
    // writes no metrics itself: the calls go straight from "write" to "last".
    service->LeaveAll();
    service->WriteLastMetrics();
    EXPECT_TRUE(api.memberships.empty());
    EXPECT_EQ(handed.back(), Handed{}) << "the observer was told to end";
    EXPECT_EQ(calls, (std::vector<std::string>{"write", "last"}));
}

} // namespace
