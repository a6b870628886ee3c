#include "KernelGroups.h"

#include <fstream>
#include <sstream>

#include <arpa/inet.h>

std::vector<KernelGroup> ParseIgmpTable(const std::string &text)
{
    std::vector<KernelGroup> groups;
    std::istringstream in(text);
    std::string line;
    KernelGroup device;
    bool inDevice = false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] != '\t') {
            // "Idx\tDevice    : Count Querier\t..." heads the table; a device
            // line reads "2\teth0      :     2      V3".
            std::istringstream fields(line);
            int index = 0;
            std::string name, colon;
            inDevice = false;
            if (!(fields >> index >> name))
                continue;
            if (!name.empty() && name.back() == ':')
                name.pop_back();
            else if (!(fields >> colon) || colon != ":")
                continue;
            int count = 0;
            std::string version;
            fields >> count >> version;
            device = KernelGroup{};
            device.deviceIndex = index;
            device.device = name;
            device.version = version;
            inDevice = true;
            continue;
        }
        if (!inDevice)
            continue;
        std::istringstream fields(line);
        std::string hex;
        int users = 0;
        if (!(fields >> hex >> users) || hex.size() != 8)
            continue;
        unsigned long value = 0;
        try {
            size_t used = 0;
            value = std::stoul(hex, &used, 16);
            if (used != hex.size())
                continue;
        } catch (const std::exception &) {
            continue;
        }
        // The kernel prints the address as a number in the host's byte order.
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(value);
        char name[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, name, sizeof name);
        KernelGroup group = device;
        group.group = name;
        group.users = users;
        groups.push_back(std::move(group));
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
