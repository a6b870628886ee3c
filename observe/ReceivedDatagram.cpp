/*
 * Takes one datagram off a socket with a single recvmsg call, so that payload, sender and
 * ancillary data all describe the same datagram. The payload goes straight into the caller's
 * buffer; the control messages are then walked once and unpacked into the returned record, whose
 * defaults stand for whatever the kernel did not attach.
 */
#include "ReceivedDatagram.h"

#include <cstring>

#include <netinet/in.h>

#include "SystemCalls.h"

std::optional<ReceivedDatagram> ReceivedDatagram::Receive(int fd, void *buffer, size_t size)
{
    ReceivedDatagram datagram;
    // The CMSG macros read cmsghdr structures in place, so the array needs their alignment.
    alignas(cmsghdr) char control[256];
    iovec data{buffer, size};
    msghdr message{};
    message.msg_name = &datagram.from;
    message.msg_namelen = sizeof datagram.from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = RetryInterrupted([&] { return ::recvmsg(fd, &message, MSG_DONTWAIT); });
    if (got < 0)
        return std::nullopt;
    datagram.size = static_cast<size_t>(got);
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t dropped = 0;
            // CMSG_DATA may not be aligned for the value's type, so the value is copied out
            // instead of read through a cast pointer.
            std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
            datagram.dropped = dropped;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            datagram.interfaceIndex = info.ipi_ifindex;
            datagram.hasDestination = true;
            // Fills the first 4 of the 16 bytes, in network order; the other 12 stay zero.
            std::memcpy(datagram.destination.data(), &info.ipi_addr, sizeof info.ipi_addr);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            datagram.interfaceIndex = static_cast<int>(info.ipi6_ifindex);
            datagram.hasDestination = true;
            std::memcpy(datagram.destination.data(), &info.ipi6_addr, sizeof info.ipi6_addr);
        }
    }
    return datagram;
}
