#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "JoinObserver.h"
#include "MembershipSession.h"
#include "MetricsSink.h"

class Settings;

// What a join, a reload or a settled check came to.
enum class ServiceOutcome {
    Joined,    // the list was joined (a reload: brought to the new list)
    Rejoined,  // a settled check joined again on a new client
    Unchanged, // a settled check found nothing to join
    Waited,    // the bind address is on no interface; the groups are joined when it appears
    Refused,   // a reload's file was refused; the list before it is held
    Failed,    // the join did not get through (a refused bind, the socket layer's error)
    Stopped,   // a stop cut the join short
};

struct ServiceEvent {
    ServiceOutcome outcome;
    JoinOrigin origin;
    // The join's report; null when nothing was joined or the join threw.
    const JoinReport *report = nullptr;
};

// The memberships of a run as both programs drive them: the session, what
// watches the wire and the metrics file. What follows every join, reload and
// settled check is done here once: the plan goes to the observer, a rejoin
// is counted, the metrics are written, and the outcome goes to every
// listener, which shows or tells the status. The loops only wait on
// descriptors and timers and call in.
class CMembershipService {
public:
    using Clock = CMembershipSession::Clock;
    using Listener = std::function<void(const ServiceEvent &)>;

    // Every join takes the list and the bind address of `record`, which
    // outlives the service. `observer` and `metrics` may be null: nothing
    // watches the wire, no metrics file is written.
    CMembershipService(const Settings &record, CMembershipSession::Environment environment,
                       std::unique_ptr<CJoinObserver> observer, std::unique_ptr<CMetricsSink> metrics);
    ~CMembershipService();

    CMembershipService(const CMembershipService &) = delete;
    CMembershipService &operator=(const CMembershipService &) = delete;

    // Called after every outcome, in the order they were added.
    void AddListener(Listener listener) { listeners.push_back(std::move(listener)); }

    // A join of the record's list (see CMembershipSession::Join); an error
    // the session throws is reported as Failed and thrown on.
    ServiceOutcome Join(JoinOrigin origin);
    // A reload's file was taken into the record (joined at once or later).
    void TakeReload();
    // The record's new list joined: only what changed is joined or left.
    ServiceOutcome Reload();
    // The reload's file was refused; the status says so until a reload is taken.
    void RefuseReload();
    // A list with nothing to join was looked at: the metrics are written
    // and the listeners told, as after a check that found nothing to do.
    void Settled();
    // The settled check, when it is due; none before.
    std::optional<ServiceOutcome> OnDeadline(Clock::time_point now);

    // Writes the metrics again between checks, so that their counters move
    // and the file's age tells that the run is alive.
    void RefreshMetrics();
    bool WritesMetrics() const { return metrics != nullptr; }
    // For a program that is ending: the observer is told to end, then every
    // membership goes, newest first.
    void LeaveAll();
    // The last metrics of a run that has ended.
    void WriteLastMetrics();

    // The memberships' count, and that the last reload was refused.
    std::string StatusText() const { return WithReloadNote(session.StatusText()); }
    // `status`, and that the last reload was refused.
    std::string WithReloadNote(std::string status) const;
    CMembershipSession &Session() { return session; }
    // What watches the wire, as given; null when none was.
    CJoinObserver *Observer() { return observer.get(); }
    const CMembershipSession &Session() const { return session; }

private:
    ServiceOutcome AfterJoin(const JoinReport &report, JoinOrigin origin);
    void HandPlan();
    void Report(const ServiceEvent &event, bool refresh = false);
    void WriteMetrics(bool refresh);
    void Log(LogSeverity severity, const std::string &text) const;

    const Settings &record;
    std::function<void(const std::string &text, LogSeverity severity)> log;
    // Declared before the session, so that the memberships go first.
    std::unique_ptr<CJoinObserver> observer;
    std::unique_ptr<CMetricsSink> metrics;
    CMembershipSession session;
    std::vector<Listener> listeners;
    bool reloadRefused = false;
};
