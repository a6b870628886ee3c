#include "KernelGroups.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <sstream>

#include <arpa/inet.h>

#include "Igmp6Table.h"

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

} // namespace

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
    // thread-self: a thread moved into another namespace sees that one's table.
    std::ifstream in("/proc/thread-self/net/igmp");
    if (!in)
        in.open("/proc/net/igmp");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<KernelGroup> ParseIgmp6Groups(const std::string &text)
{
    std::vector<KernelGroup> groups;
    for (const Igmp6Membership &membership : ParseIgmp6Table(text)) {
        KernelGroup &group = groups.emplace_back();
        group.family = AF_INET6;
        group.deviceIndex = membership.deviceIndex;
        group.device = membership.device;
        char name[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &membership.group, name, sizeof name);
        group.group = name;
        group.users = membership.users;
    }
    return groups;
}

std::string ReadIgmp6Text()
{
    std::ifstream in("/proc/thread-self/net/igmp6");
    if (!in)
        in.open("/proc/net/igmp6");
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
