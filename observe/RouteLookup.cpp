/*
 * Sends one RTM_GETROUTE request for a single address over a fresh netlink socket, reads one reply
 * and turns its attributes into a RouteAnswer. A socket call that fails ends the lookup with its
 * errno, and a reply of an unexpected shape ends it with EPROTO. The interface's name is not taken
 * from the reply but looked up from the index afterwards.
 */
#include "RouteLookup.h"

#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FileDescriptor.h"
#include "SystemCalls.h"

RouteAnswer LookupRoute(const GroupAddress &destination)
{
    RouteAnswer answer;
    const FileDescriptor netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (netlink.get() < 0) {
        answer.error = errno;
        return answer;
    }
    // The members lie without gaps, as netlink expects: 16 bytes of header, 12 of rtmsg, then the
    // attributes. Zeroing leaves the fields not set below at 0.
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    const bool v6 = destination.family == AF_INET6;
    const size_t addressLength = v6 ? 16 : 4;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(v6 ? AF_INET6 : AF_INET);
    // The full prefix, 32 or 128 bits, asks about this one address.
    request.route.rtm_dst_len = static_cast<unsigned char>(addressLength * 8);
    auto *attribute = reinterpret_cast<rtattr *>(request.attributes);
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(addressLength));
    std::memcpy(RTA_DATA(attribute), v6 ? static_cast<const void *>(&destination.v6)
                                        : static_cast<const void *>(&destination.v4),
                addressLength);
    // Only the used part is sent: 28 + 8 = 36 bytes for IPv4, 28 + 20 = 48 for IPv6.
    request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(addressLength));
    if (RetryInterrupted([&] { return ::send(netlink.get(), &request, request.header.nlmsg_len, 0); }) < 0) {
        answer.error = errno;
        return answer;
    }
    alignas(nlmsghdr) char reply[8192];
    const ssize_t got = RetryInterrupted([&] { return ::recv(netlink.get(), reply, sizeof reply, 0); });
    if (got < 0) {
        answer.error = errno;
        return answer;
    }
    auto *header = reinterpret_cast<nlmsghdr *>(reply);
    size_t length = static_cast<size_t>(got);
    if (!NLMSG_OK(header, length)) {
        answer.error = EPROTO;
        return answer;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        // The kernel reports a negated errno, so -101 becomes 101 (ENETUNREACH). A 0 is a bare
        // acknowledgement, which names no route.
        answer.error = error->error ? -error->error : EPROTO;
        return answer;
    }
    if (header->nlmsg_type != RTM_NEWROUTE) {
        answer.error = EPROTO;
        return answer;
    }
    auto *route = static_cast<rtmsg *>(NLMSG_DATA(header));
    // Signed, because RTA_NEXT subtracts each attribute's aligned length and may take it below
    // zero at the end.
    int remaining = static_cast<int>(RTM_PAYLOAD(header));
    for (rtattr *a = RTM_RTA(route); RTA_OK(a, remaining); a = RTA_NEXT(a, remaining)) {
        if (a->rta_type == RTA_OIF) {
            std::memcpy(&answer.interface, RTA_DATA(a), sizeof answer.interface);
        } else if (a->rta_type == RTA_PREFSRC && RTA_PAYLOAD(a) == addressLength) {
            if (v6) {
                in6_addr address;
                std::memcpy(&address, RTA_DATA(a), 16);
                answer.source = GroupAddress::FromV6(address);
            } else {
                in_addr address;
                std::memcpy(&address, RTA_DATA(a), 4);
                answer.source = GroupAddress::FromV4(address);
            }
        }
    }
    char name[IF_NAMESIZE] = {};
    if (answer.interface && ::if_indextoname(answer.interface, name))
        answer.device = name;
    // A name that could not be found leaves only the device empty, but an index still at 0 means
    // the reply named no interface, which counts as no route.
    if (answer.interface == 0)
        answer.error = ENETUNREACH;
    return answer;
}
