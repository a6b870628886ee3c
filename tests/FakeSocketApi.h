#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "SocketApi.h"

// Stands in for the kernel: records every call and refuses what a test
// tells it to.
class FakeSocketApi final : public CSocketApi {
public:
    static constexpr int FirstFd = 100;

    struct Membership {
        int fd;
        std::string group;
        std::string interface;
    };

    // What the fake refuses, as error numbers (0: accept).
    int socketError = 0;
    int broadcastError = 0;
    int bindError = 0;
    std::map<std::string, int> refusedGroups;
    size_t membershipsPerSocket = 20;
    long openFileLimit = 0;

    std::set<int> open;
    std::vector<int> created;
    std::set<int> broadcastOn;
    std::map<int, std::string> bound;
    std::vector<Membership> memberships;
    std::vector<int> closed;
    // Every socket, membership and close in the order they happened.
    std::vector<std::string> events;

    int Socket(int &fd) override
    {
        if (socketError != 0)
            return socketError;
        // The lowest free number, as the kernel hands them out.
        fd = FirstFd;
        while (open.count(fd))
            ++fd;
        open.insert(fd);
        created.push_back(fd);
        events.push_back("socket " + std::to_string(fd));
        return 0;
    }

    int SetSockOpt(int fd, int level, int option, const void *value, socklen_t length) override
    {
        if (level == SOL_SOCKET && option == SO_BROADCAST) {
            if (broadcastError != 0)
                return broadcastError;
            if (length == sizeof(int) && *static_cast<const int *>(value) != 0)
                broadcastOn.insert(fd);
            return 0;
        }
        if (level != IPPROTO_IP || option != IP_ADD_MEMBERSHIP || length != 8)
            return EINVAL;
        const auto *request = static_cast<const ip_mreq *>(value);
        const Membership m{fd, Text(request->imr_multiaddr), Text(request->imr_interface)};
        if (auto refused = refusedGroups.find(m.group); refused != refusedGroups.end())
            return refused->second;
        if (CountOn(fd) >= membershipsPerSocket)
            return ENOBUFS;
        memberships.push_back(m);
        events.push_back("join " + std::to_string(fd) + " " + m.group);
        return 0;
    }

    int Bind(int fd, const sockaddr_in &address) override
    {
        if (bindError != 0)
            return bindError;
        bound[fd] = Text(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
        return 0;
    }

    int Shutdown(int) override { return 0; }

    int Close(int fd) override
    {
        open.erase(fd);
        closed.push_back(fd);
        events.push_back("close " + std::to_string(fd));
        std::erase_if(memberships, [fd](const Membership &m) { return m.fd == fd; });
        return 0;
    }

    long OpenFileLimit() override { return openFileLimit; }

    // The kernel's membership table for what the open sockets hold, all on
    // one device.
    std::string IgmpTable(const std::string &device = "eth0") const
    {
        std::map<std::string, int> users;
        for (const auto &m : memberships)
            ++users[m.group];
        std::string text = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n";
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

    size_t CountOn(int fd) const
    {
        size_t n = 0;
        for (const auto &m : memberships)
            n += m.fd == fd;
        return n;
    }

};
