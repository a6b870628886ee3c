/*
 * Opens one UDP socket per port, reads them on a thread and counts what arrives, both in all and
 * for the given line. The constructor opens the sockets and starts the thread; Stop writes a byte
 * to a pipe to wake the thread, joins it and returns the counts. While the thread runs, `result`
 * belongs to it, and only the atomic readSoFar may be read from outside.
 */
#include "DeliveryLook.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "ReceivedDatagram.h"
#include "SystemCalls.h"

namespace {

// Room for a burst while the reader sleeps; the kernel caps it at rmem_max.
constexpr int ReceiveBuffer = 4 << 20;

// Returns an empty descriptor on failure, with errno saved in `error` before closing the socket
// could change it. SO_REUSEADDR and IPV6_V6ONLY must be set before bind to have effect on it.
// SO_RXQ_OVFL makes the kernel attach its drop count, and the packet info options attach the
// destination address that Counts compares.
FileDescriptor OpenReceiver(int family, uint16_t port, int &error)
{
    FileDescriptor fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    const bool v6 = family == AF_INET6;
    sockaddr_storage local{};
    socklen_t length = 0;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&local);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&local);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        length = sizeof *a;
    }
    if (fd.get() < 0 || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0
        || (v6 ? ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0
                     || ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0
               : ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), length) != 0) {
        error = errno;
        return FileDescriptor();
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
    return fd;
}

} // namespace

CDeliveryLook::CDeliveryLook(const GroupLine &line, const std::vector<uint16_t> &ports) : line(line)
{
    for (const uint16_t port : ports) {
        FileDescriptor fd = OpenReceiver(line.family, port, result.error);
        // One refused port does not stop the others, so `error` can be set while `inodes` still
        // holds the sockets that did open.
        if (fd.get() < 0)
            continue;
        struct stat status {};
        if (::fstat(fd.get(), &status) == 0)
            result.inodes.push_back(status.st_ino);
        sockets.push_back(std::move(fd));
    }
    int ends[2] = {-1, -1};
    if (!sockets.empty() && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        // The pipe must be in place before the thread starts, because Read polls its read end.
        stopRead.Reset(ends[0]);
        stopWrite.Reset(ends[1]);
        reader = std::thread([this] { Read(); });
    }
}

CDeliveryLook::~CDeliveryLook() { Stop(); }

Delivery CDeliveryLook::Stop()
{
    // The destructor calls this again; the flag makes every later call return the same result. The
    // counts are complete only after the join.
    if (!stopped) {
        stopped = true;
        if (reader.joinable()) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t wrote = ::write(stopWrite.get(), &byte, 1);
            reader.join();
        }
        result.read = readSoFar;
    }
    return result;
}

bool CDeliveryLook::Counts(const void *destination, const void *source) const
{
    // Addresses are compared as raw bytes, 4 for IPv4 and 16 for IPv6. A source matters only when
    // the line names one.
    const size_t size = line.family == AF_INET6 ? 16 : 4;
    const void *group = line.family == AF_INET6 ? static_cast<const void *>(&line.group.v6)
                                                : static_cast<const void *>(&line.group.v4);
    const void *wanted = line.family == AF_INET6 ? static_cast<const void *>(&line.source.v6)
                                                 : static_cast<const void *>(&line.source.v4);
    return std::memcmp(destination, group, size) == 0 && (!line.hasSource || std::memcmp(source, wanted, size) == 0);
}

void CDeliveryLook::Read()
{
    std::vector<pollfd> fds;
    for (const FileDescriptor &fd : sockets)
        fds.push_back({fd.get(), POLLIN, 0});
    fds.push_back({stopRead.get(), POLLIN, 0});
    char payload[2048];
    for (bool stopping = false;;) {
        // After the stop, one more pass takes what is still queued.
        if (RetryInterrupted([&] { return ::poll(fds.data(), fds.size(), stopping ? 0 : -1); }) < 0)
            break;
        stopping = stopping || (fds.back().revents & POLLIN) != 0;
        // The last entry is the stop pipe, so the loop ends one short of it. The sockets are
        // emptied before `stopping` is tested, so datagrams queued at the stop still count.
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            while (const std::optional<ReceivedDatagram> got = ReceivedDatagram::Receive(fds[i].fd, payload, sizeof payload)) {
                // Each socket's count is its own and only grows.
                if (got->dropped && *got->dropped > result.dropped)
                    result.dropped = *got->dropped;
                const void *source = line.family == AF_INET6
                                       ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&got->from)->sin6_addr)
                                       : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&got->from)->sin_addr);
                // Counted before the match, so that `read` also covers datagrams for other groups
                // and those without a known destination.
                ++readSoFar;
                if (got->hasDestination && Counts(got->destination.data(), source))
                    ++result.datagrams;
            }
        }
        if (stopping)
            break;
    }
}
