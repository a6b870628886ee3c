// Reading a socket's own source filter, against a stand-in kernel and the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "GroupAddress.h"
#include "SourceFilter.h"
#include "SharedNetwork.h"
#include "TestNetwork6.h"

namespace {

GroupAddress Address(const std::string &text)
{
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return GroupAddress::FromV6(v6);
    in_addr v4{};
    ::inet_pton(AF_INET, text.c_str(), &v4);
    return GroupAddress::FromV4(v4);
}

// Sorted by text, so two lists compare equal whatever order the kernel gives them in. Duplicates
// stay in, so a source listed twice still shows as a difference.
std::vector<std::string> Texts(const std::vector<GroupAddress> &addresses)
{
    std::vector<std::string> texts;
    for (const auto &address : addresses)
        texts.push_back(address.ToString());
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Answers as the kernel does: copies as many sources as the caller made room
// for, and reports how many there are. It also checks that the caller's
// buffer really holds the room it claims, which the kernel does not.
struct FakeKernel : CSocketApi {
    uint32_t mode = MCAST_INCLUDE;
    std::vector<GroupAddress> sources;
    // Any value but 0 is returned before the caller's buffer is read or written; the call, its
    // level and its option are still recorded.
    int error = 0;
    // Makes the list 100 longer at each call. The additions are copies of the first source, so
    // `sources` must hold at least one.
    bool keepsGrowing = false;
    std::vector<int> levels, options;
    std::vector<uint32_t> interfaces;
    std::vector<GroupAddress> groups;
    int calls = 0;

    // Reading a filter needs GetSockOpt alone, so every other call refuses with ENOSYS.
    int Socket(int &fd) override { fd = -1; return ENOSYS; }
    int SetSockOpt(int, int, int, const void *, socklen_t) override { return ENOSYS; }
    int Bind(int, const sockaddr_in &) override { return ENOSYS; }
    int Shutdown(int) override { return ENOSYS; }
    int Close(int) override { return ENOSYS; }

    // Returns 0 or the error number itself, not -1 with errno. MCAST_MSFILTER is answered in the
    // protocol-independent layout; any other option is taken to be the IPv4-only one.
    int GetSockOpt(int, int level, int option, void *value, socklen_t *length) override
    {
        ++calls;
        levels.push_back(level);
        options.push_back(option);
        if (error)
            return error;
        // Grows before answering: one source becomes 101 at the first call and 201 at the second,
        // so room made for the last reported count is 100 short.
        if (keepsGrowing)
            sources.resize(sources.size() + 100, sources.front());
        if (option == MCAST_MSFILTER) {
            auto *filter = static_cast<group_filter *>(value);
            // On entry gf_numsrc is the room the caller claims, so the length must cover the
            // header and that many entries.
            EXPECT_GE(*length, GROUP_FILTER_SIZE(filter->gf_numsrc));
            interfaces.push_back(filter->gf_interface);
            const auto &group = filter->gf_group;
            groups.push_back(group.ss_family == AF_INET6
                                 ? GroupAddress::FromV6(reinterpret_cast<const sockaddr_in6 &>(group).sin6_addr)
                                 : GroupAddress::FromV4(reinterpret_cast<const sockaddr_in &>(group).sin_addr));
            sockaddr_storage *list = filter->gf_slist;
            // With room for 16 and 40 sources, 16 are copied and 40 reported; a count above the
            // room is how the caller learns that its list is incomplete.
            const size_t copied = std::min<size_t>(filter->gf_numsrc, sources.size());
            for (size_t i = 0; i < copied; ++i)
                list[i] = sources[i].ToSockaddr();
            // Overwrites the caller's room with the full count, so it has to come after the
            // copying, which still needs the room.
            filter->gf_numsrc = static_cast<uint32_t>(sources.size());
            filter->gf_fmode = mode;
            return 0;
        }
        // The IPv4-only layout holds bare in_addr entries and names the interface by address, not
        // by index, so nothing is added to `interfaces` here.
        auto *filter = static_cast<ip_msfilter *>(value);
        EXPECT_GE(*length, IP_MSFILTER_SIZE(filter->imsf_numsrc));
        groups.push_back(GroupAddress::FromV4(filter->imsf_multiaddr));
        in_addr *list = filter->imsf_slist;
        const size_t copied = std::min<size_t>(filter->imsf_numsrc, sources.size());
        for (size_t i = 0; i < copied; ++i)
            list[i] = sources[i].v4;
        filter->imsf_numsrc = static_cast<uint32_t>(sources.size());
        filter->imsf_fmode = mode;
        return 0;
    }
};

TEST(SourceFilterTest, ReadsListsLongerThanTheFirstBufferForBothFamilies)
{
    FakeKernel v6;
    // The decimal digits are read as hexadecimal, giving 2001:db8::100 to 2001:db8::139: 40
    // distinct, valid addresses.
    for (int i = 0; i < 40; ++i)
        v6.sources.push_back(Address("2001:db8::" + std::to_string(100 + i)));
    SourceFilter filter;
    filter.sources.push_back(Address("192.0.2.99")); // stale content is replaced
    ASSERT_EQ(ReadSourceFilter(3, 5, Address("ff3e::8000:1"), filter, v6), 0);
    EXPECT_EQ(filter.mode, static_cast<uint32_t>(MCAST_INCLUDE));
    ASSERT_EQ(filter.sources.size(), 40u);
    for (size_t i = 0; i < 40; ++i)
        EXPECT_TRUE(filter.sources[i] == v6.sources[i]) << i;
    // A single call cannot have been enough if the first buffer was shorter than 40 sources, so
    // this shows that the retry was taken.
    EXPECT_GE(v6.calls, 2);
    EXPECT_EQ(v6.levels.front(), IPPROTO_IPV6);
    EXPECT_EQ(v6.options.front(), MCAST_MSFILTER);
    EXPECT_EQ(v6.interfaces.front(), 5u);
    EXPECT_TRUE(v6.groups.front() == Address("ff3e::8000:1"));

    FakeKernel v4;
    v4.mode = MCAST_EXCLUDE;
    for (int i = 0; i < 40; ++i)
        v4.sources.push_back(Address("198.51.100." + std::to_string(1 + i)));
    // `filter` still holds the 40 IPv6 sources and the include mode, so this read must replace
    // both.
    ASSERT_EQ(ReadSourceFilterV4(3, Address("192.0.2.1").v4, Address("232.1.1.1").v4, filter, v4), 0);
    EXPECT_EQ(filter.mode, static_cast<uint32_t>(MCAST_EXCLUDE));
    EXPECT_EQ(Texts(filter.sources), Texts(v4.sources));
    EXPECT_EQ(v4.levels.front(), IPPROTO_IP);
    EXPECT_EQ(v4.options.front(), IP_MSFILTER);
    EXPECT_TRUE(v4.groups.front() == Address("232.1.1.1"));

    // An IPv4 group through MCAST_MSFILTER goes to the IPv4 level.
    FakeKernel any;
    ASSERT_EQ(ReadSourceFilter(3, 5, Address("232.1.1.1"), filter, any), 0);
    EXPECT_EQ(any.levels.front(), IPPROTO_IP);
    EXPECT_TRUE(filter.sources.empty());
}

TEST(SourceFilterTest, ErrorsComeBackAsTheirNumbers)
{
    SourceFilter filter;
    FakeKernel refusing;
    refusing.error = EADDRNOTAVAIL;
    EXPECT_EQ(ReadSourceFilter(3, 5, Address("ff3e::1"), filter, refusing), EADDRNOTAVAIL);
    EXPECT_EQ(ReadSourceFilterV4(3, {}, Address("232.1.1.1").v4, filter, refusing), EADDRNOTAVAIL);

    FakeKernel unused;
    // A default-made group is refused before the kernel is asked, which the call count of 0
    // confirms.
    EXPECT_EQ(ReadSourceFilter(3, 5, GroupAddress{}, filter, unused), EINVAL);
    EXPECT_EQ(unused.calls, 0);

    // A list that grows at every call ends in a bounded number of rounds.
    FakeKernel growing;
    growing.sources = {Address("2001:db8::7")};
    growing.keepsGrowing = true;
    EXPECT_EQ(ReadSourceFilter(3, 5, Address("ff3e::1"), filter, growing), EAGAIN);
    EXPECT_LE(growing.calls, 10);
}

// Source-specific memberships in the kernel, read back from the socket that
// holds them; and what they let through.
class SourceFilterKernelTest : public SharedNetworkTest<TestNetwork6> {
protected:
    // Returns 0 or errno. The level follows the group's family, so source and group must be of the
    // same family, and `device` is an interface index.
    static int JoinSource(int fd, unsigned device, const std::string &source, const std::string &group)
    {
        group_source_req request{};
        request.gsr_interface = device;
        request.gsr_source = Address(source).ToSockaddr();
        request.gsr_group = Address(group).ToSockaddr();
        const int level = request.gsr_group.ss_family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
        return ::setsockopt(fd, level, MCAST_JOIN_SOURCE_GROUP, &request, sizeof request) == 0 ? 0 : errno;
    }

    // Only the named source gets through: a datagram from the peer's other
    // address, sent first, must not arrive before or after the one from S.
    void OnlySourceArrives(int fd, const std::string &source, const std::string &other, const std::string &group,
                           uint16_t port)
    {
        // The unwanted datagram goes first: if the filter let it through, the first Receive would
        // return it instead of the source's. The second Receive catches one that arrives later.
        ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, other, group, port, "from " + other));
        ASSERT_TRUE(SendFrom(network->peer, network->peerIndex, source, group, port, "from " + source));
        EXPECT_EQ(Receive(fd), "from " + source) << group;
        EXPECT_EQ(Receive(fd, 300), "") << group << ": only the source's datagram may arrive";
    }

};

TEST_F(SourceFilterKernelTest, IPv4SourceMembershipsReadBackAndFilter)
{
    constexpr uint16_t Port = 45461;
    TestSocket socket(AF_INET);
    ASSERT_TRUE(BindToPort(socket.fd, AF_INET, Port));

    // The request the join makes for S@G, and its protocol-independent twin.
    ip_mreq_source bySource{};
    // This request names the interface by address, while JoinSource names it by index. Both mean
    // the joiner's end of the veth pair, so both memberships can be read back in the same way.
    bySource.imr_multiaddr = Address("232.1.1.1").v4;
    bySource.imr_sourceaddr = Address(TestNetwork6::PeerAddress).v4;
    bySource.imr_interface = Address(TestNetwork6::JoinerAddress).v4;
    ASSERT_EQ(::setsockopt(socket.fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &bySource, sizeof bySource), 0)
        << std::strerror(errno);
    ASSERT_EQ(JoinSource(socket.fd, network->joinerIndex, TestNetwork6::PeerAddress, "232.1.1.2"), 0);
    // A join without a source, for contrast with the two above.
    ip_mreq plain{};
    plain.imr_multiaddr = Address("239.9.9.9").v4;
    plain.imr_interface = Address(TestNetwork6::JoinerAddress).v4;
    ASSERT_EQ(::setsockopt(socket.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &plain, sizeof plain), 0);

    const std::vector<std::string> onlyPeer = {TestNetwork6::PeerAddress};
    SourceFilter filter;
    // Each group was joined through a different request, and each is read through both reading
    // functions, so the way of joining must not show in the result.
    for (const char *group : {"232.1.1.1", "232.1.1.2"}) {
        ASSERT_EQ(ReadSourceFilter(socket.fd, network->joinerIndex, Address(group), filter), 0) << group;
        EXPECT_EQ(filter.mode, static_cast<uint32_t>(MCAST_INCLUDE)) << group;
        EXPECT_EQ(Texts(filter.sources), onlyPeer) << group;

        for (const char *interface : {TestNetwork6::JoinerAddress, "0.0.0.0"}) {
            ASSERT_EQ(ReadSourceFilterV4(socket.fd, Address(interface).v4, Address(group).v4, filter), 0)
                << group << " on " << interface;
            EXPECT_EQ(filter.mode, static_cast<uint32_t>(MCAST_INCLUDE));
            EXPECT_EQ(Texts(filter.sources), onlyPeer);
        }
    }

    ASSERT_EQ(ReadSourceFilter(socket.fd, network->joinerIndex, Address("239.9.9.9"), filter), 0);
    EXPECT_EQ(filter.mode, static_cast<uint32_t>(MCAST_EXCLUDE)) << "any-source is exclude-nothing";
    EXPECT_TRUE(filter.sources.empty());
    // The socket never joined this group, so there is no filter to read.
    EXPECT_EQ(ReadSourceFilter(socket.fd, network->joinerIndex, Address("232.1.1.3"), filter), EADDRNOTAVAIL);
    EXPECT_EQ(ReadSourceFilter(socket.fd, network->joinerIndex + 100, Address("232.1.1.1"), filter),
              EADDRNOTAVAIL)
        << "the device is part of the membership";

    OnlySourceArrives(socket.fd, TestNetwork6::PeerAddress, TestNetwork6::PeerOtherAddress, "232.1.1.1", Port);
    OnlySourceArrives(socket.fd, TestNetwork6::PeerAddress, TestNetwork6::PeerOtherAddress, "232.1.1.2", Port);
}

TEST_F(SourceFilterKernelTest, IPv6SourceMembershipsReadBackAndFilter)
{
    constexpr uint16_t Port = 45462;
    TestSocket socket(AF_INET6);
    ASSERT_TRUE(BindToPort(socket.fd, AF_INET6, Port));
    ASSERT_EQ(JoinSource(socket.fd, network->joinerIndex, TestNetwork6::PeerAddress6, "ff3e::8000:2"), 0)
        << std::strerror(errno);
    // More sources than the reader first makes room for.
    std::vector<std::string> many;
    // Each join adds one source to the same group's list, so the 20 calls build a single filter
    // with 20 entries.
    for (int i = 0; i < 20; ++i) {
        many.push_back("2001:db8::" + std::to_string(100 + i));
        ASSERT_EQ(JoinSource(socket.fd, network->joinerIndex, many.back(), "ff3e::8000:3"), 0) << many.back();
    }
    // Texts sorts what was read, so the expected list needs the same order.
    std::sort(many.begin(), many.end());

    SourceFilter filter;
    ASSERT_EQ(ReadSourceFilter(socket.fd, network->joinerIndex, Address("ff3e::8000:2"), filter), 0);
    EXPECT_EQ(filter.mode, static_cast<uint32_t>(MCAST_INCLUDE));
    EXPECT_EQ(Texts(filter.sources), std::vector<std::string>{TestNetwork6::PeerAddress6});
    ASSERT_EQ(ReadSourceFilter(socket.fd, network->joinerIndex, Address("ff3e::8000:3"), filter), 0);
    EXPECT_EQ(Texts(filter.sources), many);
    // Joined by nobody on this socket, though its neighbours ::8000:2 and ::8000:3 are.
    EXPECT_EQ(ReadSourceFilter(socket.fd, network->joinerIndex, Address("ff3e::8000:4"), filter), EADDRNOTAVAIL);

    OnlySourceArrives(socket.fd, TestNetwork6::PeerAddress6, TestNetwork6::PeerOtherAddress6, "ff3e::8000:2", Port);
}

} // namespace
