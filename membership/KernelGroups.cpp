#include "KernelGroups.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include <arpa/inet.h>

#include "FileText.h"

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

} // namespace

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

// Tables of tens of thousands of groups are read after every join, so this
// avoids streams and copies.
std::vector<KernelGroup> ParseIgmpTable(const std::string &text)
{
    std::vector<KernelGroup> groups;
    KernelGroup device;
    bool inDevice = false;
    const std::string_view all(text);
    for (size_t begin = 0; begin < all.size();) {
        size_t end = all.find('\n', begin);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view line = all.substr(begin, end - begin);
        begin = end + 1;
        if (line.empty())
            continue;
        size_t at = 0;
        if (line[0] != '\t') {
            // "Idx\tDevice    : Count Querier\t..." heads the table; a device
            // line reads "2\teth0      :     2      V3".
            inDevice = false;
            int index = 0;
            if (!Number(Field(line, at), index))
                continue;
            std::string_view name = Field(line, at);
            if (!name.empty() && name.back() == ':')
                name.remove_suffix(1);
            else if (Field(line, at) != ":")
                continue;
            Field(line, at); // the count
            device = KernelGroup{};
            device.deviceIndex = index;
            device.device = std::string(name);
            device.version = std::string(Field(line, at));
            inDevice = !name.empty();
            continue;
        }
        if (!inDevice)
            continue;
        const std::string_view hex = Field(line, at);
        uint32_t value = 0;
        int users = 0;
        if (hex.size() != 8 || !Number(hex, value, 16) || !Number(Field(line, at), users))
            continue;
        // The kernel prints the address as a number in the host's byte order.
        in_addr address{};
        address.s_addr = value;
        char name[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, name, sizeof name);
        KernelGroup &group = groups.emplace_back(device);
        group.group = name;
        group.users = users;
    }
    return groups;
}

std::string ReadIgmpTable()
{
    return KernelTableText("igmp");
}

// Read after every join and refresh too, so no streams and copies either.
std::vector<KernelGroup> ParseIgmp6Groups(const std::string &text)
{
    std::vector<KernelGroup> groups;
    const std::string_view all(text);
    for (size_t begin = 0; begin < all.size();) {
        size_t end = all.find('\n', begin);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view line = all.substr(begin, end - begin);
        begin = end + 1;
        // "4    eth0            ff0200000000000000000001ff000002     1 00000004 0":
        // index, device, group, users, flags (hex) and timer; a line without
        // all six is not the kernel's layout.
        size_t at = 0;
        int index = 0;
        if (!Number(Field(line, at), index))
            continue;
        const std::string_view device = Field(line, at);
        in6_addr address{};
        int users = 0;
        unsigned flags = 0;
        long timer = 0;
        if (device.empty() || !Group6(Field(line, at), address) || !Number(Field(line, at), users)
            || !Number(Field(line, at), flags, 16) || !Number(Field(line, at), timer))
            continue;
        KernelGroup &group = groups.emplace_back();
        group.family = AF_INET6;
        group.deviceIndex = index;
        group.device = std::string(device);
        char name[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &address, name, sizeof name);
        group.group = name;
        group.users = users;
    }
    return groups;
}

std::string ReadIgmp6Text()
{
    return KernelTableText("igmp6");
}
