#include "MembershipSession.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <arpa/inet.h>

#include "JoinInterface.h"
#include "LineText.h"
#include "MembershipPresenter.h"
#include "NetlinkApi.h"
#include "NetworkWatcher.h"
#include "Reconcile.h"
#include "Settings.h"
#include "SocketApi.h"
#include "SourceFilter.h"
#include "UdpClient.h"

namespace {

std::string Groups(size_t n)
{
    return std::to_string(n) + (n == 1 ? " group" : " groups");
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
    if (!this->environment.readIgmpVersions)
        this->environment.readIgmpVersions = [](const std::unordered_set<unsigned> &devices) {
            return ReadIgmpVersions(devices);
        };
    if (watcher->Descriptor() < 0)
        Log(LogSeverity::Warning, std::string("Network changes are not watched: ") + std::strerror(watcher->OpenError()));
}

// The client closes before the watcher, and with it every membership.
CMembershipSession::~CMembershipSession()
{
    client.reset();
}

void CMembershipSession::Log(LogSeverity severity, const std::string &text) const
{
    if (environment.log)
        environment.log(text, severity);
}

JoinReport CMembershipSession::Join(const Settings &settings, JoinOrigin origin)
{
    bindAddress = BindAddress::Parse(settings.multicast.bindAddress);
    plan = PlanJoin(settings.multicast.groups);
    return JoinEntries(origin, BindInterface());
}

JoinReport CMembershipSession::JoinEntries(JoinOrigin origin, std::optional<CNetlinkApi::InterfaceAddress> interface)
{
    const std::string &bindAddress = this->bindAddress->text;
    // IPv6 groups go to the interface that holds the IPv4 bind address;
    // with the wildcard (or none) the kernel chooses.
    bindInterface = std::move(interface);
    const unsigned interface6 = bindInterface ? bindInterface->index : 0;
    ++joins;
    JoinReport report;
    try {
        report = JoinGroups(client, plan, *this->bindAddress, *environment.sockets, interface6, environment.stopRequested);
    } catch (const std::exception &error) {
        JoinReport failed;
        for (GroupState &state : plan.states)
            state.Forget();
        lastReport = failed;
        Log(LogSeverity::Error, "Could not join groups on " + bindAddress + ": " + OneLine(error.what()));
        UpdateView(true);
        if (origin != JoinOrigin::Network)
            throw;
        return failed;
    }
    lastReport = report;
    return ReportJoin(report, origin);
}

JoinReport CMembershipSession::ReportJoin(const JoinReport &report, JoinOrigin origin)
{
    const std::string &bindAddress = this->bindAddress->text;

    if (report.bindRefused) {
        const std::string text = "Failed to bind to " + bindAddress + " address: " + report.bindError;
        Log(LogSeverity::Error, text);
        if (!waitingForAddress && BindAddressAbsent(bindInterface)) {
            waitingForAddress = true;
            Log(LogSeverity::Warning, "Waiting for " + bindAddress + " to appear on an interface; the groups are joined then");
        }
        if (origin != JoinOrigin::Network && environment.warn)
            environment.warn(text);
        UpdateView(true);
        return report;
    }
    waitingForAddress = false;
    if (report.stopped) {
        // The program ends now: no table read to hold it up.
        Log(LogSeverity::Info, "Join stopped: " + std::to_string(report.joined) + " of " + Groups(plan.states.size()) + " requested");
        return report;
    }
    // Counted joined only where the kernel's table shows it.
    UpdateView(true);
    const size_t held = groupCount.held;
    const size_t total = groupCount.groups;
    const std::string count = held == total ? Groups(held) : std::to_string(held) + " of " + Groups(total);
    // Memberships granted that the kernel does not hold are worth a
    // warning; refused lines have their own.
    const bool missing = std::any_of(plan.states.begin(), plan.states.end(), [](const GroupState &state) {
        return state.outcome == GroupState::Outcome::Joined && !state.held;
    });
    const LogSeverity severity = missing ? LogSeverity::Warning : LogSeverity::Info;
    if (origin == JoinOrigin::Network)
        Log(severity, "Network change: joined " + count + " again");
    else
        Log(severity, "Joined " + count + " on " + (bindAddress.empty() ? "no bind address" : bindAddress));
    // Each refused entry once, on a line of its own, however many there are.
    for (const RefusedEntry &refused : report.refused)
        Log(LogSeverity::Warning, RefusalLine(refused));
    return report;
}

JoinReport CMembershipSession::Reload(const Settings &settings)
{
    // A list joined as it is on the sockets it has: their bind address and
    // the interface of the IPv6 groups must be the same for that, and the
    // last join must have got through.
    const std::optional<CNetlinkApi::InterfaceAddress> interface = BindInterface();
    const auto indexOf = [](const std::optional<CNetlinkApi::InterfaceAddress> &each) {
        return each ? each->index : 0u;
    };
    if (!client || !bindAddress || bindAddress->text != settings.multicast.bindAddress || waitingForAddress
        || !lastReport || lastReport->bindRefused || lastReport->stopped || indexOf(interface) != indexOf(bindInterface))
        return Join(settings, JoinOrigin::User);

    JoinPlan previous = std::exchange(plan, PlanJoin(settings.multicast.groups));
    ++joins;
    JoinReport report;
    try {
        report = UpdateGroups(*client, previous, plan, *bindAddress, *environment.sockets, indexOf(bindInterface),
                              environment.stopRequested);
    } catch (const std::exception &error) {
        // Nothing the update does throws but memory: the old sockets go.
        client.reset();
        for (GroupState &state : plan.states)
            state.Forget();
        lastReport = JoinReport{};
        Log(LogSeverity::Error, "Could not join groups on " + bindAddress->text + ": " + OneLine(error.what()));
        UpdateView(true);
        throw;
    }
    lastReport = report;
    // The sockets of the kept memberships are not asked for their filters again.
    sourcesKept.assign(plan.states.size(), false);
    for (size_t i = 0; i < plan.states.size(); ++i)
        sourcesKept[i] = plan.states[i].held && plan.LineOf(plan.states[i]).hasSource;
    report = ReportJoin(report, JoinOrigin::User);
    sourcesKept.clear();
    return report;
}

void CMembershipSession::LeaveAll()
{
    client.reset();
    // No network change joins anything again.
    settle.Clear();
    bindAddress.reset();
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

SettledCheck CMembershipSession::OnDeadline(TimePoint now)
{
    const auto deadline = settle.Deadline();
    if (!deadline || now < *deadline)
        return SettledCheck::NotDue;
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
    if (bindAddress->choosing) {
        interest.bindAddress = GroupAddress::FromV4(*bindAddress->choosing);
    } else {
        interest.wildcard = true;
    }
    interest.awaitingBindAddress = waitingForAddress;
    if (bindInterface)
        interest.interfaces.insert(bindInterface->index);
    for (const GroupState &state : plan.states)
        if (state.device != 0)
            interest.interfaces.insert(state.device);
    for (const PlannedLine &line : plan.lines)
        if (line.hasSource
            && std::find(interest.sources.begin(), interest.sources.end(), line.source) == interest.sources.end())
            interest.sources.push_back(line.source);
}

std::optional<CNetlinkApi::InterfaceAddress> CMembershipSession::BindInterface() const
{
    if (!bindAddress || !bindAddress->choosing)
        return std::nullopt;
    return watcher->InterfaceWithAddress(bindAddress->text);
}

bool CMembershipSession::BindAddressAbsent(const std::optional<CNetlinkApi::InterfaceAddress> &interface) const
{
    return bindAddress && bindAddress->choosing && !interface;
}

SettledCheck CMembershipSession::Check()
{
    if (!bindAddress) {
        UpdateView(false);
        return SettledCheck::Unchanged;
    }
    std::optional<CNetlinkApi::InterfaceAddress> interface = BindInterface();
    if (BindAddressAbsent(interface)) {
        const bool logged = !waitingForAddress;
        if (logged) {
            waitingForAddress = true;
            Log(LogSeverity::Warning, "Waiting for " + bindAddress->text + " to appear on an interface; the groups are joined then");
        }
        UpdateView(false);
        return logged ? SettledCheck::Waiting : SettledCheck::Unchanged;
    }
    UpdateView(false);
    // Nothing joined may be the network's doing (no route yet); a line the
    // parser refused stays refused whatever the network does.
    const bool requestable = std::any_of(plan.lines.begin(), plan.lines.end(),
                                         [](const PlannedLine &line) { return line.kind != GroupLineKind::Refused; });
    bool rejoin = waitingForAddress || !lastReport || lastReport->bindRefused
        || (lastReport->joined == 0 && requestable);
    for (size_t i = 0; !rejoin && i < plan.states.size(); ++i)
        rejoin = plan.states[i].outcome == GroupState::Outcome::Joined && !plan.states[i].held;
    if (!rejoin)
        return SettledCheck::Unchanged;
    LeaveMissing();
    // A join that got as far as a client has replaced the old one, refused
    // bind included; one that failed before keeps the old client.
    const CUdpClient *before = client.get();
    JoinEntries(JoinOrigin::Network, std::move(interface));
    return client.get() != before ? SettledCheck::Rejoined : SettledCheck::Failed;
}

void CMembershipSession::LeaveMissing()
{
    // A membership the kernel no longer lists went with its device, but the
    // socket still keeps its record under the device's index. Should a
    // device come back under that index (moved to another namespace and
    // back, made again with a pinned index), closing that socket after the
    // new join would take the new membership with it: give the record up
    // first. Held memberships stay until the new ones are made.
    if (!client || !bindAddress)
        return;
    for (const GroupState &state : plan.states)
        if (state.outcome == GroupState::Outcome::Joined && !state.held && state.fd >= 0)
            LeaveGroup(*client, plan, state, *bindAddress);
}

void CMembershipSession::Refresh()
{
    UpdateView(false);
}

bool CMembershipSession::SourceHeld(const GroupState &state, SourceFilters &filters) const
{
    // A membership a reload kept on its socket has the filter it had.
    if (const size_t at = static_cast<size_t>(&state - plan.states.data()); at < sourcesKept.size() && sourcesKept[at])
        return true;
    // The kernel's tables do not show sources reliably; the socket that
    // holds the membership knows its own filter. One read per socket and
    // group serves every line that names the group.
    const PlannedLine &line = plan.LineOf(state);
    const GroupAddress group = plan.GroupOf(state);
    const std::string key = std::to_string(state.fd) + '\n' + group.ToString();
    auto found = filters.find(key);
    if (found == filters.end()) {
        SourceFilter filter;
        CSocketApi &api = *environment.sockets;
        const in_addr interface = bindAddress ? bindAddress->interface : BindAddress::Parse({}).interface;
        const int error = line.family == AF_INET6 ? ReadSourceFilter(state.fd, state.device, group, filter, api)
                                                  : ReadSourceFilterV4(state.fd, interface, group.v4, filter, api);
        if (error != 0 || filter.mode != MCAST_INCLUDE)
            filter.sources.clear();
        found = filters.emplace(key, std::move(filter.sources)).first;
    }
    const std::vector<GroupAddress> &sources = found->second;
    return std::find(sources.begin(), sources.end(), line.source) != sources.end();
}

std::function<KernelTables()> CMembershipSession::TableReader() const
{
    // A reader given by the caller hands over whole entries; the real one is
    // read straight into the compact tables, with no list of entries between.
    if (environment.readKernelGroups)
        return [read = environment.readKernelGroups] { return KernelTables::From(read(AF_INET), read(AF_INET6)); };
    // Room for the plan's groups and a few of others' at once: a table of
    // 65,536 groups grown by doubling would cost twice its size for a moment.
    size_t listed4 = 0, listed6 = 0;
    for (const GroupState &state : plan.states)
        (plan.LineOf(state).family == AF_INET6 ? listed6 : listed4) += 1;
    return [api = environment.netlink, listed4, listed6] {
        constexpr size_t Others = 64;
        KernelTables tables;
        tables.Reserve(listed4 + Others, listed6 + Others);
        ReadKernelTables(AF_INET, *api, tables);
        ReadKernelTables(AF_INET6, *api, tables);
        tables.Finish();
        return tables;
    };
}

void CMembershipSession::ApplyTables(const KernelTables &tables, uint64_t readAfterJoin)
{
    // Tables read before the latest join know nothing of its sockets.
    if (readAfterJoin == joins)
        Apply(tables, false);
}

void CMembershipSession::UpdateView(bool afterJoin)
{
    Apply(TableReader()(), afterJoin);
}

void CMembershipSession::Apply(const KernelTables &tables, bool afterJoin)
{
    SourceFilters filters;
    Reconcile(plan, tables, bindInterface ? bindInterface->index : 0, afterJoin,
              [&](const GroupState &state) { return SourceHeld(state, filters); }, environment.wallClock());

    // The names of the devices in use, and the IGMP version of those with
    // IPv4 groups; the IPv6 tables show none.
    if (afterJoin)
        deviceNames.clear();
    if (bindInterface)
        deviceNames.emplace(bindInterface->index, bindInterface->device);
    for (const KernelTables::Device &device : tables.Devices())
        deviceNames.emplace(device.index, device.name);
    std::unordered_set<unsigned> devices4;
    for (const GroupState &state : plan.states)
        if (state.device != 0 && plan.LineOf(state).family == AF_INET)
            devices4.insert(state.device);
    deviceVersions = devices4.empty() ? decltype(deviceVersions){} : environment.readIgmpVersions(devices4);
    // Counted once per look at the kernel, not once per status line.
    groupCount = CountListGroups(plan);
    UpdateInterest();
    if (changed)
        changed();
}

std::string CMembershipSession::StatusText() const
{
    if (!lastReport)
        return {};
    return MembershipStatusText(groupCount);
}

std::vector<MembershipRow> CMembershipSession::Rows() const
{
    if (!lastReport)
        return {};
    return MembershipRows(plan, *lastReport, Names());
}

MembershipNames CMembershipSession::Names() const
{
    const std::optional<std::string> shown = bindAddress ? std::optional(bindAddress->text) : std::nullopt;
    return {deviceNames, deviceVersions, shown, environment.wallClock()};
}
