#pragma once

#include <cstddef>

#include <linux/netlink.h>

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
