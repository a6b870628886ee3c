/*
 * Opens a raw socket for each of IGMP and ICMPv6 and feeds the queries arriving there to a querier
 * watch. The constructor sets up the two independently, keeping errno and closing the socket on
 * failure, so one family can work without the other. Drain empties the open sockets in turn, with
 * the parser chosen by socket.
 */
#include "QuerierSockets.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ReceivedDatagram.h"

int64_t WallClockNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Widened first, as the product would overflow a 32-bit time_t.
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

namespace {

// Empty when the index is not positive or the interface is gone.
std::string InterfaceName(int index)
{
    char name[IF_NAMESIZE] = {};
    return index > 0 && ::if_indextoname(static_cast<unsigned>(index), name) ? name : "";
}

} // namespace

CQuerierSockets::CQuerierSockets()
{
    const int on = 1;
    // Non-blocking, because Drain reads until nothing is left and would otherwise hang there.
    fd4.Reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_IGMP));
    if (fd4.get() < 0 || ::setsockopt(fd4.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        error4 = errno;
    fd6.Reset(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6));
    if (fd6.get() >= 0) {
        icmp6_filter filter;
        // Blocking everything must come first, since it would also wipe out the one type let
        // through.
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(MLD_LISTENER_QUERY, &filter);
        if (::setsockopt(fd6.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0
            || ::setsockopt(fd6.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
            error6 = errno;
    } else {
        error6 = errno;
    }
    // A socket that could not be set up reads nothing useful.
    if (error4 != 0)
        fd4.Reset();
    if (error6 != 0)
        fd6.Reset();
}

std::vector<QuerierEvent> CQuerierSockets::Drain(CQuerierWatch &watch, int64_t nowNs)
{
    std::vector<QuerierEvent> events;
    for (const int fd : {fd4.get(), fd6.get()}) {
        if (fd < 0)
            continue;
        for (;;) {
            uint8_t packet[1500];
            const std::optional<ReceivedDatagram> got = ReceivedDatagram::Receive(fd, packet, sizeof packet);
            if (!got)
                break;
            QueryInfo query;
            // Only the ICMPv6 branch below reads this address; an IGMP packet carries its sender
            // in its own IP header.
            const auto &from = reinterpret_cast<const sockaddr_in6 &>(got->from);
            const bool parsed = fd == fd4.get() ? ParseIgmpQuery(packet, got->size, query)
                                          : ParseMldQuery(packet, got->size, AddressKey::FromV6(from.sin6_addr.s6_addr), query);
            // Other messages are skipped without ending the loop, so queries queued behind them
            // are still read.
            if (!parsed)
                continue;
            for (QuerierEvent &event : watch.OnQuery(InterfaceName(got->interfaceIndex), query, nowNs))
                events.push_back(std::move(event));
        }
    }
    return events;
}
