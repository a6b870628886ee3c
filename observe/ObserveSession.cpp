#include "ObserveSession.h"

#include <algorithm>

#include "QuerierSockets.h"

CObserveSession::CObserveSession(std::vector<std::string> helperCommand, CObserveClient::LogLine logLine,
                                 int sendWait)
    : command(std::move(helperCommand)), log(std::move(logLine)), sendWaitMs(sendWait), client(log)
{
}

void CObserveSession::OnJoined(const std::vector<std::string> &groups, const std::vector<std::string> &interfaces)
{
    for (const auto &[text, severity] : findings.AfterJoin(groups, interfaces, client))
        log(text, severity);
    if (command.empty())
        return;
    if (client.Descriptor() < 0 && client.GetState() != CObserveClient::State::NeedsPermission) {
        if (!client.Start(command)) {
            Report();
            return;
        }
        // A helper that ends again is logged again.
        told = false;
    }
    if (!client.SetGroups(groups, interfaces) || (sendWaitMs > 0 && !client.FlushFor(sendWaitMs))) {
        client.ReadReports();
        Report();
    }
}

void CObserveSession::OnReadable()
{
    client.ReadReports();
    client.Flush();
    for (const SilenceLine &line : silence.Update(client.Traffic(), WallClockNs()))
        log(line.text, line.severity);
    findings.OnReports(client);
    Report();
}

void CObserveSession::OnWritable()
{
    if (!client.Flush()) {
        client.ReadReports();
        Report();
    }
}

bool CObserveSession::Observe(const std::string &line, const std::string &interface, int seconds,
                              CObserveClient::ObservationDone done)
{
    return client.GetState() == CObserveClient::State::Running
        && client.Observe(line, interface, seconds, std::move(done));
}

std::optional<CObserveSession::Clock::time_point> CObserveSession::NextDeadline() const
{
    const int64_t next = silence.NextCheckNs(client.Traffic());
    std::optional<Clock::time_point> due = findings.NextDeadline(client);
    if (next != 0) {
        const Clock::time_point silent = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(0, next - WallClockNs()));
        due = due ? std::min(*due, silent) : silent;
    }
    return due;
}

void CObserveSession::OnDeadline()
{
    for (const SilenceLine &line : silence.Update(client.Traffic(), WallClockNs()))
        log(line.text, line.severity);
    for (const auto &[text, severity] : findings.OnDeadline(client, Clock::now()))
        log(text, severity);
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
