#include "ObserveSession.h"

#include <algorithm>

#include "QuerierSockets.h"

CObserveSession::CObserveSession(std::vector<std::string> helperCommand, std::function<void(const std::string &)> logLine)
    : command(std::move(helperCommand)), log(std::move(logLine)), client(log)
{
}

void CObserveSession::OnJoined(const std::vector<std::string> &groups)
{
    OnJoined(groups, InterfacesHoldingGroups(groups));
}

void CObserveSession::OnJoined(const std::vector<std::string> &groups, const std::vector<std::string> &interfaces)
{
    if (command.empty())
        return;
    if (client.Descriptor() < 0 && client.GetState() != CObserveClient::State::NeedsPermission) {
        if (!client.Start(command)) {
            Report();
            return;
        }
    }
    if (!client.SetGroups(groups, interfaces)) {
        client.ReadReports();
        Report();
    }
}

void CObserveSession::OnReadable()
{
    client.ReadReports();
    for (const std::string &line : silence.Update(client.Traffic(), WallClockNs()))
        log(line);
    Report();
}

std::optional<CObserveSession::Clock::time_point> CObserveSession::NextDeadline() const
{
    const int64_t next = silence.NextCheckNs(client.Traffic());
    if (next == 0)
        return std::nullopt;
    return Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(0, next - WallClockNs()));
}

void CObserveSession::OnDeadline()
{
    for (const std::string &line : silence.Update(client.Traffic(), WallClockNs()))
        log(line);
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
            + ", then log in again");
    } else if (state == CObserveClient::State::Failed) {
        told = true;
        log("Traffic and querier watch off: " + client.Detail());
    }
}
