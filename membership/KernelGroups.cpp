#include "KernelGroups.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include "ApiDescriptor.h"
#include "FileDescriptor.h"
#include "FileText.h"
#include "NetlinkApi.h"
#include "NetlinkMessages.h"
#include "KernelTables.h"
#include "SystemCalls.h"

namespace {

// The next field of `line` at `at`, split on blanks and tabs.
std::string_view Field(std::string_view line, size_t &at)
{
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    const size_t begin = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t')
        ++at;
    return line.substr(begin, at - begin);
}

template <class T>
bool Number(std::string_view text, T &value, int base = 10)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The kernel prints an IPv6 group as 32 hex digits in network byte order.
bool Group6(std::string_view hex, in6_addr &group)
{
    if (hex.size() != 2 * sizeof group.s6_addr)
        return false;
    for (size_t i = 0; i < sizeof group.s6_addr; ++i) {
        const int high = HexDigit(hex[2 * i]);
        const int low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        group.s6_addr[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// Calls `line` with every line of `text` (without its newline) until it
// returns false.
template <class F>
void ForEachLine(std::string_view text, F line)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos)
            end = text.size();
        const bool more = line(text.substr(begin, end - begin));
        begin = end + 1;
        if (!more)
            break;
    }
}

// A device line of /proc/net/igmp reads "2\teth0      :     2      V3"; the
// table's head ("Idx\tDevice    : Count ...") and group lines are none.
struct DeviceLine {
    unsigned index = 0;
    std::string_view name;
    std::string_view version;
};

bool ParseDeviceLine(std::string_view line, DeviceLine &device)
{
    if (line.empty() || line[0] == '\t')
        return false;
    size_t at = 0;
    if (!Number(Field(line, at), device.index))
        return false;
    device.name = Field(line, at);
    if (!device.name.empty() && device.name.back() == ':')
        device.name.remove_suffix(1);
    else if (Field(line, at) != ":")
        return false;
    Field(line, at); // the count
    device.version = Field(line, at);
    return !device.name.empty();
}

// Calls `entry(deviceIndex, device, group, users)` with every group of the
// text of /proc/net/igmp. Tables of tens of thousands of groups are read
// after every join, so this avoids streams and copies.
template <class F>
void ForEachIgmpEntry(std::string_view text, F entry)
{
    DeviceLine device;
    bool inDevice = false;
    ForEachLine(text, [&](std::string_view line) {
        if (line.empty())
            return true;
        if (line[0] != '\t') {
            device = DeviceLine{};
            inDevice = ParseDeviceLine(line, device);
            return true;
        }
        if (!inDevice)
            return true;
        size_t at = 0;
        const std::string_view hex = Field(line, at);
        uint32_t value = 0;
        int users = 0;
        if (hex.size() != 8 || !Number(hex, value, 16) || !Number(Field(line, at), users))
            return true;
        // The kernel prints the address as a number in the host's byte order.
        in_addr address{};
        address.s_addr = value;
        entry(device.index, device.name, GroupAddress::FromV4(address), users);
        return true;
    });
}

// The same for the text of /proc/net/igmp6.
template <class F>
void ForEachIgmp6Entry(std::string_view text, F entry)
{
    ForEachLine(text, [&](std::string_view line) {
        // "4    eth0            ff0200000000000000000001ff000002     1 00000004 0":
        // index, device, group, users, flags (hex) and timer; a line without
        // all six is not the kernel's layout.
        size_t at = 0;
        unsigned index = 0;
        if (!Number(Field(line, at), index))
            return true;
        const std::string_view device = Field(line, at);
        in6_addr address{};
        int users = 0;
        unsigned flags = 0;
        long timer = 0;
        if (device.empty() || !Group6(Field(line, at), address) || !Number(Field(line, at), users)
            || !Number(Field(line, at), flags, 16) || !Number(Field(line, at), timer))
            return true;
        entry(index, device, GroupAddress::FromV6(address), users);
        return true;
    });
}

// Collects the versions of the devices asked for; says when all are seen.
class VersionCollector {
public:
    explicit VersionCollector(const std::unordered_set<unsigned> &devices) : devices(devices) {}

    // False once every device asked for is seen.
    bool Line(std::string_view line)
    {
        DeviceLine device;
        if (!ParseDeviceLine(line, device) || (!devices.empty() && !devices.count(device.index)))
            return true;
        versions.emplace(device.index, std::string(device.version));
        return devices.empty() || versions.size() < devices.size();
    }

    std::unordered_map<unsigned, std::string> versions;

private:
    const std::unordered_set<unsigned> &devices;
};

// The calling thread's /proc/net/<name> opened for reading; -1 when it cannot be.
int OpenTable(const std::string &name)
{
    // thread-self: a thread moved into another namespace sees that one's table.
    int fd = ::open(("/proc/thread-self/net/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fd = ::open(("/proc/net/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
}

// How often a dump is tried again when its answer overran the socket or the
// table changed while it was dumped.
constexpr int DumpAttempts = 3;
// This kernel answers a dump with RTM_GETMULTICAST messages; the type for a
// new membership, which older headers lack, is taken as well.
constexpr uint16_t NewMulticast = 56;
// Large enough for the kernel's largest dump batch.
constexpr size_t DumpBufferSize = 64 * 1024;

// Takes each membership of a dump as it arrives, before its device is named.
using DumpSink = std::function<void(unsigned deviceIndex, const GroupAddress &group)>;

void AddGroup(const nlmsghdr &header, int family, const DumpSink &add)
{
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto *message = static_cast<const ifaddrmsg *>(NLMSG_DATA(&header));
    if (message->ifa_family != family)
        return;
    int length = static_cast<int>(IFA_PAYLOAD(&header));
    for (const rtattr *attribute = IFA_RTA(message); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type != IFA_MULTICAST)
            continue;
        const GroupAddress group = AttributeAddress(family, attribute);
        if (group.family != family)
            return;
        add(message->ifa_index, group);
        return;
    }
}

// One dump; `interrupted` when the kernel says the table changed meanwhile.
int DumpOnce(int family, CNetlinkApi &api, const DumpSink &add, bool &interrupted)
{
    static std::atomic<uint32_t> sequence{0};
    interrupted = false;
    int opened = -1;
    int error = api.OpenRequest(opened);
    if (error != 0)
        return error;
    const CApiDescriptor<CNetlinkApi> owner(api, opened);
    const int fd = owner.Get();

    struct {
        nlmsghdr header;
        ifaddrmsg message;
    } request{};
    const uint32_t seq = ++sequence;
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETMULTICAST;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.message.ifa_family = static_cast<uint8_t>(family);
    error = RetryInterruptedError([&] { return api.Send(fd, &request, sizeof request); });
    if (error != 0)
        return error;

    std::vector<char> buffer(DumpBufferSize);
    for (;;) {
        size_t received = 0;
        error = RetryInterruptedError([&] { return api.Receive(fd, buffer.data(), buffer.size(), received); });
        if (error != 0)
            return error;
        if (received == 0)
            return EPROTO;
        // -1 while the dump goes on, then its outcome.
        int outcome = -1;
        const bool whole = ForEachMessage(buffer.data(), received, [&](const nlmsghdr &header) {
            if (header.nlmsg_seq != seq)
                return true;
            if (header.nlmsg_flags & NLM_F_DUMP_INTR)
                interrupted = true;
            switch (header.nlmsg_type) {
            case NLMSG_DONE: {
                int status = 0;
                if (header.nlmsg_len >= NLMSG_LENGTH(sizeof status))
                    std::memcpy(&status, NLMSG_DATA(&header), sizeof status);
                outcome = status < 0 ? -status : 0;
                return false;
            }
            case NLMSG_ERROR: {
                nlmsgerr answer{};
                if (header.nlmsg_len >= NLMSG_LENGTH(sizeof answer))
                    std::memcpy(&answer, NLMSG_DATA(&header), sizeof answer);
                outcome = answer.error < 0 ? -answer.error : EPROTO;
                return false;
            }
            case NewMulticast:
            case RTM_GETMULTICAST:
                AddGroup(header, family, add);
                return true;
            default:
                return true;
            }
        });
        if (outcome >= 0)
            return outcome;
        // A lost part of the answer would leave groups out.
        if (!whole)
            return EPROTO;
    }
}

// The dump, tried again when it overran or the table changed meanwhile;
// `restart` drops what a failed try handed to `add`.
int Dump(int family, CNetlinkApi &api, const std::function<void()> &restart, const DumpSink &add)
{
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    int error = 0;
    bool interrupted = false;
    for (int attempt = 0; attempt < DumpAttempts; ++attempt) {
        restart();
        error = DumpOnce(family, api, add, interrupted);
        // A table that changed during the dump is as good as a /proc read
        // across the same change, once the tries are used up.
        if (error != ENOBUFS && !(error == 0 && interrupted))
            break;
    }
    if (error != 0)
        restart();
    return error;
}

} // namespace

int DumpKernelGroups(int family, CNetlinkApi &api, KernelTables &tables)
{
    const KernelTables::Mark start = tables.Here();
    // Groups come device by device, so one lookup per device, and none for
    // a device the tables already name.
    unsigned named = 0;
    std::string name;
    return Dump(
        family, api,
        [&] {
            tables.Truncate(start);
            named = 0;
        },
        [&](unsigned deviceIndex, const GroupAddress &group) {
            if (deviceIndex != named) {
                named = deviceIndex;
                name = tables.Names(deviceIndex) ? std::string() : api.InterfaceName(deviceIndex);
            }
            tables.Add(deviceIndex, name, group);
        });
}

void ReadKernelTables(int family, CNetlinkApi &api, KernelTables &tables)
{
    if (DumpKernelGroups(family, api, tables) == 0)
        return;
    const auto add = [&](unsigned deviceIndex, std::string_view device, const GroupAddress &group, int) {
        tables.Add(deviceIndex, device, group);
    };
    if (family == AF_INET)
        ForEachIgmpEntry(ReadIgmpTable(), add);
    else if (family == AF_INET6)
        ForEachIgmp6Entry(ReadIgmp6Text(), add);
}

int DumpKernelGroups(int family, CNetlinkApi &api, std::vector<KernelGroup> &groups)
{
    // A membership as the dump gives it, before its device is named: a third
    // of a whole entry, so that the table's growth while it arrives costs little.
    struct DumpedGroup {
        unsigned deviceIndex;
        GroupAddress group;
    };
    std::vector<DumpedGroup> dumped;
    const int error = Dump(
        family, api, [&] { dumped.clear(); },
        [&](unsigned deviceIndex, const GroupAddress &group) { dumped.push_back({deviceIndex, group}); });
    groups.clear();
    if (error != 0)
        return error;
    // Whole entries only at their final count.
    groups.reserve(dumped.size());
    // Groups come device by device, so one lookup per device.
    unsigned named = 0;
    std::string name;
    for (const DumpedGroup &found : dumped) {
        if (found.deviceIndex != named || name.empty()) {
            named = found.deviceIndex;
            name = api.InterfaceName(named);
        }
        KernelGroup &group = groups.emplace_back();
        group.family = family;
        group.deviceIndex = found.deviceIndex;
        group.device = name;
        group.group = found.group;
    }
    return 0;
}

std::vector<KernelGroup> ReadKernelGroups(int family, CNetlinkApi &api)
{
    std::vector<KernelGroup> groups;
    if (DumpKernelGroups(family, api, groups) == 0)
        return groups;
    if (family == AF_INET)
        return ParseIgmpTable(ReadIgmpTable());
    if (family == AF_INET6)
        return ParseIgmp6Groups(ReadIgmp6Text());
    return {};
}

std::vector<KernelGroup> ReadKernelGroups(int family)
{
    return ReadKernelGroups(family, CNetlinkApi::System());
}

std::string KernelTableText(const std::string &name)
{
    // thread-self: a thread moved into another namespace sees that one's table.
    std::string text;
    if (ReadFileText("/proc/thread-self/net/" + name, text) == 0)
        return text;
    text.clear();
    if (ReadFileText("/proc/net/" + name, text) != 0)
        text.clear();
    return text;
}

std::vector<KernelGroup> ParseIgmpTable(const std::string &text)
{
    std::vector<KernelGroup> groups;
    ForEachIgmpEntry(text, [&](unsigned deviceIndex, std::string_view device, const GroupAddress &group, int users) {
        groups.push_back({AF_INET, deviceIndex, std::string(device), group, users});
    });
    return groups;
}

std::unordered_map<unsigned, std::string> ParseIgmpVersions(const std::string &text)
{
    const std::unordered_set<unsigned> all;
    VersionCollector collector(all);
    ForEachLine(text, [&](std::string_view line) { return collector.Line(line); });
    return std::move(collector.versions);
}

std::unordered_map<unsigned, std::string> ReadIgmpVersions(const std::unordered_set<unsigned> &devices)
{
    VersionCollector collector(devices);
    const int fd = OpenTable("igmp");
    if (fd < 0)
        return {};
    const FileDescriptor owner(fd);
    // The kernel hands out at most a page per read and walks its list from
    // the head for each; stopping early is what saves the walks.
    std::string pending;
    char chunk[16 * 1024];
    bool more = true;
    while (more) {
        const ssize_t n = RetryInterrupted([&] { return ::read(fd, chunk, sizeof chunk); });
        if (n <= 0) {
            // What is left is a last line without its newline.
            ForEachLine(pending, [&](std::string_view line) { return collector.Line(line); });
            break;
        }
        pending.append(chunk, static_cast<size_t>(n));
        const size_t end = pending.rfind('\n');
        if (end == std::string::npos)
            continue;
        ForEachLine(std::string_view(pending).substr(0, end), [&](std::string_view line) {
            more = collector.Line(line);
            return more;
        });
        pending.erase(0, end + 1);
    }
    return std::move(collector.versions);
}

std::string ReadIgmpTable()
{
    return KernelTableText("igmp");
}

std::vector<KernelGroup> ParseIgmp6Groups(const std::string &text)
{
    std::vector<KernelGroup> groups;
    ForEachIgmp6Entry(text, [&](unsigned deviceIndex, std::string_view device, const GroupAddress &group, int users) {
        groups.push_back({AF_INET6, deviceIndex, std::string(device), group, users});
    });
    return groups;
}

std::string ReadIgmp6Text()
{
    return KernelTableText("igmp6");
}
