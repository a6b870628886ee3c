/*
 * Drives the joins, reloads and settled checks of one session and turns what each came to into a
 * ServiceOutcome. A join or reload that returns runs through AfterJoin and a due check through
 * OnDeadline; both end in Report, which writes the metrics and then calls the listeners. Taking a
 * new list is two steps, TakeReload and then Reload, and reloadRefused carries a refusal into the
 * status text until the next TakeReload.
 */
#include "MembershipService.h"

#include <utility>

#include "MetricsFile.h"
#include "Settings.h"

// The log function is copied out of the environment before the session takes the environment by
// move; this relies on log being declared ahead of session in the class.
CMembershipService::CMembershipService(const Settings &record, CMembershipSession::Environment environment,
                                       std::unique_ptr<CJoinObserver> observer, std::unique_ptr<CMetricsSink> metrics)
    : record(record), log(environment.log), observer(std::move(observer)), metrics(std::move(metrics)),
      session(std::move(environment))
{
}

CMembershipService::~CMembershipService() = default;

void CMembershipService::Log(LogSeverity severity, const std::string &text) const
{
    if (log)
        log(text, severity);
}

ServiceOutcome CMembershipService::Join(JoinOrigin origin)
{
    JoinReport report;
    try {
        report = session.Join(record, origin);
    } catch (...) {
        // Metrics and listeners hear of the failure before the error reaches the caller. The
        // event's report stays null, as the session returned none.
        Report({ServiceOutcome::Failed, origin});
        throw;
    }
    return AfterJoin(report, origin);
}

void CMembershipService::TakeReload()
{
    reloadRefused = false;
    if (metrics)
        metrics->CountReload(false);
}

ServiceOutcome CMembershipService::Reload()
{
    JoinReport report;
    try {
        report = session.Reload(record);
    } catch (...) {
        Report({ServiceOutcome::Failed, JoinOrigin::User});
        throw;
    }
    return AfterJoin(report, JoinOrigin::User);
}

void CMembershipService::RefuseReload()
{
    // Set before Report, so that a listener asking for StatusText already gets the note.
    reloadRefused = true;
    if (metrics)
        metrics->CountReload(true);
    // Nothing was checked: the file keeps the last check's time.
    Report({ServiceOutcome::Refused, JoinOrigin::User}, true);
}

void CMembershipService::Settled()
{
    Report({ServiceOutcome::Unchanged, JoinOrigin::Startup});
}

ServiceOutcome CMembershipService::AfterJoin(const JoinReport &report, JoinOrigin origin)
{
    // A stop outranks a refused bind, and a refused bind is Waited only while the session waits
    // for the address.
    ServiceOutcome outcome = ServiceOutcome::Joined;
    if (report.stopped)
        outcome = ServiceOutcome::Stopped;
    else if (report.bindRefused)
        outcome = session.WaitingForAddress() ? ServiceOutcome::Waited : ServiceOutcome::Failed;
    // The program ends after a stopped join; nothing is watched for it.
    if (!report.stopped)
        HandPlan();
    // The event points at the caller's local report: a listener must copy whatever it needs after
    // the call.
    Report({outcome, origin, &report});
    return outcome;
}

std::optional<ServiceOutcome> CMembershipService::OnDeadline(Clock::time_point now)
{
    ServiceOutcome outcome = ServiceOutcome::Unchanged;
    switch (session.OnDeadline(now)) {
    case SettledCheck::NotDue:
        return std::nullopt;
    case SettledCheck::Unchanged:
        // A change that needed no join is worth a line as well: what the
        // kernel holds after it.
        if (const std::string status = session.StatusText(); !status.empty())
            Log(CountMemberships(session).missing > 0 ? LogSeverity::Warning : LogSeverity::Info,
                "Network change: " + status);
        // Returns ahead of HandPlan, so an unchanged check does not call the observer.
        Report({outcome, JoinOrigin::Network});
        return outcome;
    case SettledCheck::Rejoined:
        outcome = ServiceOutcome::Rejoined;
        if (metrics)
            metrics->CountRejoin();
        break;
    case SettledCheck::Waiting:
        outcome = ServiceOutcome::Waited;
        break;
    case SettledCheck::Failed:
        outcome = ServiceOutcome::Failed;
        break;
    }
    // What the devices hold may have moved with the change.
    HandPlan();
    Report({outcome, JoinOrigin::Network, outcome == ServiceOutcome::Rejoined ? session.LastReport() : nullptr});
    return outcome;
}

void CMembershipService::HandPlan()
{
    if (observer)
        observer->OnJoined(session.Plan());
}

void CMembershipService::Report(const ServiceEvent &event, bool refresh)
{
    // The file comes first: when the listeners run, its write has already been tried.
    WriteMetrics(refresh);
    for (const Listener &listener : listeners)
        listener(event);
}

void CMembershipService::WriteMetrics(bool refresh)
{
    if (!metrics)
        return;
    const std::string error = refresh ? metrics->Refresh(session) : metrics->Write(session, std::chrono::system_clock::now());
    if (!error.empty())
        Log(LogSeverity::Warning, "Cannot write the metrics file " + error);
}

void CMembershipService::RefreshMetrics()
{
    WriteMetrics(true);
}

void CMembershipService::LeaveAll()
{
    if (observer)
        observer->AskToEnd();
    session.LeaveAll();
}

void CMembershipService::WriteLastMetrics()
{
    // Neither the counts nor the helper's figures: the run holds nothing now.
    if (metrics)
        metrics->Write(session, std::chrono::system_clock::now(), false);
}

// An empty status gives the note alone; otherwise "; " joins the two, as in "3 joined; last reload
// refused, the list before it is held".
std::string CMembershipService::WithReloadNote(std::string status) const
{
    // Until a reload succeeds: the list held is not the one in the file.
    if (reloadRefused)
        status += std::string(status.empty() ? "" : "; ") + "last reload refused, the list before it is held";
    return status;
}
