/*
 * Turns the kernel's routing messages into a list of NetworkChange entries. The constructor
 * subscribes a socket to link, address and route messages; OnReadable drains it and hands each
 * batch to ParseChanges, which picks a parser by message type. A parser returns false when a
 * message is too short for its fixed part, and that result travels back up to OnReadable, which
 * reports it as an Overrun, just like messages the kernel dropped. InterfaceWithAddress stands
 * apart from this and asks the system for its present addresses.
 */
#include "NetworkWatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "NetlinkMessages.h"
#include "SystemCalls.h"

namespace {

// The fixed structure behind the message header, or null when the message is too short to hold it.
// The result points into the receive buffer, so it is valid only until the next receive.
template <class Message>
const Message *Payload(const nlmsghdr &header)
{
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(Message)))
        return nullptr;
    return static_cast<const Message *>(NLMSG_DATA(&header));
}

bool ParseLink(const nlmsghdr &header, std::vector<NetworkChange> &changes)
{
    const auto *message = Payload<ifinfomsg>(header);
    if (!message)
        return false;
    // A packet capture (a diagnose look, tcpdump) switches these flags as it
    // opens and closes; no membership depends on them, so that is no change.
    const unsigned receiveModes = IFF_PROMISC | IFF_ALLMULTI;
    // Bits outside the two modes still count, so a message that changes IFF_PROMISC and IFF_UP
    // together is reported. A change mask of 0 names no flag and is reported too, as is every
    // RTM_DELLINK.
    if (header.nlmsg_type == RTM_NEWLINK && message->ifi_change != 0 && (message->ifi_change & ~receiveModes) == 0)
        return true;
    NetworkChange &change = changes.emplace_back();
    change.kind = NetworkChange::Kind::Link;
    change.removed = header.nlmsg_type == RTM_DELLINK;
    change.interfaceIndex = static_cast<unsigned>(message->ifi_index);
    const unsigned upAndRunning = IFF_UP | IFF_RUNNING;
    change.linkUp = (message->ifi_flags & upAndRunning) == upAndRunning;
    return true;
}

bool ParseAddress(const nlmsghdr &header, std::vector<NetworkChange> &changes)
{
    const auto *message = Payload<ifaddrmsg>(header);
    if (!message)
        return false;
    NetworkChange change;
    change.kind = NetworkChange::Kind::Address;
    change.removed = header.nlmsg_type == RTM_DELADDR;
    change.family = message->ifa_family;
    change.interfaceIndex = message->ifa_index;
    change.prefixLength = message->ifa_prefixlen;
    // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL, where
    // present, is always the host's own.
    GroupAddress address, local;
    int length = static_cast<int>(IFA_PAYLOAD(&header));
    for (const rtattr *attribute = IFA_RTA(message); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFA_ADDRESS)
            address = AttributeAddress(change.family, attribute);
        else if (attribute->rta_type == IFA_LOCAL)
            local = AttributeAddress(change.family, attribute);
    }
    // Decided after the loop because the attributes may come in either order. Without a usable
    // IFA_LOCAL the other address is taken; when neither fits the family, the change is still
    // reported, with family AF_UNSPEC.
    change.address = local.family != AF_UNSPEC ? local : address;
    changes.push_back(change);
    return true;
}

bool ParseRoute(const nlmsghdr &header, std::vector<NetworkChange> &changes)
{
    const auto *message = Payload<rtmsg>(header);
    if (!message)
        return false;
    NetworkChange change;
    change.kind = NetworkChange::Kind::Route;
    change.removed = header.nlmsg_type == RTM_DELROUTE;
    change.family = message->rtm_family;
    // A default route carries no RTA_DST, so its address stays AF_UNSPEC and this length is 0.
    change.prefixLength = message->rtm_dst_len;
    // A route over several next hops is a change for each of their interfaces.
    std::vector<unsigned> hops;
    int length = static_cast<int>(RTM_PAYLOAD(&header));
    for (const rtattr *attribute = RTM_RTA(message); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_DST) {
            change.address = AttributeAddress(change.family, attribute);
        } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) == sizeof(uint32_t)) {
            uint32_t index;
            std::memcpy(&index, RTA_DATA(attribute), sizeof index);
            change.interfaceIndex = index;
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            const char *at = static_cast<const char *>(RTA_DATA(attribute));
            size_t left = RTA_PAYLOAD(attribute);
            while (left >= sizeof(rtnexthop)) {
                rtnexthop hop;
                std::memcpy(&hop, at, sizeof hop);
                // A hop length below the structure's size would let the loop stand still (a length
                // of 0 gives a step of 0), and one above `left` would read past the attribute. The
                // hops gathered before it are kept.
                if (hop.rtnh_len < sizeof hop || hop.rtnh_len > left)
                    break;
                hops.push_back(static_cast<unsigned>(hop.rtnh_ifindex));
                // The aligned length can exceed what is left when the last hop lacks padding;
                // without the limit, `left` would wrap around to a huge value.
                const size_t step = std::min(left, static_cast<size_t>(RTNH_ALIGN(hop.rtnh_len)));
                at += step;
                left -= step;
            }
        }
    }
    // An output interface named by the route itself wins over the hop list. With neither, one
    // change with interface index 0 is reported.
    if (hops.empty() || change.interfaceIndex != 0) {
        changes.push_back(change);
        return true;
    }
    // The copies differ only in the interface: a route over interfaces 2 and 3 gives two changes
    // with the same destination and prefix length.
    for (const unsigned hop : hops) {
        change.interfaceIndex = hop;
        changes.push_back(change);
    }
    return true;
}

} // namespace

CNetworkWatcher::CNetworkWatcher(CNetlinkApi &api) : api(api), fd(api, -1)
{
    int opened = -1;
    openError = api.Open(opened, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR
                                     | RTMGRP_IPV6_ROUTE);
    // After a failed open the descriptor stays -1, and OnReadable then returns an empty list.
    if (openError == 0)
        fd = CApiDescriptor<CNetlinkApi>(api, opened);
}

std::vector<NetworkChange> CNetworkWatcher::OnReadable()
{
    std::vector<NetworkChange> changes;
    if (fd.Get() < 0)
        return changes;
    bool overrun = false;
    // Adds at most one Overrun entry per call, however often messages are lost; changes already
    // parsed stay in front of it.
    const auto lost = [&] {
        if (!overrun)
            changes.emplace_back().kind = NetworkChange::Kind::Overrun;
        overrun = true;
    };
    // Reads until the socket has nothing more, since it does not block: EAGAIN ends the loop, as
    // does any other error except ENOBUFS.
    for (;;) {
        size_t received = 0;
        const int error
            = RetryInterruptedError([&] { return api.Receive(fd.Get(), buffer.data(), buffer.size(), received); });
        if (error == ENOBUFS) {
            // The kernel dropped messages; what follows is still worth reading.
            lost();
            continue;
        }
        if (error != 0 || received == 0)
            break;
        if (!ParseChanges(buffer.data(), received, changes))
            lost();
    }
    return changes;
}

bool CNetworkWatcher::ParseChanges(const void *data, size_t size, std::vector<NetworkChange> &changes)
{
    bool whole = true;
    // The callback clears `whole` while the batch is walked, and && reads it only after
    // ForEachMessage has returned, so either a bad message or leftover bytes make the result
    // false.
    whole = ForEachMessage(data, size, [&](const nlmsghdr &header) {
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            // The parser stands left of && so that it still runs after an earlier message failed;
            // swapped, one bad message would suppress the later changes of the batch.
            whole = ParseLink(header, changes) && whole;
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            whole = ParseAddress(header, changes) && whole;
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            whole = ParseRoute(header, changes) && whole;
            break;
        case NLMSG_OVERRUN:
            whole = false;
            break;
        default:
            break;
        }
        return true;
    }) && whole;
    return whole;
}

// Compares text, so `address` must be written as the system writes it, a plain dotted quad. The
// first match wins; the item can be moved out because the list is a temporary.
std::optional<CNetlinkApi::InterfaceAddress> CNetworkWatcher::InterfaceWithAddress(const std::string &address) const
{
    for (auto &item : api.IPv4Addresses())
        if (item.address == address)
            return std::move(item);
    return std::nullopt;
}
