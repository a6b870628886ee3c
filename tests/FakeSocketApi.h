#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "KernelGroups.h"
#include "SocketApi.h"

// Stands in for the kernel: records every call and refuses what a test
// tells it to.
class FakeSocketApi final : public CSocketApi {
public:
    // Descriptor numbers are mere keys into the containers below; no system descriptor stands
    // behind them.
    static constexpr int FirstFd = 100;

    // One entry per source: a socket that takes three sources of a group has three entries, all
    // with the same fd and group.
    struct Membership {
        int fd;
        std::string group;
        std::string interface; // IPv4: the interface address; IPv6: the index
        std::string source = {};  // of a source-specific membership
        int option = IP_ADD_MEMBERSHIP;
        // Whether the device keeps it too; a socket's record outlives a
        // device that goes away.
        bool listed = true;
    };

    // What the fake refuses, as error numbers (0: accept).
    int socketError = 0;
    int broadcastError = 0;
    int bindError = 0;
    // Keyed by the address as inet_ntop writes it, so an IPv6 group must be given in its shortened
    // form to match.
    std::map<std::string, int> refusedGroups;
    // Refuses every membership request with this error (0: none).
    int membershipError = 0;
    // Groups whose requests succeed but that the device does not keep.
    std::set<std::string> unlistedGroups;
    size_t membershipsPerSocket = 20;
    // With 10, the eleventh source of a group on one socket is refused.
    size_t sourcesPerGroup = 10;
    // IPv6 sockets run out of option memory after this many groups.
    size_t memberships6PerSocket = 2340;
    long openFileLimit = 0;

    std::set<int> open;
    std::vector<int> created;
    std::set<int> ipv6;
    std::set<int> broadcastOn;
    std::map<int, std::string> bound;
    std::vector<Membership> memberships;
    // Every call made on each descriptor, refused ones included.
    std::map<int, size_t> callsOn;
    // Every socket, membership and close in the order they happened.
    std::vector<std::string> events;

    int Socket(int &fd) override
    {
        if (socketError != 0)
            return socketError;
        // The lowest free number, as the kernel hands them out.
        fd = FirstFd;
        // With 100 and 101 open, closing 100 makes 100 the next number again, so code that holds
        // on to a stale descriptor meets the new socket.
        while (open.count(fd))
            ++fd;
        open.insert(fd);
        created.push_back(fd);
        events.push_back("socket " + std::to_string(fd));
        return 0;
    }

    int socket6Error = 0;

    int Socket6(int &fd) override
    {
        if (socket6Error != 0)
            return socket6Error;
        // Passing through Socket means that socketError refuses IPv6 sockets as well; its event,
        // just added, is then renamed.
        if (const int error = Socket(fd); error != 0)
            return error;
        ipv6.insert(fd);
        events.back() = "socket6 " + std::to_string(fd);
        return 0;
    }

    int SetSockOpt(int fd, int level, int option, const void *value, socklen_t length) override
    {
        ++callsOn[fd];
        if (level == SOL_SOCKET && option == SO_BROADCAST) {
            if (broadcastError != 0)
                return broadcastError;
            if (length == sizeof(int) && *static_cast<const int *>(value) != 0)
                broadcastOn.insert(fd);
            return 0;
        }
        Membership m{fd, "", ""};
        m.option = option;
        const bool v6 = ipv6.count(fd) != 0;
        if (IsLeave(level, option))
            return Leave(fd, v6, option, value, length);
        if (!v6 && level == IPPROTO_IP && option == IP_ADD_MEMBERSHIP && length == sizeof(ip_mreq)) {
            const auto *request = static_cast<const ip_mreq *>(value);
            m.group = Text(request->imr_multiaddr);
            m.interface = Text(request->imr_interface);
        } else if (!v6 && level == IPPROTO_IP && option == IP_ADD_SOURCE_MEMBERSHIP
                   && length == sizeof(ip_mreq_source)) {
            const auto *request = static_cast<const ip_mreq_source *>(value);
            m.group = Text(request->imr_multiaddr);
            m.interface = Text(request->imr_interface);
            m.source = Text(request->imr_sourceaddr);
        } else if (v6 && level == IPPROTO_IPV6 && option == MCAST_JOIN_GROUP && length == sizeof(group_req)) {
            const auto *request = static_cast<const group_req *>(value);
            m.group = Text6(request->gr_group);
            m.interface = std::to_string(request->gr_interface);
        } else if (v6 && level == IPPROTO_IPV6 && option == MCAST_JOIN_SOURCE_GROUP
                   && length == sizeof(group_source_req)) {
            const auto *request = static_cast<const group_source_req *>(value);
            m.group = Text6(request->gsr_group);
            m.interface = std::to_string(request->gsr_interface);
            m.source = Text6(request->gsr_source);
        } else {
            return EINVAL;
        }
        if (m.group.empty())
            return EINVAL;
        if (membershipError != 0)
            return membershipError;
        if (auto refused = refusedGroups.find(m.group); refused != refusedGroups.end())
            return refused->second;
        // As the kernel counts: a further source of a group it holds costs a
        // source, not a membership.
        size_t sources = 0;
        bool held = false;
        for (const Membership &other : memberships)
            if (!m.source.empty() && other.fd == fd && other.group == m.group) {
                held = true;
                // One filter mode per group and socket.
                if (other.source.empty())
                    return EINVAL;
                if (other.source == m.source)
                    return EADDRNOTAVAIL;
                ++sources;
            }
        if (held && sources >= sourcesPerGroup)
            return ENOBUFS;
        if (!held && CountOn(fd) >= (v6 ? memberships6PerSocket : membershipsPerSocket))
            return v6 ? ENOMEM : ENOBUFS;
        m.listed = unlistedGroups.count(m.group) == 0;
        memberships.push_back(m);
        events.push_back("join " + std::to_string(fd) + " " + (m.source.empty() ? "" : m.source + "@") + m.group);
        return 0;
    }

    // A socket's own source filter, as IP_MSFILTER and MCAST_MSFILTER give it.
    int GetSockOpt(int fd, int level, int option, void *value, socklen_t *) override
    {
        ++callsOn[fd];
        ++filterReads;
        std::string group;
        if (level == IPPROTO_IP && option == IP_MSFILTER)
            group = Text(static_cast<ip_msfilter *>(value)->imsf_multiaddr);
        else if (option == MCAST_MSFILTER)
            group = Text6(static_cast<group_filter *>(value)->gf_group);
        else
            return ENOPROTOOPT;
        std::vector<std::string> sources;
        bool any = false;
        for (const Membership &m : memberships)
            if (m.fd == fd && m.group == group) {
                any = true;
                if (!m.source.empty())
                    sources.push_back(m.source);
            }
        if (!any)
            return EADDRNOTAVAIL;
        const uint32_t mode = sources.empty() ? MCAST_EXCLUDE : MCAST_INCLUDE;
        if (option == IP_MSFILTER) {
            auto *filter = static_cast<ip_msfilter *>(value);
            for (size_t i = 0; i < sources.size() && i < filter->imsf_numsrc; ++i)
                ::inet_pton(AF_INET, sources[i].c_str(), &filter->imsf_slist[i]);
            filter->imsf_numsrc = static_cast<uint32_t>(sources.size());
            filter->imsf_fmode = mode;
            return 0;
        }
        auto *filter = static_cast<group_filter *>(value);
        for (size_t i = 0; i < sources.size() && i < filter->gf_numsrc; ++i) {
            sockaddr_storage &item = filter->gf_slist[i];
            item = {};
            if (ipv6.count(fd)) {
                auto &in6 = reinterpret_cast<sockaddr_in6 &>(item);
                in6.sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, sources[i].c_str(), &in6.sin6_addr);
            } else {
                auto &in = reinterpret_cast<sockaddr_in &>(item);
                in.sin_family = AF_INET;
                ::inet_pton(AF_INET, sources[i].c_str(), &in.sin_addr);
            }
        }
        filter->gf_numsrc = static_cast<uint32_t>(sources.size());
        filter->gf_fmode = mode;
        return 0;
    }
    int filterReads = 0;

    int Bind(int fd, const sockaddr_in &address) override
    {
        ++callsOn[fd];
        if (bindError != 0)
            return bindError;
        bound[fd] = Text(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
        return 0;
    }

    int Shutdown(int fd) override
    {
        ++callsOn[fd];
        return 0;
    }

    int Close(int fd) override
    {
        ++callsOn[fd];
        open.erase(fd);
        events.push_back("close " + std::to_string(fd));
        for (size_t i = memberships.size(); i-- > 0;)
            if (memberships[i].fd == fd)
                Remove(i);
        ipv6.erase(fd);
        return 0;
    }

    // The device goes and comes back under its index: it holds none of the
    // groups, while every socket keeps its records.
    void DeviceReturns()
    {
        // A later join adds a fresh, listed entry; the old ones stay unlisted.
        for (Membership &m : memberships)
            m.listed = false;
    }

    long OpenFileLimit() override { return openFileLimit; }

    // The kernel's membership table for what the open sockets hold, all on
    // one device.
    std::string IgmpTable(const std::string &device = "eth0") const
    {
        std::map<std::string, int> users;
        for (const auto &m : memberships)
            if (m.listed && !ipv6.count(m.fd) && m.group.find(':') == std::string::npos)
                ++users[m.group];
        std::string text = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n";
        // The device's row is there even without groups, with a count of 0, so the IGMP version
        // can still be read.
        text += "2\t" + device + "      :     " + std::to_string(users.size()) + "      V3\n";
        for (const auto &[group, count] : users) {
            in_addr address{};
            ::inet_pton(AF_INET, group.c_str(), &address);
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08X", address.s_addr);
            text += std::string("\t\t\t\t") + hex + "     " + std::to_string(count) + " 0:00000000\t\t0\n";
        }
        return text;
    }

    // /proc/net/igmp6 for what the open IPv6 sockets hold, on one device.
    std::string Igmp6Table(const std::string &device = "eth0", int index = 2) const
    {
        std::map<std::string, int> users;
        for (const auto &m : memberships)
            if (m.listed && ipv6.count(m.fd))
                ++users[m.group];
        std::string text;
        for (const auto &[group, count] : users) {
            in6_addr address{};
            ::inet_pton(AF_INET6, group.c_str(), &address);
            char hex[40] = {};
            // Written byte by byte, so the digits follow the address on any machine. Each step
            // writes two digits and a terminator that the next one overwrites; 32 digits and the
            // last terminator fit in 40.
            for (size_t i = 0; i < 16; ++i)
                std::snprintf(hex + 2 * i, 3, "%02x", address.s6_addr[i]);
            text += std::to_string(index) + "    " + device + " " + hex + "     " + std::to_string(count)
                + " 00000004 0\n";
        }
        return text;
    }

    // The kernel's memberships of one family, as the session reads them.
    std::vector<KernelGroup> KernelGroups(int family) const
    {
        // Any family other than AF_INET is read from the IPv6 table.
        return family == AF_INET ? ParseIgmpTable(IgmpTable()) : ParseIgmp6Groups(Igmp6Table());
    }
    std::unordered_map<unsigned, std::string> IgmpVersions() const { return ParseIgmpVersions(IgmpTable()); }

    // In order of joining, with a group repeated for each of its sources and unlisted entries
    // included.
    std::vector<std::string> GroupsOn(int fd) const
    {
        std::vector<std::string> groups;
        for (const auto &m : memberships)
            if (m.fd == fd)
                groups.push_back(m.group);
        return groups;
    }

private:
    static std::string Text(in_addr address)
    {
        char text[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &address, text, sizeof text);
    }

    static std::string Text6(const sockaddr_storage &address)
    {
        if (address.ss_family != AF_INET6)
            return "";
        char text[INET6_ADDRSTRLEN];
        return ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    }

    static bool IsLeave(int level, int option)
    {
        // The MCAST_ options serve both families, so their level is not looked at.
        return (level == IPPROTO_IP && option == IP_DROP_MEMBERSHIP) || option == MCAST_LEAVE_GROUP
            || option == MCAST_LEAVE_SOURCE_GROUP;
    }

    // A leave names the group (and source); IPv4's names the device by
    // index or address, which the fake does not tell apart.
    int Leave(int fd, bool v6, int option, const void *value, socklen_t length)
    {
        std::string group, source;
        if (option == IP_DROP_MEMBERSHIP && (length == sizeof(ip_mreqn) || length == sizeof(ip_mreq))) {
            // Both accepted structures begin with the group's address, so reading either as
            // ip_mreq gives the right group.
            group = Text(static_cast<const ip_mreq *>(value)->imr_multiaddr);
        } else if (option == MCAST_LEAVE_GROUP && length == sizeof(group_req)) {
            const auto &address = static_cast<const group_req *>(value)->gr_group;
            group = v6 ? Text6(address) : Text(reinterpret_cast<const sockaddr_in &>(address).sin_addr);
        } else if (option == MCAST_LEAVE_SOURCE_GROUP && length == sizeof(group_source_req)) {
            const auto *request = static_cast<const group_source_req *>(value);
            group = v6 ? Text6(request->gsr_group) : Text(reinterpret_cast<const sockaddr_in &>(request->gsr_group).sin_addr);
            source = v6 ? Text6(request->gsr_source)
                        : Text(reinterpret_cast<const sockaddr_in &>(request->gsr_source).sin_addr);
        } else {
            return EINVAL;
        }
        // The source has to match exactly: a leave of the group alone does not remove a membership
        // made with a source, and gets EADDRNOTAVAIL.
        for (size_t i = 0; i < memberships.size(); ++i)
            if (memberships[i].fd == fd && memberships[i].group == group && memberships[i].source == source) {
                Remove(i);
                events.push_back("leave " + std::to_string(fd) + " " + (source.empty() ? "" : source + "@") + group);
                return 0;
            }
        return EADDRNOTAVAIL;
    }

    // As the kernel gives up a socket's record: the device's count of the
    // group drops by one, whichever socket made the membership it counts.
    void Remove(size_t index)
    {
        // A copy, since the erase below would leave a reference pointing at another entry.
        const Membership gone = memberships[index];
        memberships.erase(memberships.begin() + static_cast<std::ptrdiff_t>(index));
        if (gone.listed)
            return;
        // Say 100 joined before DeviceReturns and 101 after it. Closing 100 gives up a record the
        // device no longer counted, so the count made by 101 drops from 1 to 0: the group leaves
        // the table although 101 still holds its record.
        for (Membership &m : memberships)
            if (m.listed && m.group == gone.group && ipv6.count(m.fd) == ipv6.count(gone.fd)) {
                m.listed = false;
                return;
            }
    }

    // Memberships held on `fd`; further sources of a group count once.
    size_t CountOn(int fd) const
    {
        size_t n = 0;
        std::set<std::string> sourced;
        for (const auto &m : memberships)
            if (m.fd == fd)
                n += m.source.empty() || sourced.insert(m.group).second;
        return n;
    }

};
