// One datagram and its ancillary data, read from real UDP sockets on the
// loopback interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "FileDescriptor.h"
#include "ReceivedDatagram.h"

namespace {

// The test parameter: an address family and a loopback address written in that family's notation,
// as inet_pton gets both.
struct Loopback {
    int family;
    const char *address;
};

// Gives each test a bound receiver and an unbound sender of the parameter's family. The receiver
// asks the kernel for the ancillary data that the tests then expect to find with each datagram.
class ReceivedDatagramTest : public ::testing::TestWithParam<Loopback> {
protected:
    void SetUp() override
    {
        const Loopback &at = GetParam();
        const int on = 1;
        // Non-blocking, so that reading an empty queue returns at once. The tests read until
        // nothing is left and would hang on a blocking socket.
        receiver.Reset(::socket(at.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_GE(receiver.get(), 0) << std::strerror(errno);
        // The options are set before the bind, so no datagram can be queued without its ancillary
        // data. This one adds the socket's count of dropped datagrams; the packet info options
        // below add the destination address and the interface.
        ASSERT_EQ(::setsockopt(receiver.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on), 0);
        if (at.family == AF_INET6)
            ASSERT_EQ(::setsockopt(receiver.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on), 0);
        else
            ASSERT_EQ(::setsockopt(receiver.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
        // Zeroed, so the port stays 0 and the kernel picks a free one at the bind.
        local = {};
        local.ss_family = static_cast<sa_family_t>(at.family);
        void *address = at.family == AF_INET6 ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 &>(local).sin6_addr)
                                              : static_cast<void *>(&reinterpret_cast<sockaddr_in &>(local).sin_addr);
        ASSERT_EQ(::inet_pton(at.family, at.address, address), 1);
        length = at.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        // A machine without IPv6 on its loopback interface has no ::1; the test is then skipped
        // instead of failed.
        if (::bind(receiver.get(), reinterpret_cast<sockaddr *>(&local), length) != 0)
            GTEST_SKIP() << "no " << at.address << " to bind to here: " << std::strerror(errno);
        // Replaces port 0 by the port the kernel chose, which Send needs as its destination.
        ASSERT_EQ(::getsockname(receiver.get(), reinterpret_cast<sockaddr *>(&local), &length), 0);
        sender.Reset(::socket(at.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(sender.get(), 0);
    }

    // Sends one datagram to the receiver. A failed assertion ends this helper but not the test
    // that called it.
    void Send(const std::string &payload)
    {
        ASSERT_EQ(::sendto(sender.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&local), length),
                  static_cast<ssize_t>(payload.size()))
            << std::strerror(errno);
    }

    // Waits up to 5 seconds for a datagram, because the receiver itself does not wait.
    bool Readable()
    {
        pollfd fd{receiver.get(), POLLIN, 0};
        return ::poll(&fd, 1, 5000) == 1;
    }

    // The address in network byte order, 4 or 16 bytes, to be compared with the received
    // destination byte by byte.
    const unsigned char *LocalAddress() const
    {
        return GetParam().family == AF_INET6
                   ? reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 &>(local).sin6_addr)
                   : reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in &>(local).sin_addr);
    }

    FileDescriptor receiver, sender;
    sockaddr_storage local{};
    // The size of the address structure for the family in use, not of the larger sockaddr_storage.
    socklen_t length = 0;
};

TEST_P(ReceivedDatagramTest, ReadsThePayloadWithItsDestinationInterfaceAndSender)
{
    char buffer[64] = {};
    EXPECT_FALSE(ReceivedDatagram::Receive(receiver.get(), buffer, sizeof buffer)) << "nothing was sent yet";

    Send("a datagram");
    ASSERT_TRUE(Readable());
    const auto got = ReceivedDatagram::Receive(receiver.get(), buffer, sizeof buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, got->size), "a datagram");
    // Traffic to a loopback address arrives on lo, whose index is looked up and not assumed.
    EXPECT_EQ(got->interfaceIndex, static_cast<int>(::if_nametoindex("lo")));
    ASSERT_TRUE(got->hasDestination);
    const size_t size = GetParam().family == AF_INET6 ? 16 : 4;
    EXPECT_EQ(std::memcmp(got->destination.data(), LocalAddress(), size), 0);
    EXPECT_EQ(got->from.ss_family, GetParam().family);
    EXPECT_FALSE(got->dropped) << "the kernel names the count only once the socket has dropped some";
    EXPECT_FALSE(ReceivedDatagram::Receive(receiver.get(), buffer, sizeof buffer)) << "one datagram was read twice";
}

// A full receive queue drops what comes; the next datagram queued carries
// the socket's count, which with the datagrams read makes up all that were sent.
TEST_P(ReceivedDatagramTest, CarriesTheDropsOfAFullQueue)
{
    const int small = 1; // the kernel raises it to its minimum
    ASSERT_EQ(::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const std::string payload(1000, 'x');
    // 50 datagrams of 1000 bytes are more than the smallest receive buffer holds, and none is read
    // until all have been sent.
    constexpr int Sent = 50;
    for (int i = 0; i < Sent; ++i)
        Send(payload);
    ASSERT_TRUE(Readable());
    char buffer[2048];
    int read = 0;
    // Emptying the queue first makes room for the datagram that is to carry the count.
    while (ReceivedDatagram::Receive(receiver.get(), buffer, sizeof buffer))
        ++read;
    ASSERT_GT(read, 0);
    ASSERT_LT(read, Sent) << "the queue took every datagram, so nothing was dropped to count";

    Send("last");
    std::optional<ReceivedDatagram> last;
    // Datagrams read before the last one still count as read, or the sum at the end would come out
    // too small.
    while (!last && Readable()) {
        const auto got = ReceivedDatagram::Receive(receiver.get(), buffer, sizeof buffer);
        ASSERT_TRUE(got);
        ++read;
        if (std::string(buffer, got->size) == "last")
            last = got;
    }
    ASSERT_TRUE(last) << "the last datagram never came";
    ASSERT_TRUE(last->dropped);
    // The count covers the socket's whole life. If 3 of the 50 fitted, 47 were dropped, and 3 + 1
    // read makes 51 = Sent + 1.
    EXPECT_EQ(static_cast<int>(*last->dropped) + read, Sent + 1);
}

// The lambda's result ends the test's name, so one family can be picked with a filter. GoogleTest
// wants such names unique and without characters like the dots and colons of the addresses.
INSTANTIATE_TEST_SUITE_P(Families, ReceivedDatagramTest,
                         ::testing::Values(Loopback{AF_INET, "127.0.0.1"}, Loopback{AF_INET6, "::1"}),
                         [](const auto &info) { return info.param.family == AF_INET6 ? "IPv6" : "IPv4"; });

} // namespace
