#pragma once

#include <cstddef>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "GroupAddress.h"

// Reading the kernel's routing messages, for the watcher and the table dump.

// Calls `message` with every whole routing message in a batch of `size`
// bytes; false when bytes are left that make no whole message (a message
// cut short). A last message that lacks its padding is still whole.
template <class F>
bool ForEachMessage(const void *data, size_t size, F message)
{
    const char *at = static_cast<const char *>(data);
    while (size >= sizeof(nlmsghdr)) {
        const auto *header = reinterpret_cast<const nlmsghdr *>(at);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size)
            return false;
        if (!message(*header))
            return true;
        const size_t step = NLMSG_ALIGN(header->nlmsg_len);
        if (step >= size)
            return true;
        at += step;
        size -= step;
    }
    return size == 0;
}

// The address in an attribute of `family`; none when its size does not fit.
inline GroupAddress AttributeAddress(int family, const rtattr *attribute)
{
    if (family == AF_INET && RTA_PAYLOAD(attribute) == sizeof(in_addr)) {
        in_addr address;
        std::memcpy(&address, RTA_DATA(attribute), sizeof address);
        return GroupAddress::FromV4(address);
    }
    if (family == AF_INET6 && RTA_PAYLOAD(attribute) == sizeof(in6_addr)) {
        in6_addr address;
        std::memcpy(&address, RTA_DATA(attribute), sizeof address);
        return GroupAddress::FromV6(address);
    }
    return {};
}
