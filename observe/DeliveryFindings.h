#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Log.h"
#include "ObserveClient.h"
#include "SocketDrops.h"

// What the running program says, beyond the memberships, about whether the
// groups' datagrams can reach the application: source-specific lines on an
// interface whose kernel cannot name a source (said once at join time),
// drops at the sockets on the listed groups' ports (once per rise), and
// the record of the queriers for a diagnosis run beside it.
class CDeliveryFindings {
public:
    using Clock = std::chrono::steady_clock;
    // Reads a file under /proc; a seam for tests.
    using ReadFile = std::function<std::string(const std::string &path)>;
    using Line = std::pair<std::string, LogSeverity>;

    static constexpr std::chrono::seconds DropCheck{5};

    explicit CDeliveryFindings(ReadFile read = SystemRead());

    // Records the queriers at `path` for `settingsFile` (see querier_record); empty: nowhere.
    void SetQuerierRecord(std::string path, std::string settingsFile)
    {
        recordPath = std::move(path);
        recordSettings = std::move(settingsFile);
    }

    // After a join of `plan` on `interfaces`: what keeps the source-
    // specific lines from working, once per interface, family and reason.
    std::vector<Line> AfterJoin(const JoinPlan &plan, const std::vector<std::string> &interfaces,
                                const CObserveClient &client);
    // After the helper's reports: the record, when its queriers changed.
    void OnReports(const CObserveClient &client);
    // The drop check, at most every DropCheck, made when the helper's
    // reports come in: drops need datagrams, and while datagrams come the
    // helper reports every second, so no timer of its own wakes an idle run.
    std::vector<Line> CheckDrops(const CObserveClient &client, Clock::time_point now);

    const CSocketDrops &Drops() const { return drops; }

    static ReadFile SystemRead();

private:
    ReadFile read;
    std::set<std::tuple<std::string, int, std::string>> said;
    std::string recordPath, recordSettings;
    std::string recorded;
    CSocketDrops drops;
    Clock::time_point dropsAt = Clock::now() + DropCheck;
};
