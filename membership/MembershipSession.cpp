#include "MembershipSession.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include <arpa/inet.h>

#include "MembershipPresenter.h"
#include "NetlinkApi.h"
#include "NetworkWatcher.h"
#include "Settings.h"
#include "SocketApi.h"
#include "SourceFilter.h"
#include "UdpClient.h"

namespace {

std::string Groups(size_t n)
{
    return std::to_string(n) + (n == 1 ? " group" : " groups");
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
    return environment;
}

CMembershipSession::CMembershipSession(Environment environment)
    : environment(std::move(environment))
    , watcher(std::make_unique<CNetworkWatcher>(*this->environment.netlink))
{
    if (!this->environment.wallClock)
        this->environment.wallClock = [] { return std::chrono::system_clock::now(); };
    if (!this->environment.readKernelGroups)
        this->environment.readKernelGroups = [api = this->environment.netlink](int family) {
            return ReadKernelGroups(family, *api);
        };
    if (!this->environment.readIgmpVersions)
        this->environment.readIgmpVersions = [](const std::unordered_set<unsigned> &devices) {
            return ReadIgmpVersions(devices);
        };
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
    bindAddress = settings.multicast.bindAddress;
    entries = GroupEntries(settings.multicast.groups, *bindAddress);
    return JoinEntries(origin, BindInterface());
}

JoinReport CMembershipSession::JoinEntries(JoinOrigin origin, std::optional<CNetlinkApi::InterfaceAddress> interface)
{
    const std::string &bindAddress = *this->bindAddress;
    // IPv6 groups go to the interface that holds the IPv4 bind address;
    // with the wildcard (or none) the kernel chooses.
    bindInterface = std::move(interface);
    const unsigned interface6 = bindInterface ? bindInterface->index : 0;
    JoinReport report;
    try {
        report = JoinGroups(client, entries, bindAddress, *environment.sockets, interface6, environment.stopRequested);
    } catch (const std::exception &error) {
        JoinReport failed;
        failed.outcomes.assign(entries.size(), JoinReport::Outcome::NotRequested);
        failed.descriptors.assign(entries.size(), -1);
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
        if (!waitingForAddress && BindAddressAbsent(bindInterface)) {
            waitingForAddress = true;
            Log("Waiting for " + bindAddress + " to appear on an interface; the groups are joined then");
        }
        if (origin != JoinOrigin::Network && environment.warn)
            environment.warn(text);
        UpdateView(true);
        return report;
    }
    waitingForAddress = false;
    if (report.stopped) {
        // The program ends now: no table read to hold it up.
        view.assign(entries.size(), EntryView{});
        Log("Join stopped: " + std::to_string(report.joined) + " of " + Groups(entries.size()) + " requested");
        return report;
    }
    // Counted joined only where the kernel's table shows it.
    UpdateView(true);
    const size_t held = HeldCount();
    const std::string count = held == entries.size() ? Groups(held) : std::to_string(held) + " of " + Groups(entries.size());
    if (origin == JoinOrigin::Network)
        Log("Network change: joined " + count + " again");
    else
        Log("Joined " + count + " on " + (bindAddress.empty() ? "no bind address" : bindAddress));
    // Each refused entry once, on a line of its own, however many there are.
    for (const RefusedEntry &refused : report.refused)
        Log(RefusalLine(refused));
    return report;
}

int CMembershipSession::WatchDescriptor() const
{
    return watcher->Descriptor();
}

void CMembershipSession::OnWatchReadable(TimePoint now)
{
    // Every change that can touch a membership starts the quiet wait again,
    // up to the settle timer's bound; the others are let pass. Before the
    // first join there is nothing to keep.
    for (const NetworkChange &change : watcher->OnReadable())
        if (bindAddress && ChangeAffects(change, interest))
            settle.Changed(now);
}

std::optional<CMembershipSession::TimePoint> CMembershipSession::NextDeadline() const
{
    return settle.Deadline();
}

bool CMembershipSession::OnDeadline(TimePoint now)
{
    const auto deadline = settle.Deadline();
    if (!deadline || now < *deadline)
        return false;
    settle.Clear();
    return Check();
}

void CMembershipSession::UpdateInterest()
{
    // A device that held memberships once stays of interest: after a join
    // that held nothing (a refused bind, a device gone), its return is what
    // brings them back.
    std::unordered_set<unsigned> interfaces = std::move(interest.interfaces);
    interest = MembershipInterest{};
    interest.interfaces = std::move(interfaces);
    if (!bindAddress)
        return;
    if (IsSpecificAddress(*bindAddress)) {
        in_addr address{};
        ::inet_pton(AF_INET, bindAddress->c_str(), &address);
        interest.bindAddress = GroupAddress::FromV4(address);
    } else {
        interest.wildcard = true;
    }
    interest.awaitingBindAddress = waitingForAddress;
    if (bindInterface)
        interest.interfaces.insert(bindInterface->index);
    for (const EntryView &item : view)
        if (item.deviceIndex != 0)
            interest.interfaces.insert(item.deviceIndex);
    for (const JoinEntry &entry : entries)
        if (entry.hasSource
            && std::find(interest.sources.begin(), interest.sources.end(), entry.source) == interest.sources.end())
            interest.sources.push_back(entry.source);
}

std::optional<CNetlinkApi::InterfaceAddress> CMembershipSession::BindInterface() const
{
    if (!bindAddress || !IsSpecificAddress(*bindAddress))
        return std::nullopt;
    return watcher->InterfaceWithAddress(*bindAddress);
}

bool CMembershipSession::BindAddressAbsent(const std::optional<CNetlinkApi::InterfaceAddress> &interface) const
{
    return bindAddress && IsSpecificAddress(*bindAddress) && !interface;
}

bool CMembershipSession::Check()
{
    if (!bindAddress) {
        UpdateView(false);
        return false;
    }
    std::optional<CNetlinkApi::InterfaceAddress> interface = BindInterface();
    if (BindAddressAbsent(interface)) {
        const bool logged = !waitingForAddress;
        if (logged) {
            waitingForAddress = true;
            Log("Waiting for " + *bindAddress + " to appear on an interface; the groups are joined then");
        }
        UpdateView(false);
        return logged;
    }
    UpdateView(false);
    // Nothing joined may be the network's doing (no route yet); a line the
    // parser refused stays refused whatever the network does.
    const bool requestable = std::any_of(entries.begin(), entries.end(),
                                         [](const JoinEntry &entry) { return entry.kind != GroupLineKind::Refused; });
    bool rejoin = waitingForAddress || !lastReport || lastReport->bindRefused
        || (lastReport->joined == 0 && requestable);
    for (size_t i = 0; !rejoin && i < view.size(); ++i)
        rejoin = lastReport->outcomes[i] == JoinReport::Outcome::Joined && !view[i].held;
    if (!rejoin)
        return false;
    LeaveMissing();
    JoinEntries(JoinOrigin::Network, std::move(interface));
    return true;
}

void CMembershipSession::LeaveMissing()
{
    // A membership the kernel no longer lists went with its device, but the
    // socket still keeps its record under the device's index. Should a
    // device come back under that index (moved to another namespace and
    // back, made again with a pinned index), closing that socket after the
    // new join would take the new membership with it: give the record up
    // first. Held memberships stay until the new ones are made.
    if (!client || !lastReport)
        return;
    for (size_t i = 0; i < view.size(); ++i)
        if (lastReport->outcomes[i] == JoinReport::Outcome::Joined && !view[i].held && lastReport->descriptors[i] >= 0)
            LeaveGroup(*client, entries[i], lastReport->descriptors[i], view[i].deviceIndex);
}

size_t CMembershipSession::HeldCount() const
{
    return static_cast<size_t>(std::count_if(view.begin(), view.end(), [](const EntryView &item) { return item.held; }));
}

void CMembershipSession::Refresh()
{
    UpdateView(false);
}

bool CMembershipSession::SourceHeld(size_t entry, const EntryView &item, SourceFilters &filters) const
{
    // The kernel's tables do not show sources reliably; the socket that
    // holds the membership knows its own filter. One read per socket and
    // group serves every line that names the group.
    const JoinEntry &joined = entries[entry];
    const int fd = lastReport->descriptors[entry];
    const std::string key = std::to_string(fd) + '\n' + joined.group.ToString();
    auto found = filters.find(key);
    if (found == filters.end()) {
        SourceFilter filter;
        CSocketApi &api = *environment.sockets;
        const int error = joined.family == AF_INET6
            ? ReadSourceFilter(fd, item.deviceIndex, joined.group, filter, api)
            : ReadSourceFilterV4(fd, joined.request.imr_interface, joined.group.v4, filter, api);
        if (error != 0 || filter.mode != MCAST_INCLUDE)
            filter.sources.clear();
        found = filters.emplace(key, std::move(filter.sources)).first;
    }
    const std::vector<GroupAddress> &sources = found->second;
    return std::find(sources.begin(), sources.end(), joined.source) != sources.end();
}

namespace {

// A membership as a number: family, device index and address bytes.
struct HeldKey {
    unsigned device;
    GroupAddress group;
    bool operator==(const HeldKey &other) const { return device == other.device && group == other.group; }
};

struct HeldKeyHash {
    size_t operator()(const HeldKey &key) const
    {
        size_t hash = key.device * 0x9e3779b97f4a7c15u;
        if (key.group.family == AF_INET)
            return hash ^ key.group.v4.s_addr;
        uint64_t halves[2];
        std::memcpy(halves, key.group.v6.s6_addr, sizeof halves);
        return hash ^ halves[0] ^ (halves[1] * 31);
    }
};

} // namespace

void CMembershipSession::UpdateView(bool afterJoin)
{
    const std::vector<KernelGroup> groups4 = environment.readKernelGroups(AF_INET);
    const std::vector<KernelGroup> groups6 = environment.readKernelGroups(AF_INET6);
    std::unordered_set<HeldKey, HeldKeyHash> held;
    held.reserve(groups4.size() + groups6.size());
    for (const auto *table : {&groups4, &groups6})
        for (const KernelGroup &group : *table)
            held.insert({group.deviceIndex, group.group});

    if (afterJoin) {
        // With the wildcard the kernel chose the interface: take the first
        // one it lists the group on right after the join.
        std::unordered_map<HeldKey, const KernelGroup *, HeldKeyHash> firstDevice;
        if (!bindInterface)
            for (const auto *table : {&groups4, &groups6})
                for (const KernelGroup &group : *table)
                    firstDevice.emplace(HeldKey{0, group.group}, &group);
        view.assign(entries.size(), EntryView{});
        deviceNames.clear();
        if (bindInterface)
            deviceNames.emplace(bindInterface->index, bindInterface->device);
        for (size_t i = 0; i < entries.size(); ++i) {
            EntryView &item = view[i];
            if (lastReport->outcomes[i] != JoinReport::Outcome::Joined)
                continue;
            if (bindInterface) {
                item.deviceIndex = bindInterface->index;
            } else if (const auto found = firstDevice.find({0, entries[i].group}); found != firstDevice.end()) {
                item.deviceIndex = found->second->deviceIndex;
                deviceNames.emplace(item.deviceIndex, found->second->device);
            }
        }
    }

    const auto now = environment.wallClock();
    SourceFilters filters;
    std::unordered_set<unsigned> devices4;
    for (size_t i = 0; i < view.size(); ++i) {
        EntryView &item = view[i];
        if (!lastReport || lastReport->outcomes[i] != JoinReport::Outcome::Joined) {
            item.held = false;
            continue;
        }
        item.held = item.deviceIndex != 0 && held.count({item.deviceIndex, entries[i].group}) != 0;
        if (item.held && entries[i].hasSource)
            item.held = SourceHeld(i, item, filters);
        if (item.held)
            item.missingSince.reset();
        else if (!item.missingSince)
            item.missingSince = now;
        if (entries[i].family == AF_INET && item.deviceIndex != 0)
            devices4.insert(item.deviceIndex);
    }
    // The IGMP version of the devices in use; the IPv6 tables show none.
    deviceVersions = devices4.empty() ? decltype(deviceVersions){} : environment.readIgmpVersions(devices4);
    UpdateInterest();
    if (changed)
        changed();
}

std::string CMembershipSession::StatusText() const
{
    if (!lastReport)
        return {};
    const size_t joined = HeldCount();
    const size_t refused = static_cast<size_t>(
        std::count(lastReport->outcomes.begin(), lastReport->outcomes.end(), JoinReport::Outcome::Refused));
    return MembershipStatusText(view.size(), joined, refused);
}

std::vector<MembershipRow> CMembershipSession::Rows() const
{
    std::vector<MembershipRow> rows;
    rows.reserve(entries.size());
    size_t refused = 0;
    for (size_t i = 0; i < entries.size() && i < view.size(); ++i) {
        const EntryView &item = view[i];
        MembershipRow row;
        row.line = entries[i].line;
        const JoinEntry &entry = entries[i];
        row.group = entry.kind == GroupLineKind::Refused ? entry.text : entry.group.ToString();
        row.family = entry.family == AF_INET6 ? "IPv6" : entry.family == AF_INET ? "IPv4" : "";
        if (entry.hasSource)
            row.source = entry.source.ToString();
        row.label = entry.label;
        const auto name = deviceNames.find(item.deviceIndex);
        row.interface = name != deviceNames.end() ? name->second : bindAddress ? *bindAddress : std::string();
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
        if (auto version = deviceVersions.find(item.deviceIndex); entry.family == AF_INET && version != deviceVersions.end())
            row.version = version->second;
        rows.push_back(std::move(row));
    }
    return rows;
}
