/*
 * Drives one observing helper from a caller's poll loop: OnJoined starts it and queues the plan,
 * OnReadable and OnWritable move the bytes, and NextDeadline with OnDeadline cover the times when
 * nothing arrives. The client holds the helper's state; after a read, silence and findings judge
 * what it reported. The latches told and toldLate keep a failure from being logged again and
 * again, until a newly started helper clears them.
 */
#include "ObserveSession.h"

#include <algorithm>

#include "QuerierSockets.h"

// The client copies `log`, not the moved-from `logLine`; this relies on log being declared before
// client.
CObserveSession::CObserveSession(std::vector<std::string> helperCommand, CObserveClient::LogLine logLine,
                                 int sendWait)
    : command(std::move(helperCommand)), log(std::move(logLine)), sendWaitMs(sendWait), client(log)
{
}

void CObserveSession::OnJoined(const JoinPlan &plan, const std::vector<std::string> &interfaces)
{
    // Comes before the command check, so these findings are logged even with observing off.
    for (const auto &[text, severity] : findings.AfterJoin(plan, interfaces, client))
        log(text, severity);
    if (command.empty())
        return;
    // Later joins retry a helper that failed or ended, but not one that lacked permission. If
    // Start fails, told keeps its value, so repeated failures log once.
    if (client.Descriptor() < 0 && client.GetState() != CObserveClient::State::NeedsPermission) {
        if (!client.Start(command)) {
            Report();
            return;
        }
        // A helper that ends again is logged again; the last one's groups
        // are neither silent nor back.
        told = false;
        toldLate = false;
        silence = CTrafficSilence();
    }
    // With a sendWaitMs of 0 nothing is flushed here; the rest goes out through OnWritable or the
    // next read.
    if (!client.SetGroups(plan, interfaces) || (sendWaitMs > 0 && !client.FlushFor(sendWaitMs))) {
        client.ReadReports();
        Report();
    }
}

void CObserveSession::OnReadable()
{
    // Reading comes first, as the checks below use the state and figures it updates.
    client.ReadReports();
    client.Flush();
    if (toldLate && client.GetState() == CObserveClient::State::Running) {
        toldLate = false;
        log(AnsweringLine, LogSeverity::Info);
    }
    CheckSilence();
    findings.OnReports(client);
    for (const auto &[text, severity] : findings.CheckDrops(client, Clock::now()))
        log(text, severity);
    Report();
}

void CObserveSession::CheckSilence()
{
    if (client.GetState() != CObserveClient::State::Running)
        return;
    for (const SilenceLine &line : silence.Update(client.Traffic(), client.HelperNowNs()))
        log(line.text, line.severity);
}

void CObserveSession::OnWritable()
{
    // The helper's last lines may say why it ended, so they are read before Report looks at the
    // state.
    if (!client.Flush()) {
        client.ReadReports();
        Report();
    }
}

bool CObserveSession::Observe(const GroupLine &line, const std::string &interface, int seconds,
                              CObserveClient::ObservationDone done)
{
    // When the helper is not running, `done` is never handed on and the caller just gets false.
    return client.GetState() == CObserveClient::State::Running
        && client.Observe(line, interface, seconds, std::move(done));
}

int64_t CObserveSession::NextSilenceNs() const
{
    // While a ping is unanswered there is no deadline, or a time already past would wake the loop
    // over and over.
    if (client.GetState() != CObserveClient::State::Running || client.Pinged())
        return 0;
    const int64_t next = silence.NextCheckNs(client.Traffic());
    // A tick already past it has told.
    return next != 0 && next > client.HelperNowNs() ? next : 0;
}

std::optional<CObserveSession::Clock::time_point> CObserveSession::NextDeadline() const
{
    // Silence times are wall-clock, deadlines steady-clock, so only the difference is carried
    // over: 3 s ahead becomes now + 3 s, and a past time becomes now.
    std::optional<Clock::time_point> deadline = client.AnswerDeadline();
    if (const int64_t next = NextSilenceNs(); next != 0) {
        const auto silenceAt = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(0, next - WallClockNs()));
        if (!deadline || silenceAt < *deadline)
            deadline = silenceAt;
    }
    return deadline;
}

bool CObserveSession::OnDeadline()
{
    if (client.CheckAnswering(Clock::now())) {
        if (!toldLate) {
            toldLate = true;
            log(NotAnsweringLine, LogSeverity::Warning);
        }
        return true;
    }
    // A group may have fallen silent: the helper is asked for a tick, and
    // the tick decides.
    if (const int64_t next = NextSilenceNs(); next != 0 && WallClockNs() >= next)
        client.Ping();
    return false;
}

void CObserveSession::Report()
{
    if (told)
        return;
    const CObserveClient::State state = client.GetState();
    if (state == CObserveClient::State::NeedsPermission) {
        told = true;
        log("Traffic and querier watch off: the observing helper " + std::string(CObserveClient::NeedsPermissionText)
                + " (" + client.Detail() + "); to let a user observe: " + CObserveClient::PermissionCommand
                + ", then log in again",
            LogSeverity::Warning);
    } else if (state == CObserveClient::State::Failed) {
        told = true;
        log("Traffic and querier watch off: " + client.Detail(), LogSeverity::Warning);
    } else if (state == CObserveClient::State::Ended) {
        told = true;
        log("Traffic and querier watch stopped: " + client.Detail() + "; it starts again with the next join",
            LogSeverity::Warning);
    }
}
