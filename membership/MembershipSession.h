#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BindAddress.h"
#include "JoinGroups.h"
#include "KernelGroups.h"
#include "LogCallback.h"
#include "MembershipInterest.h"
#include "MembershipPresenter.h"
#include "NetlinkApi.h"
#include "Reconcile.h"
#include "SettleTimer.h"

class CNetworkWatcher;
class CSocketApi;
class CUdpClient;
class Settings;

// Who started a join: the start-up timer, the user, or the program itself
// after the network changed. Only the first two may show a box.
enum class JoinOrigin { Startup, User, Network };

// What a settled network check did: it was not due yet, found the
// memberships as they should be, logged that it waits for the bind address,
// joined again on a new client, or tried and failed before one was made.
enum class SettledCheck { NotDue, Unchanged, Waiting, Rejoined, Failed };

// The host's memberships while the program runs: the client that holds
// them, the watcher that sees the network change, the last join's report
// and the kernel's view of what is joined. Any event loop drives it: it
// waits for WatchDescriptor to become readable and for NextDeadline to
// pass, and calls the matching handler.
class CMembershipSession {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // How long the network must stay quiet after a change before the
    // memberships are checked, and how long after a burst's first change
    // the check runs at the latest.
    static constexpr std::chrono::milliseconds SettleTime = CSettleTimer::Quiet;
    static constexpr std::chrono::milliseconds SettleLimit = CSettleTimer::Limit;
    // How long after start the first join waits.
    static constexpr std::chrono::milliseconds StartDelay{500};

    struct Environment {
        CSocketApi *sockets = nullptr;
        CNetlinkApi *netlink = nullptr;
        // The kernel's memberships of one family (AF_INET or AF_INET6).
        std::function<std::vector<KernelGroup>(int family)> readKernelGroups;
        // The IGMP version of each of these devices.
        std::function<std::unordered_map<unsigned, std::string>(const std::unordered_set<unsigned> &devices)>
            readIgmpVersions;
        // The wall-clock time, for "missing since".
        std::function<std::chrono::system_clock::time_point()> wallClock;
        // Where every outcome is written (the log), with how much it matters:
        // an error for a refused bind and a failed join, a warning for a
        // refused line, memberships the kernel does not hold and a bind
        // address waited for.
        std::function<void(const std::string &text, LogSeverity severity)> log;
        // A refused bind of a join the user or the start-up started; a box.
        std::function<void(const std::string &text)> warn;
        // Whether a stop was asked for; a join then ends between two requests.
        std::function<bool()> stopRequested;

        // The real sockets and routing socket; log and warn stay empty. The
        // kernel's tables, the IGMP versions and the clock, when left empty,
        // are the real ones.
        static Environment System();
    };

    explicit CMembershipSession(Environment environment);
    ~CMembershipSession();

    CMembershipSession(const CMembershipSession &) = delete;
    CMembershipSession &operator=(const CMembershipSession &) = delete;

    // Joins the record's list on a new client, then lets the old one go.
    // Outcomes are logged; a refused bind of a Startup or User join also
    // goes to `warn`. The socket layer's other errors leave a Startup or
    // User join as exceptions and are logged for a Network join.
    JoinReport Join(const Settings &settings, JoinOrigin origin);

    // Joins the record's list as a reload of the same run does: on the
    // sockets of the last join, a group in both lists keeping its
    // membership untouched, only the groups that came or went asked for or
    // given up. Logged as Join logs a User join. A changed bind address (or
    // its interface), a last join that did not get through, or no join yet
    // make it a Join on a new client.
    JoinReport Reload(const Settings &settings);

    // Gives up every membership now, newest first, for a program that is
    // ending; what was joined stays readable, and nothing is joined again
    // until the next Join.
    void LeaveAll();

    // -1 when the network cannot be watched.
    int WatchDescriptor() const;
    void OnWatchReadable(TimePoint now);
    std::optional<TimePoint> NextDeadline() const;
    SettledCheck OnDeadline(TimePoint now);

    // Reads the kernel's table again and updates the view.
    void Refresh();

    // The same in two steps, for a caller that reads on another thread: the
    // reader touches nothing of the session; what it read applies on the
    // session's thread unless a join came between.
    std::function<KernelTables()> TableReader() const;
    uint64_t JoinCount() const { return joins; }
    void ApplyTables(const KernelTables &tables, uint64_t readAfterJoin);

    // "1000 of 1000 groups joined", "948 of 1000 groups joined – 52 missing";
    // empty before the first join.
    std::string StatusText() const;
    std::vector<MembershipRow> Rows() const;
    // What the rows name beside the plan: the devices, their versions and the bind address.
    MembershipNames Names() const;
    const JoinReport *LastReport() const { return lastReport ? &*lastReport : nullptr; }
    CUdpClient *Client() const { return client.get(); }
    // The last join's lines and what became of each group.
    const JoinPlan &Plan() const { return plan; }
    bool WaitingForAddress() const { return waitingForAddress; }

    // Called after every join and every refresh of the kernel's view.
    std::function<void()> changed;

private:
    SettledCheck Check();
    // The interface that has the specific bind address of the last join;
    // none for the wildcard and for an address no interface has.
    std::optional<CNetlinkApi::InterfaceAddress> BindInterface() const;
    bool BindAddressAbsent(const std::optional<CNetlinkApi::InterfaceAddress> &interface) const;
    // Joins the held entries on the held bind address.
    JoinReport JoinEntries(JoinOrigin origin, std::optional<CNetlinkApi::InterfaceAddress> interface);
    // The log lines and the view after a join; returns `report`.
    JoinReport ReportJoin(const JoinReport &report, JoinOrigin origin);
    void UpdateView(bool afterJoin);
    void Apply(const KernelTables &tables, bool afterJoin);
    // Gives up the memberships the kernel no longer holds on the sockets
    // that asked for them.
    void LeaveMissing();
    void UpdateInterest();
    // The include sources of each socket's group, read once per view update.
    using SourceFilters = std::unordered_map<std::string, std::vector<GroupAddress>>;
    bool SourceHeld(const GroupState &state, SourceFilters &filters) const;
    void Log(LogSeverity severity, const std::string &text) const;

    Environment environment;
    std::unique_ptr<CNetworkWatcher> watcher;
    std::unique_ptr<CUdpClient> client;
    CSettleTimer settle;
    // What the network must keep for the last join, for the settle filter.
    MembershipInterest interest;

    // The bind address of the last join and its entries, joined again after a change.
    std::optional<BindAddress> bindAddress;
    JoinPlan plan;
    std::optional<JoinReport> lastReport;
    ListGroupCount groupCount;
    // Joins made so far.
    uint64_t joins = 0;
    // The names of the devices memberships went to, by index.
    std::unordered_map<unsigned, std::string> deviceNames;
    // The IGMP version each device speaks, by index, as last read.
    std::unordered_map<unsigned, std::string> deviceVersions;
    // The interface with the last join's bind address when it joined; its
    // index goes to the IPv6 entries.
    std::optional<CNetlinkApi::InterfaceAddress> bindInterface;
    bool waitingForAddress = false;
    // During a reload's view update: the states whose source-specific
    // membership the reload kept, and was held before, by index.
    std::vector<bool> sourcesKept;
};
