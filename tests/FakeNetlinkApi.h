#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "NetlinkApi.h"

// Stands in for the routing socket: hands out the message batches a test
// queues, and reports the addresses the test gives the host.
class FakeNetlinkApi final : public CNetlinkApi {
public:
    int openError = 0;
    unsigned subscribed = 0;
    bool open = false;
    std::deque<std::vector<char>> batches;
    std::vector<InterfaceAddress> addresses;

    static constexpr int Descriptor = 900;

    int Open(int &fd, unsigned groups) override
    {
        if (openError != 0)
            return openError;
        subscribed = groups;
        open = true;
        fd = Descriptor;
        return 0;
    }

    int Receive(int, void *buffer, size_t size, size_t &received) override
    {
        if (batches.empty())
            return EAGAIN;
        std::vector<char> batch = std::move(batches.front());
        batches.pop_front();
        received = std::min(size, batch.size());
        std::memcpy(buffer, batch.data(), received);
        return 0;
    }

    int Close(int) override
    {
        open = false;
        return 0;
    }

    std::vector<InterfaceAddress> IPv4Addresses() override { return addresses; }

    // A batch of bare messages of these types, laid out as the kernel sends them.
    static std::vector<char> Batch(std::initializer_list<uint16_t> types, size_t payload = 16)
    {
        std::vector<char> batch;
        for (const uint16_t type : types) {
            const size_t offset = batch.size();
            batch.resize(offset + NLMSG_SPACE(payload));
            auto *header = reinterpret_cast<nlmsghdr *>(batch.data() + offset);
            header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload));
            header->nlmsg_type = type;
        }
        return batch;
    }
};
