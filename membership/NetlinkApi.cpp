/*
 * Wraps the netlink socket and interface lookup calls of Linux behind the CNetlinkApi interface.
 * Open makes a socket that listens for the kernel's broadcasts and never blocks, while OpenRequest
 * makes one for asking and waiting; Send, Receive and Close then work on either descriptor. The
 * caller owns each descriptor it is given and has to close it.
 */
#include "NetlinkApi.h"

#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

class CPosixNetlinkApi final : public CNetlinkApi {
public:
    int Open(int &fd, unsigned groups) override
    {
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0)
            return errno;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // nl_groups is a bit mask, so one bind subscribes to several groups. nl_pid stays 0, which
        // lets the kernel pick the port id.
        local.nl_groups = groups;
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            const int error = errno;
            ::close(fd);
            // The caller's fd never keeps the number of a closed descriptor, which the system may
            // soon give to something else.
            fd = -1;
            return error;
        }
        return 0;
    }

    int OpenRequest(int &fd) override
    {
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return errno;
        // The kernel answers a dump at once; the limit only keeps a reader
        // from hanging on one that never answers.
        const timeval limit{2, 0};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            const int error = errno;
            ::close(fd);
            fd = -1;
            return error;
        }
        return 0;
    }

    int Send(int fd, const void *data, size_t size) override
    {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const ssize_t n = ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
        if (n < 0)
            return errno;
        // A short send counts as a failure, since part of a request is of no use.
        return static_cast<size_t>(n) == size ? 0 : EMSGSIZE;
    }

    int Receive(int fd, void *buffer, size_t size, size_t &received) override
    {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0)
            return errno;
        received = static_cast<size_t>(n);
        return 0;
    }

    int Close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }

    std::vector<InterfaceAddress> IPv4Addresses() override
    {
        std::vector<InterfaceAddress> result;
        ifaddrs *list = nullptr;
        if (::getifaddrs(&list) != 0)
            return result;
        const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
        for (const ifaddrs *item = list; item; item = item->ifa_next) {
            // An interface without an address is listed with a null ifa_addr.
            if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(item->ifa_addr)->sin_addr, text,
                        sizeof text);
            // An interface with two IPv4 addresses gives two entries with the same index.
            // if_nametoindex yields 0 if the name is gone by now.
            result.push_back({item->ifa_name, text, ::if_nametoindex(item->ifa_name)});
        }
        return result;
    }

    std::string InterfaceName(unsigned index) override
    {
        char name[IF_NAMESIZE] = {};
        return ::if_indextoname(index, name) ? name : "";
    }
};

} // namespace

CNetlinkApi &CNetlinkApi::System()
{
    static CPosixNetlinkApi api;
    return api;
}
