#include "NetworkWatcher.h"

#include <cerrno>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

CNetworkWatcher::CNetworkWatcher(CNetlinkApi &api) : api(api)
{
    openError = api.Open(fd, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
    if (openError != 0)
        fd = -1;
}

CNetworkWatcher::~CNetworkWatcher()
{
    if (fd >= 0)
        api.Close(fd);
}

bool CNetworkWatcher::OnReadable()
{
    if (fd < 0)
        return false;
    bool changed = false;
    for (;;) {
        size_t received = 0;
        const int error = api.Receive(fd, buffer.data(), buffer.size(), received);
        if (error == EINTR)
            continue;
        if (error == ENOBUFS) {
            changed = true;
            continue;
        }
        if (error != 0 || received == 0)
            break;
        changed = IsNetworkChange(buffer.data(), received) || changed;
    }
    return changed;
}

bool CNetworkWatcher::IsNetworkChange(const void *data, size_t size)
{
    unsigned length = static_cast<unsigned>(size);
    for (auto *header = static_cast<const nlmsghdr *>(data); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        switch (header->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            return true;
        default:
            break;
        }
    }
    return false;
}

std::optional<CNetlinkApi::InterfaceAddress> CNetworkWatcher::InterfaceWithAddress(const std::string &address) const
{
    for (auto &item : api.IPv4Addresses())
        if (item.address == address)
            return std::move(item);
    return std::nullopt;
}
