#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "GroupAddress.h"
#include "NetlinkApi.h"

// Stands in for the routing sockets: hands out the message batches a test
// queues on the watcher's socket, answers dump requests on a request socket
// with the batches the test gives for the family, and reports the addresses
// and interface names the test gives the host. Either socket's Receive can
// be made to fail first with the errors a test queues (EINTR, ENOBUFS).
class FakeNetlinkApi final : public CNetlinkApi {
public:
    static constexpr int Descriptor = 900;
    static constexpr int RequestDescriptor = 901;

    // The watcher's socket.
    int openError = 0;
    unsigned subscribed = 0;
    bool open = false;
    std::deque<std::vector<char>> batches;
    std::deque<int> receiveFaults;

    // The request socket. A family without an answer is not answered at all.
    int requestOpenError = 0;
    std::deque<int> sendFaults;
    std::deque<int> dumpFaults;
    std::map<int, std::vector<std::vector<char>>> dumpAnswers;
    std::vector<std::vector<char>> requests;
    int requestSockets = 0; // open now
    int receiveCalls = 0;   // on either socket

    std::vector<InterfaceAddress> addresses;
    std::map<unsigned, std::string> names;
    int nameLookups = 0; // calls of InterfaceName

    int Open(int &fd, unsigned groups) override
    {
        if (openError != 0)
            return openError;
        subscribed = groups;
        open = true;
        fd = Descriptor;
        return 0;
    }

    int OpenRequest(int &fd) override
    {
        if (requestOpenError != 0)
            return requestOpenError;
        ++requestSockets;
        fd = RequestDescriptor;
        return 0;
    }

    int Send(int fd, const void *data, size_t size) override
    {
        if (fd != RequestDescriptor)
            return EBADF;
        if (!sendFaults.empty()) {
            const int error = sendFaults.front();
            sendFaults.pop_front();
            return error;
        }
        const char *bytes = static_cast<const char *>(data);
        requests.emplace_back(bytes, bytes + size);
        const auto *header = static_cast<const nlmsghdr *>(data);
        const auto *message = static_cast<const ifaddrmsg *>(NLMSG_DATA(header));
        answers.clear();
        if (const auto found = dumpAnswers.find(message->ifa_family); found != dumpAnswers.end()) {
            // The kernel answers with the request's sequence number.
            for (std::vector<char> batch : found->second) {
                for (size_t at = 0; at + sizeof(nlmsghdr) <= batch.size();) {
                    auto *reply = reinterpret_cast<nlmsghdr *>(batch.data() + at);
                    reply->nlmsg_seq = header->nlmsg_seq;
                    at += NLMSG_ALIGN(reply->nlmsg_len);
                }
                answers.push_back(std::move(batch));
            }
        }
        return 0;
    }

    int Receive(int fd, void *buffer, size_t size, size_t &received) override
    {
        ++receiveCalls;
        std::deque<int> &faults = fd == RequestDescriptor ? dumpFaults : receiveFaults;
        std::deque<std::vector<char>> &queue = fd == RequestDescriptor ? answers : batches;
        if (!faults.empty()) {
            const int error = faults.front();
            faults.pop_front();
            return error;
        }
        if (queue.empty())
            return EAGAIN;
        std::vector<char> batch = std::move(queue.front());
        queue.pop_front();
        received = std::min(size, batch.size());
        // An empty batch has no data to copy, and memcpy may not be handed its null pointer.
        if (received != 0)
            std::memcpy(buffer, batch.data(), received);
        return 0;
    }

    int Close(int fd) override
    {
        if (fd == RequestDescriptor)
            --requestSockets;
        else
            open = false;
        return 0;
    }

    std::vector<InterfaceAddress> IPv4Addresses() override { return addresses; }

    std::string InterfaceName(unsigned index) override
    {
        ++nameLookups;
        const auto found = names.find(index);
        return found == names.end() ? std::string() : found->second;
    }

    // An IPv4 or IPv6 address from its text; the unspecified family for "".
    static GroupAddress Ip(const std::string &text)
    {
        in_addr v4{};
        in6_addr v6{};
        if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
            return GroupAddress::FromV4(v4);
        if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
            return GroupAddress::FromV6(v6);
        return {};
    }

    // A batch of bare messages of these types, laid out as the kernel sends them.
    static std::vector<char> Batch(std::initializer_list<uint16_t> types, size_t payload = 16)
    {
        std::vector<char> batch;
        for (const uint16_t type : types) {
            const std::vector<char> message = Message(type, std::vector<char>(payload));
            batch.insert(batch.end(), message.begin(), message.end());
        }
        return batch;
    }

    // Messages laid one after another in one batch.
    static std::vector<char> Batch(std::initializer_list<std::vector<char>> messages)
    {
        std::vector<char> batch;
        for (const std::vector<char> &message : messages)
            batch.insert(batch.end(), message.begin(), message.end());
        return batch;
    }

    static std::vector<char> LinkMessage(uint16_t type, unsigned index, unsigned flags)
    {
        ifinfomsg message{};
        message.ifi_index = static_cast<int>(index);
        message.ifi_flags = flags;
        return Message(type, Bytes(message));
    }

    // An address as the kernel announces it: IPv4 with IFA_LOCAL and
    // IFA_ADDRESS (the peer's on a point-to-point link), IPv6 with IFA_ADDRESS.
    static std::vector<char> AddressMessage(uint16_t type, const GroupAddress &address, unsigned index,
                                            unsigned prefix, const GroupAddress &peer = {})
    {
        ifaddrmsg message{};
        message.ifa_family = static_cast<uint8_t>(address.family);
        message.ifa_prefixlen = static_cast<uint8_t>(prefix);
        message.ifa_index = index;
        std::vector<char> body = Bytes(message);
        const GroupAddress &announced = peer.family != AF_UNSPEC ? peer : address;
        if (address.family == AF_INET)
            Attribute(body, IFA_LOCAL, AddressBytes(address));
        Attribute(body, IFA_ADDRESS, AddressBytes(announced));
        return Message(type, body);
    }

    // A route of `family` to `destination`/`prefix` (none: a default route)
    // over `interfaces`: one is RTA_OIF, more are RTA_MULTIPATH next hops.
    static std::vector<char> RouteMessage(uint16_t type, int family, const GroupAddress &destination,
                                          unsigned prefix, std::initializer_list<unsigned> interfaces)
    {
        rtmsg message{};
        message.rtm_family = static_cast<uint8_t>(family);
        message.rtm_dst_len = static_cast<uint8_t>(prefix);
        message.rtm_table = RT_TABLE_MAIN;
        message.rtm_type = RTN_UNICAST;
        std::vector<char> body = Bytes(message);
        if (destination.family != AF_UNSPEC)
            Attribute(body, RTA_DST, AddressBytes(destination));
        if (interfaces.size() == 1) {
            Attribute(body, RTA_OIF, Bytes(static_cast<uint32_t>(*interfaces.begin())));
        } else if (interfaces.size() > 1) {
            std::vector<char> hops;
            for (const unsigned index : interfaces) {
                rtnexthop hop{};
                hop.rtnh_len = sizeof hop;
                hop.rtnh_ifindex = static_cast<int>(index);
                const std::vector<char> bytes = Bytes(hop);
                hops.insert(hops.end(), bytes.begin(), bytes.end());
            }
            Attribute(body, RTA_MULTIPATH, hops);
        }
        return Message(type, body);
    }

    // One membership as the kernel's dump lists it.
    static std::vector<char> MulticastMessage(unsigned index, const GroupAddress &group)
    {
        ifaddrmsg message{};
        message.ifa_family = static_cast<uint8_t>(group.family);
        message.ifa_prefixlen = group.family == AF_INET ? 32 : 128;
        message.ifa_index = index;
        std::vector<char> body = Bytes(message);
        Attribute(body, IFA_MULTICAST, AddressBytes(group));
        ifa_cacheinfo times{};
        Attribute(body, IFA_CACHEINFO, Bytes(times));
        return Message(RTM_GETMULTICAST, body, NLM_F_MULTI);
    }

    // The end of a dump, with its status (0 or a negative error number).
    static std::vector<char> DoneMessage(int status = 0) { return Message(NLMSG_DONE, Bytes(status), NLM_F_MULTI); }

    // The kernel's refusal of a request with this (negative) error number.
    static std::vector<char> ErrorMessage(int error)
    {
        nlmsgerr answer{};
        answer.error = error;
        return Message(NLMSG_ERROR, Bytes(answer));
    }

    static std::vector<char> Message(uint16_t type, const std::vector<char> &body, uint16_t flags = 0)
    {
        std::vector<char> message(NLMSG_SPACE(body.size()));
        auto *header = reinterpret_cast<nlmsghdr *>(message.data());
        header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
        header->nlmsg_type = type;
        header->nlmsg_flags = flags;
        std::copy(body.begin(), body.end(), message.begin() + NLMSG_HDRLEN);
        return message;
    }

private:
    template <class T>
    static std::vector<char> Bytes(const T &value)
    {
        const char *bytes = reinterpret_cast<const char *>(&value);
        return std::vector<char>(bytes, bytes + sizeof value);
    }

    static std::vector<char> AddressBytes(const GroupAddress &address)
    {
        return address.family == AF_INET ? Bytes(address.v4) : Bytes(address.v6);
    }

    static void Attribute(std::vector<char> &body, uint16_t type, const std::vector<char> &payload)
    {
        body.resize(NLMSG_ALIGN(body.size()));
        rtattr attribute{};
        attribute.rta_type = type;
        attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
        const std::vector<char> head = Bytes(attribute);
        body.insert(body.end(), head.begin(), head.end());
        body.insert(body.end(), payload.begin(), payload.end());
        body.resize(RTA_ALIGN(body.size()));
    }

    std::deque<std::vector<char>> answers;
};
