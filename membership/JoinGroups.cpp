#include "JoinGroups.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>

#include "SocketApi.h"
#include "SocketError.h"
#include "UdpClient.h"

namespace {

std::string LimitReason(CSocketApi &api, size_t notRequested)
{
    std::string text = "Cannot open a further socket: the open-file limit";
    if (const long limit = api.OpenFileLimit(); limit > 0)
        text += " of " + std::to_string(limit);
    text += " is reached";
    if (notRequested > 0)
        text += "; " + std::to_string(notRequested) + " later entries were not requested";
    return text + ".";
}

} // namespace

// A record per group: a /16 is 65,536 of them.
static_assert(sizeof(GroupState) == 24, "GroupState grew");

std::optional<GroupState::TimePoint> GroupState::MissingSince() const
{
    if (missingSince == NotMissing)
        return std::nullopt;
    return TimePoint{} + std::chrono::seconds(missingSince);
}

void GroupState::SetMissingSince(TimePoint when)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    missingSince = static_cast<uint32_t>(std::clamp<decltype(seconds)>(seconds, 0, NotMissing - 1));
}

namespace {

// The line's label as a place in `texts`, where the line's text starts at
// `textAt`: the label is the end of the text, its trailing blanks cut.
void PlaceLabel(const GroupLine &parsed, size_t textAt, std::string &texts, PlannedLine &line)
{
    size_t end = parsed.text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(parsed.text[end - 1])))
        --end;
    const size_t at = end - std::min(end, parsed.label.size());
    if (parsed.text.compare(at, parsed.label.size(), parsed.label) == 0) {
        line.labelAt = static_cast<uint32_t>(textAt + at);
    } else {
        // Not where a label ends: kept on its own.
        line.labelAt = static_cast<uint32_t>(texts.size());
        texts += parsed.label;
    }
    line.labelSize = static_cast<uint32_t>(parsed.label.size());
}

} // namespace

JoinPlan PlanJoin(const std::vector<std::string> &groups)
{
    JoinPlan plan;
    plan.lines.reserve(groups.size());
    size_t textSize = 0;
    for (const std::string &group : groups)
        textSize += group.size();
    plan.texts.reserve(textSize);
    size_t count = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        GroupLine parsed = ParseGroupLine(groups[i], i + 1);
        if (parsed.kind == GroupLineKind::Skipped)
            continue;
        if (std::string refusal = PlainLineRefusal(parsed); !refusal.empty()) {
            // Said before the kernel is asked, as --check says it.
            parsed.kind = GroupLineKind::Refused;
            parsed.reason = std::move(refusal);
            parsed.count = 0;
        }
        PlannedLine &line = plan.lines.emplace_back();
        line.kind = parsed.kind;
        line.hasSource = parsed.hasSource;
        line.family = parsed.family;
        line.count = parsed.count;
        line.lineNumber = static_cast<uint32_t>(parsed.lineNumber);
        line.group = parsed.group;
        line.source = parsed.source;
        const size_t textAt = plan.texts.size();
        line.textAt = static_cast<uint32_t>(textAt);
        line.textSize = static_cast<uint32_t>(parsed.text.size());
        plan.texts += parsed.text;
        PlaceLabel(parsed, textAt, plan.texts, line);
        if (parsed.kind == GroupLineKind::Refused) {
            line.reason = static_cast<uint32_t>(plan.reasons.size());
            plan.reasons.push_back(std::move(parsed.reason));
        }
        count += line.kind == GroupLineKind::Refused ? 1 : line.count;
    }
    plan.lines.shrink_to_fit();
    plan.states.reserve(count);
    for (size_t i = 0; i < plan.lines.size(); ++i) {
        const uint32_t groupsOnLine = plan.lines[i].kind == GroupLineKind::Refused ? 1 : plan.lines[i].count;
        for (uint32_t n = 0; n < groupsOnLine; ++n) {
            GroupState &state = plan.states.emplace_back();
            state.line = static_cast<uint32_t>(i);
            state.index = static_cast<uint16_t>(n);
        }
    }
    return plan;
}

namespace {

// Makes the request a group needs and asks for it; returns 0 with `fd` the
// socket that holds the membership, or the system's error number.
int Request(CUdpClient &client, const PlannedLine &line, const GroupAddress &group, in_addr interface,
            unsigned interface6, int &fd)
{
    using Pool = CUdpClient::Pool;
    if (line.family == AF_INET6) {
        if (line.hasSource) {
            group_source_req request{};
            request.gsr_interface = interface6;
            request.gsr_group = group.ToSockaddr();
            request.gsr_source = line.source.ToSockaddr();
            return client.Join(Pool::Source6, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &request, sizeof request, fd);
        }
        group_req request{};
        request.gr_interface = interface6;
        request.gr_group = group.ToSockaddr();
        return client.Join(Pool::AnySource6, IPPROTO_IPV6, MCAST_JOIN_GROUP, &request, sizeof request, fd);
    }
    if (line.hasSource) {
        ip_mreq_source request{};
        request.imr_multiaddr = group.v4;
        request.imr_interface = interface;
        request.imr_sourceaddr = line.source.v4;
        return client.Join(Pool::Source4, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request, fd);
    }
    ip_mreq request{};
    request.imr_multiaddr = group.v4;
    request.imr_interface = interface;
    return client.Join(Pool::AnySource4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request, fd);
}

// Refusals of the groups of one range for one reason become one entry that
// names the groups, so that a /16 without a route is one line, not 65,536.
class CRefusals {
public:
    CRefusals(const JoinPlan &plan, std::vector<RefusedEntry> &refused) : plan(plan), refused(refused) {}
    ~CRefusals() { Close(); }

    // Records the refusal of `state`, the state with index `at`.
    void Add(size_t at, GroupState &state, const PlannedLine &line, std::string reason)
    {
        state.outcome = GroupState::Outcome::Refused;
        if (line.IsRange() && open && at == lastAt + 1 && line.lineNumber == refused.back().line
            && reason == openReason) {
            lastAt = at;
            last = line.GroupAt(state.index);
            ++count;
            state.refusal = static_cast<uint32_t>(refused.size() - 1);
            return;
        }
        Close();
        state.refusal = static_cast<uint32_t>(refused.size());
        if (!line.IsRange()) {
            refused.push_back({line.lineNumber, std::string(plan.TextOf(line)), std::move(reason)});
            return;
        }
        refused.push_back({line.lineNumber, std::string(plan.TextOf(line)), {}});
        open = true;
        openReason = std::move(reason);
        lastAt = at;
        first = last = line.GroupAt(state.index);
        count = 1;
    }

    // Ends the run of refused groups, if any.
    void Close()
    {
        if (!open)
            return;
        open = false;
        // A range shares its text: name the groups that were refused.
        std::string groups = first.ToString();
        if (count > 1)
            groups += " to " + last.ToString() + " (" + std::to_string(count) + " groups)";
        refused.back().reason = groups + ": " + openReason;
    }

private:
    const JoinPlan &plan;
    std::vector<RefusedEntry> &refused;
    bool open = false;
    std::string openReason;
    size_t lastAt = 0;
    GroupAddress first, last;
    uint32_t count = 0;
};


// A stop is looked for every few requests: often enough to end a join of
// 65,536 groups within milliseconds, seldom enough to cost nothing.
bool StopDue(const std::function<bool()> &stopRequested, size_t i)
{
    constexpr size_t StopCheckEvery = 64;
    return stopRequested && i % StopCheckEvery == 0 && stopRequested();
}

// Asks for the group of the plan's state `i` on `client` and records what
// became of it. A socket that cannot be opened leaves as ECannotAllocateSocket.
void RequestState(CUdpClient &client, JoinPlan &plan, size_t i, in_addr interface, unsigned interface6,
                  CRefusals &refusals, JoinReport &report)
{
    GroupState &state = plan.states[i];
    const PlannedLine &line = plan.LineOf(state);
    if (line.kind == GroupLineKind::Refused) {
        refusals.Add(i, state, line, std::string(plan.ReasonOf(line)));
        return;
    }
    try {
        int fd = -1;
        if (const int error = Request(client, line, line.GroupAt(state.index), interface, interface6, fd);
            error != 0) {
            refusals.Add(i, state, line, OneLine(ESocketError(error).what()));
            return;
        }
        state.fd = fd;
        state.outcome = GroupState::Outcome::Joined;
        ++report.joined;
    } catch (const ECannotAllocateSocket &) {
        throw;
    } catch (const ESocketLayerError &error) {
        refusals.Add(i, state, line, OneLine(error.what()));
    }
}

// The open-file limit reached at state `i`: it and the states after it are
// not requested, said in one entry.
void RefuseTheRest(CSocketApi &api, JoinPlan &plan, size_t i, CRefusals &refusals, JoinReport &report)
{
    GroupState &state = plan.states[i];
    const PlannedLine &line = plan.LineOf(state);
    refusals.Close();
    state.outcome = GroupState::Outcome::Refused;
    state.refusal = static_cast<uint32_t>(report.refused.size());
    report.refused.push_back(
        {line.lineNumber, std::string(plan.TextOf(line)), LimitReason(api, plan.states.size() - i - 1)});
}

} // namespace

GroupKey KeyOf(sa_family_t family, bool hasSource, const GroupAddress &group, const GroupAddress &source)
{
    GroupKey key{};
    const auto put = [](const GroupAddress &address, uint8_t *out) {
        if (address.family == AF_INET6)
            std::memcpy(out, address.v6.s6_addr, sizeof address.v6.s6_addr);
        else
            std::memcpy(out, &address.v4.s_addr, sizeof address.v4.s_addr);
    };
    key[0] = static_cast<uint8_t>(family);
    key[1] = hasSource;
    put(group, key.data() + 2);
    if (hasSource)
        put(source, key.data() + 2 + sizeof(in6_addr));
    return key;
}

JoinReport UpdateGroups(CUdpClient &client, const JoinPlan &old, JoinPlan &plan, const BindAddress &bindAddress,
                        CSocketApi &api, unsigned interface6, const std::function<bool()> &stopRequested)
{
    JoinReport report;
    for (GroupState &state : plan.states)
        state.Forget();
    // The memberships held now, by group.
    std::vector<std::pair<GroupKey, uint32_t>> held;
    for (size_t i = 0; i < old.states.size(); ++i)
        if (const GroupState &state = old.states[i]; state.outcome == GroupState::Outcome::Joined && state.fd >= 0)
            held.emplace_back(KeyOf(old.LineOf(state), state.index), static_cast<uint32_t>(i));
    std::sort(held.begin(), held.end());
    // The new list's groups by group. A group listed more than once is
    // matched mention by mention, in list order, so that an unchanged list
    // keeps every membership it has, a second one on another socket too.
    std::vector<std::pair<GroupKey, uint32_t>> wanted;
    for (size_t i = 0; i < plan.states.size(); ++i)
        if (const GroupState &state = plan.states[i]; plan.LineOf(state).kind != GroupLineKind::Refused)
            wanted.emplace_back(KeyOf(plan.LineOf(state), state.index), static_cast<uint32_t>(i));
    std::sort(wanted.begin(), wanted.end());

    std::vector<bool> keep(plan.states.size(), false);
    std::vector<uint32_t> leaving;
    // Both lists walked together in the order of their groups.
    auto h = held.begin();
    for (auto w = wanted.begin(); w != wanted.end(); ++w) {
        for (; h != held.end() && h->first < w->first; ++h)
            leaving.push_back(h->second);
        if (h == held.end() || w->first < h->first)
            continue;
        // Held now: the membership passes to the new list as it is.
        GroupState &state = plan.states[w->second];
        const uint32_t line = state.line;
        const uint16_t index = state.index;
        state = old.states[h->second];
        state.line = line;
        state.index = index;
        state.refusal = GroupState::NoRefusal;
        keep[w->second] = true;
        ++report.joined;
        ++h;
    }
    for (; h != held.end(); ++h)
        leaving.push_back(h->second);

    // What the new list no longer has goes first, newest first, so that the
    // new groups find room on the sockets it frees.
    std::sort(leaving.rbegin(), leaving.rend());
    for (const uint32_t i : leaving)
        LeaveGroup(client, old, old.states[i], bindAddress);

    // In list order, so that the refusals read as a full join's.
    const in_addr interface = bindAddress.interface;
    CRefusals refusals(plan, report.refused);
    for (size_t i = 0, asked = 0; i < plan.states.size(); ++i) {
        if (keep[i])
            continue;
        if (StopDue(stopRequested, asked++)) {
            report.stopped = true;
            break;
        }
        try {
            RequestState(client, plan, i, interface, interface6, refusals, report);
        } catch (const ECannotAllocateSocket &) {
            RefuseTheRest(api, plan, i, refusals, report);
            break;
        }
    }
    return report;
}

int LeaveGroup(CUdpClient &client, const JoinPlan &plan, const GroupState &state, const BindAddress &bindAddress)
{
    const PlannedLine &line = plan.LineOf(state);
    const GroupAddress group = plan.GroupOf(state);
    const int level = line.family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    if (line.hasSource) {
        group_source_req request{};
        request.gsr_interface = state.device;
        request.gsr_group = group.ToSockaddr();
        request.gsr_source = line.source.ToSockaddr();
        return client.Leave(state.fd, level, MCAST_LEAVE_SOURCE_GROUP, &request, sizeof request);
    }
    if (line.family == AF_INET6) {
        group_req request{};
        request.gr_interface = state.device;
        request.gr_group = group.ToSockaddr();
        return client.Leave(state.fd, level, MCAST_LEAVE_GROUP, &request, sizeof request);
    }
    // The index finds the record also when no device has the address any
    // more; the address alone would not.
    ip_mreqn request{};
    request.imr_multiaddr = group.v4;
    request.imr_address = bindAddress.interface;
    request.imr_ifindex = static_cast<int>(state.device);
    return client.Leave(state.fd, level, IP_DROP_MEMBERSHIP, &request, sizeof request);
}

JoinReport JoinGroups(std::unique_ptr<CUdpClient> &udpClient, JoinPlan &plan, const BindAddress &bindAddress,
                      CSocketApi &api, unsigned interface6, const std::function<bool()> &stopRequested)
{
    JoinReport report;
    for (GroupState &state : plan.states)
        state.Forget();

    auto next = std::make_unique<CUdpClient>(api);
    next->BroadcastEnabled = true;
    // Whatever ends the join early leaves the new client in place and the
    // old one closed, as a join always did.
    const auto replace = [&] {
        std::unique_ptr<CUdpClient> old = std::move(udpClient);
        udpClient = std::move(next);
    };

    // Out of descriptors while the old client still holds its own: let it
    // go now (a short gap) rather than leave groups out.
    const auto releaseOld = [&] {
        if (!udpClient)
            return false;
        udpClient.reset();
        return true;
    };

    try {
        if (!bindAddress.text.empty()) {
            try {
                next->Open();
            } catch (const ECannotAllocateSocket &) {
                if (!releaseOld())
                    throw;
                next->Open();
            }
            try {
                next->Bind(bindAddress);
            } catch (const ESocketError &error) {
                report.bindRefused = true;
                report.bindError = std::strerror(error.ErrorCode());
                replace();
                return report;
            }
        }

        const in_addr interface = bindAddress.interface;
        CRefusals refusals(plan, report.refused);
        std::vector<GroupState> &states = plan.states;
        for (size_t i = 0; i < states.size(); ++i) {
            if (StopDue(stopRequested, i)) {
                report.stopped = true;
                break;
            }
            const bool hadSocket = next->HasSocket();
            try {
                RequestState(*next, plan, i, interface, interface6, refusals, report);
            } catch (const ECannotAllocateSocket &) {
                if (releaseOld()) {
                    --i; // ask again for this group
                    continue;
                }
                // Without any socket nothing can be joined: the caller hears of it.
                if (!hadSocket)
                    throw;
                RefuseTheRest(api, plan, i, refusals, report);
                break;
            }
        }
    } catch (...) {
        replace();
        throw;
    }
    replace();
    return report;
}

std::string RefusalLine(const RefusedEntry &entry)
{
    return "Refused line " + std::to_string(entry.line) + " \"" + ShownText(entry.text) + "\": " + entry.reason;
}

std::string RefusalText(const JoinReport &report, const std::string &separator)
{
    constexpr size_t Listed = 10;
    const size_t count = report.refused.size();
    std::string text = std::to_string(count) + (count == 1 ? " entry was" : " entries were") + " refused:";
    for (size_t i = 0; i < count && i < Listed; ++i) {
        const RefusedEntry &entry = report.refused[i];
        text += (i == 0 ? std::string(separator == "\n" ? "\n" : " ") : separator) + "line "
            + std::to_string(entry.line) + " \"" + ShownText(entry.text) + "\": " + entry.reason;
    }
    if (count > Listed)
        text += separator + "and " + std::to_string(count - Listed) + " more";
    return text;
}
