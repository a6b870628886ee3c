#include "MembershipSession.h"

#include <cstring>
#include <ctime>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include <arpa/inet.h>

#include "NetlinkApi.h"
#include "NetworkWatcher.h"
#include "Settings.h"
#include "SocketApi.h"
#include "UdpClient.h"

namespace {

std::string Groups(size_t n)
{
    return std::to_string(n) + (n == 1 ? " group" : " groups");
}

std::string OneLine(std::string text)
{
    for (char &c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

std::string AddressText(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string TimeText(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool IsSpecificAddress(const std::string &address)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && parsed.s_addr != INADDR_ANY;
}

} // namespace

CMembershipSession::Environment CMembershipSession::Environment::System()
{
    Environment environment;
    environment.sockets = &CSocketApi::System();
    environment.netlink = &CNetlinkApi::System();
    environment.readKernelTable = ReadIgmpTable;
    environment.wallClock = [] { return std::chrono::system_clock::now(); };
    environment.parseEntries = PlainEntries;
    return environment;
}

CMembershipSession::CMembershipSession(Environment environment)
    : environment(std::move(environment))
    , watcher(std::make_unique<CNetworkWatcher>(*this->environment.netlink))
{
    if (!this->environment.parseEntries)
        this->environment.parseEntries = PlainEntries;
    if (!this->environment.wallClock)
        this->environment.wallClock = [] { return std::chrono::system_clock::now(); };
    if (!this->environment.readKernelTable)
        this->environment.readKernelTable = ReadIgmpTable;
    if (watcher->Descriptor() < 0)
        Log(std::string("Network changes are not watched: ") + std::strerror(watcher->OpenError()));
}

// The client closes before the watcher, and with it every membership.
CMembershipSession::~CMembershipSession()
{
    client.reset();
}

void CMembershipSession::Log(const std::string &text) const
{
    if (environment.log)
        environment.log(text);
}

JoinReport CMembershipSession::Join(const Settings &settings, JoinOrigin origin)
{
    const std::string &bindAddress = settings.multicast.bindAddress;
    joinedList.emplace(bindAddress, settings.multicast.groups);
    entries = environment.parseEntries(settings.multicast.groups, bindAddress);

    JoinReport report;
    try {
        report = JoinGroups(client, entries, bindAddress, *environment.sockets);
    } catch (const std::exception &error) {
        JoinReport failed;
        failed.bindAddress = bindAddress;
        failed.outcomes.assign(entries.size(), JoinReport::Outcome::NotRequested);
        lastReport = failed;
        Log("Could not join groups on " + bindAddress + ": " + OneLine(error.what()));
        UpdateView(true);
        if (origin != JoinOrigin::Network)
            throw;
        return failed;
    }
    lastReport = report;

    if (report.bindRefused) {
        const std::string text = "Failed to bind to " + bindAddress + " address: " + report.bindError;
        Log(text);
        if (!waitingForAddress && BindAddressAbsent()) {
            waitingForAddress = true;
            Log("Waiting for " + bindAddress + " to appear on an interface; the groups are joined then");
        }
        if (origin != JoinOrigin::Network && environment.warn)
            environment.warn(text);
    } else {
        waitingForAddress = false;
        const std::string count = report.refused.empty()
            ? Groups(report.joined)
            : std::to_string(report.joined) + " of " + Groups(entries.size());
        if (origin == JoinOrigin::Network)
            Log("Network change: joined " + count + " again");
        else
            Log("Joined " + count + " on " + (bindAddress.empty() ? "no bind address" : bindAddress));
        if (!report.refused.empty())
            Log(RefusalText(report, "; "));
    }
    UpdateView(true);
    return report;
}

int CMembershipSession::WatchDescriptor() const
{
    return watcher->Descriptor();
}

void CMembershipSession::OnWatchReadable(TimePoint now)
{
    // Every further message starts the wait again: the network settles first.
    if (watcher->OnReadable())
        settleDeadline = now + SettleTime;
}

std::optional<CMembershipSession::TimePoint> CMembershipSession::NextDeadline() const
{
    return settleDeadline;
}

void CMembershipSession::OnDeadline(TimePoint now)
{
    if (!settleDeadline || now < *settleDeadline)
        return;
    settleDeadline.reset();
    Check();
}

bool CMembershipSession::BindAddressAbsent() const
{
    return joinedList && IsSpecificAddress(joinedList->first) && !watcher->HasAddress(joinedList->first);
}

void CMembershipSession::Check()
{
    if (!joinedList) {
        UpdateView(false);
        return;
    }
    if (BindAddressAbsent()) {
        if (!waitingForAddress) {
            waitingForAddress = true;
            Log("Waiting for " + joinedList->first + " to appear on an interface; the groups are joined then");
        }
        UpdateView(false);
        return;
    }
    UpdateView(false);
    bool rejoin = waitingForAddress || !lastReport || lastReport->bindRefused
        || (lastReport->joined == 0 && !entries.empty());
    for (size_t i = 0; !rejoin && i < view.size(); ++i)
        rejoin = lastReport->outcomes[i] == JoinReport::Outcome::Joined && !view[i].held;
    if (!rejoin)
        return;
    Settings settings;
    settings.multicast.bindAddress = joinedList->first;
    settings.multicast.groups = joinedList->second;
    Join(settings, JoinOrigin::Network);
}

void CMembershipSession::Refresh()
{
    UpdateView(false);
}

void CMembershipSession::UpdateView(bool afterJoin)
{
    kernel = ParseIgmpTable(environment.readKernelTable());
    std::unordered_set<std::string> held;
    std::unordered_map<std::string, std::string> firstDevice;
    held.reserve(kernel.size());
    for (const KernelGroup &group : kernel) {
        if (group.family != AF_INET)
            continue;
        held.insert(group.device + '\n' + group.group);
        firstDevice.emplace(group.group, group.device);
    }

    if (afterJoin) {
        view.assign(entries.size(), EntryView{});
        const std::string bindDevice = joinedList && IsSpecificAddress(joinedList->first)
            ? watcher->DeviceWithAddress(joinedList->first)
            : std::string();
        for (size_t i = 0; i < entries.size(); ++i) {
            EntryView &item = view[i];
            item.group = AddressText(entries[i].request.imr_multiaddr);
            if (lastReport->outcomes[i] != JoinReport::Outcome::Joined)
                continue;
            // With the wildcard the kernel chose the interface: take the one
            // it lists the group on right after the join.
            if (!bindDevice.empty())
                item.device = bindDevice;
            else if (auto found = firstDevice.find(item.group); found != firstDevice.end())
                item.device = found->second;
        }
    }

    const auto now = environment.wallClock();
    for (size_t i = 0; i < view.size(); ++i) {
        EntryView &item = view[i];
        if (!lastReport || lastReport->outcomes[i] != JoinReport::Outcome::Joined) {
            item.held = false;
            continue;
        }
        item.held = !item.device.empty() && held.count(item.device + '\n' + item.group) != 0;
        if (item.held)
            item.missingSince.reset();
        else if (!item.missingSince)
            item.missingSince = now;
    }
    if (changed)
        changed();
}

std::string CMembershipSession::StatusText() const
{
    if (!lastReport)
        return {};
    size_t joined = 0;
    for (const EntryView &item : view)
        joined += item.held;
    std::string text = std::to_string(joined) + " of " + Groups(view.size()) + " joined";
    if (joined < view.size())
        text += " \u2013 " + std::to_string(view.size() - joined) + " missing";
    return text;
}

std::vector<MembershipRow> CMembershipSession::Rows() const
{
    std::unordered_map<std::string, std::string> versions;
    for (const KernelGroup &group : kernel)
        versions.emplace(group.device, group.version);

    std::vector<MembershipRow> rows;
    rows.reserve(entries.size());
    size_t refused = 0;
    for (size_t i = 0; i < entries.size() && i < view.size(); ++i) {
        const EntryView &item = view[i];
        MembershipRow row;
        row.line = entries[i].line;
        row.group = entries[i].text;
        row.interface = item.device.empty() && joinedList ? joinedList->first : item.device;
        switch (lastReport->outcomes[i]) {
        case JoinReport::Outcome::Joined:
            row.state = item.held ? "joined"
                                  : "missing since " + TimeText(item.missingSince.value_or(environment.wallClock()));
            break;
        case JoinReport::Outcome::Refused:
            row.state = "refused: "
                + (refused < lastReport->refused.size() ? lastReport->refused[refused].reason : std::string());
            ++refused;
            break;
        case JoinReport::Outcome::NotRequested:
            row.state = lastReport->bindRefused ? "not requested: the bind was refused" : "not requested";
            break;
        }
        if (auto version = versions.find(item.device); version != versions.end())
            row.version = version->second;
        rows.push_back(std::move(row));
    }
    return rows;
}
