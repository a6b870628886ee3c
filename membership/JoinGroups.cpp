#include "JoinGroups.h"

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

std::vector<JoinEntry> GroupEntries(const std::vector<std::string> &groups, const std::string &bindAddress)
{
    std::vector<JoinEntry> entries;
    entries.reserve(groups.size());
    const in_addr_t interface = ::inet_addr(bindAddress.c_str());
    for (size_t i = 0; i < groups.size(); ++i) {
        GroupLine line = ParseGroupLine(groups[i], i + 1);
        if (line.kind == GroupLineKind::Skipped)
            continue;
        std::string refusal = PlainLineRefusal(line);
        JoinEntry entry;
        entry.line = line.lineNumber;
        entry.text = std::move(line.text);
        entry.kind = line.kind;
        entry.label = std::move(line.label);
        if (line.kind == GroupLineKind::Refused) {
            entry.family = AF_UNSPEC;
            entry.reason = std::move(line.reason);
            entries.push_back(std::move(entry));
            continue;
        }
        if (!refusal.empty()) {
            // Said before the kernel is asked, as --check says it.
            entry.kind = GroupLineKind::Refused;
            entry.family = AF_UNSPEC;
            entry.reason = std::move(refusal);
            entries.push_back(std::move(entry));
            continue;
        }
        entry.family = line.family;
        entry.hasSource = line.hasSource;
        entry.source = line.source;
        entry.request.imr_interface.s_addr = interface;
        // A plain line's group is inet_aton of the unchanged text, the very
        // bytes inet_addr always gave it (one parser in the C library; the
        // one address inet_addr cannot tell from failure is the same bytes).
        for (uint32_t n = 0; n < line.count; ++n) {
            JoinEntry &group = n + 1 < line.count ? entries.emplace_back(entry) : entries.emplace_back(std::move(entry));
            group.group = line.GroupAt(n);
            group.inRange = line.IsRange();
            if (group.family == AF_INET)
                group.request.imr_multiaddr = group.group.v4;
        }
    }
    return entries;
}

namespace {

// Makes the request an entry needs and asks for it; returns 0 with `fd` the
// socket that holds the membership, or the system's error number.
int Request(CUdpClient &client, const JoinEntry &entry, unsigned interface6, int &fd)
{
    using Pool = CUdpClient::Pool;
    if (entry.family == AF_INET6) {
        if (entry.hasSource) {
            group_source_req request{};
            request.gsr_interface = interface6;
            request.gsr_group = entry.group.ToSockaddr();
            request.gsr_source = entry.source.ToSockaddr();
            return client.Join(Pool::Source6, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &request, sizeof request, fd);
        }
        group_req request{};
        request.gr_interface = interface6;
        request.gr_group = entry.group.ToSockaddr();
        return client.Join(Pool::AnySource6, IPPROTO_IPV6, MCAST_JOIN_GROUP, &request, sizeof request, fd);
    }
    if (entry.hasSource) {
        ip_mreq_source request{};
        request.imr_multiaddr = entry.request.imr_multiaddr;
        request.imr_interface = entry.request.imr_interface;
        request.imr_sourceaddr = entry.source.v4;
        return client.Join(Pool::Source4, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request, fd);
    }
    return client.Join(Pool::AnySource4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &entry.request, sizeof entry.request, fd);
}

// Refusals of the groups of one range for one reason become one entry that
// names the groups, so that a /16 without a route is one line, not 65,536.
class CRefusals {
public:
    explicit CRefusals(std::vector<RefusedEntry> &refused) : refused(refused) {}
    ~CRefusals() { Close(); }

    void Add(size_t index, const JoinEntry &entry, std::string reason)
    {
        if (entry.inRange && open && index == lastIndex + 1 && entry.line == refused.back().line && reason == openReason) {
            lastIndex = index;
            last = entry.group;
            ++count;
            return;
        }
        Close();
        if (!entry.inRange) {
            refused.push_back({entry.line, entry.text, std::move(reason)});
            return;
        }
        refused.push_back({entry.line, entry.text, {}});
        open = true;
        openReason = std::move(reason);
        lastIndex = index;
        first = last = entry.group;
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
    std::vector<RefusedEntry> &refused;
    bool open = false;
    std::string openReason;
    size_t lastIndex = 0;
    GroupAddress first, last;
    uint32_t count = 0;
};

} // namespace

int LeaveGroup(CUdpClient &client, const JoinEntry &entry, int fd, unsigned device)
{
    const int level = entry.family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    if (entry.hasSource) {
        group_source_req request{};
        request.gsr_interface = device;
        request.gsr_group = entry.group.ToSockaddr();
        request.gsr_source = entry.source.ToSockaddr();
        return client.Leave(fd, level, MCAST_LEAVE_SOURCE_GROUP, &request, sizeof request);
    }
    if (entry.family == AF_INET6) {
        group_req request{};
        request.gr_interface = device;
        request.gr_group = entry.group.ToSockaddr();
        return client.Leave(fd, level, MCAST_LEAVE_GROUP, &request, sizeof request);
    }
    // The index finds the record also when no device has the address any
    // more; the address alone would not.
    ip_mreqn request{};
    request.imr_multiaddr = entry.request.imr_multiaddr;
    request.imr_address = entry.request.imr_interface;
    request.imr_ifindex = static_cast<int>(device);
    return client.Leave(fd, level, IP_DROP_MEMBERSHIP, &request, sizeof request);
}

JoinReport JoinGroups(std::unique_ptr<CUdpClient> &udpClient, const std::vector<JoinEntry> &entries,
                      const std::string &bindAddress, CSocketApi &api, unsigned interface6,
                      const std::function<bool()> &stopRequested)
{
    JoinReport report;
    report.outcomes.assign(entries.size(), JoinReport::Outcome::NotRequested);
    report.descriptors.assign(entries.size(), -1);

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
        if (!bindAddress.empty()) {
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

        CRefusals refusals(report.refused);
        // A stop is looked for every few requests: often enough to end a
        // join of 65,536 groups within milliseconds, seldom enough to cost
        // nothing.
        constexpr size_t StopCheckEvery = 64;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (stopRequested && i % StopCheckEvery == 0 && stopRequested()) {
                report.stopped = true;
                break;
            }
            const JoinEntry &entry = entries[i];
            if (entry.kind == GroupLineKind::Refused) {
                report.outcomes[i] = JoinReport::Outcome::Refused;
                refusals.Add(i, entry, entry.reason);
                continue;
            }
            const bool hadSocket = next->HasSocket();
            try {
                int fd = -1;
                if (const int error = Request(*next, entry, interface6, fd); error != 0) {
                    report.outcomes[i] = JoinReport::Outcome::Refused;
                    refusals.Add(i, entry, OneLine(ESocketError(error).what()));
                    continue;
                }
                report.descriptors[i] = fd;
                report.outcomes[i] = JoinReport::Outcome::Joined;
                ++report.joined;
            } catch (const ECannotAllocateSocket &) {
                if (releaseOld()) {
                    --i; // ask again for this entry
                    continue;
                }
                // Without any socket nothing can be joined: the caller hears of it.
                if (!hadSocket)
                    throw;
                report.outcomes[i] = JoinReport::Outcome::Refused;
                refusals.Close();
                report.refused.push_back({entry.line, entry.text, LimitReason(api, entries.size() - i - 1)});
                break;
            } catch (const ESocketLayerError &error) {
                report.outcomes[i] = JoinReport::Outcome::Refused;
                refusals.Add(i, entry, OneLine(error.what()));
            }
        }
    } catch (...) {
        replace();
        throw;
    }
    replace();
    return report;
}

std::string OneLine(std::string text)
{
    for (char &c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

std::string RefusalLine(const RefusedEntry &entry)
{
    return "Refused line " + std::to_string(entry.line) + " \"" + ShortText(entry.text) + "\": " + entry.reason;
}

std::string RefusalText(const JoinReport &report, const std::string &separator)
{
    constexpr size_t Listed = 10;
    const size_t count = report.refused.size();
    std::string text = std::to_string(count) + (count == 1 ? " entry was" : " entries were") + " refused:";
    for (size_t i = 0; i < count && i < Listed; ++i) {
        const RefusedEntry &entry = report.refused[i];
        text += (i == 0 ? std::string(separator == "\n" ? "\n" : " ") : separator) + "line "
            + std::to_string(entry.line) + " \"" + ShortText(entry.text) + "\": " + entry.reason;
    }
    if (count > Listed)
        text += separator + "and " + std::to_string(count - Listed) + " more";
    return text;
}
