#include "SourceFilter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Room for this many sources at the first call; a longer list is asked for
// again with the count the kernel reported.
constexpr uint32_t InitialCapacity = 16;
// The list may grow between two calls; give up after a few rounds.
constexpr int Attempts = 4;

// Storage of `size` bytes for a filter, aligned for sockaddr_storage.
template <typename Filter>
std::vector<sockaddr_storage> FilterBuffer(size_t size)
{
    static_assert(alignof(Filter) <= alignof(sockaddr_storage));
    return std::vector<sockaddr_storage>(size / sizeof(sockaddr_storage) + 1);
}

} // namespace

GetSockOptCall SystemGetSockOpt()
{
    return [](int fd, int level, int option, void *value, socklen_t *length) {
        return ::getsockopt(fd, level, option, value, length) == 0 ? 0 : errno;
    };
}

int ReadSourceFilter(int fd, uint32_t interfaceIndex, const GroupAddress &group, SourceFilter &filter,
                     const GetSockOptCall &getSockOpt)
{
    if (group.family != AF_INET && group.family != AF_INET6)
        return EINVAL;
    const int level = group.family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    uint32_t capacity = InitialCapacity;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const size_t size = GROUP_FILTER_SIZE(capacity);
        auto buffer = FilterBuffer<group_filter>(size);
        auto *request = reinterpret_cast<group_filter *>(buffer.data());
        request->gf_interface = interfaceIndex;
        request->gf_group = group.ToSockaddr();
        // The kernel copies this many sources at most and does not check the
        // length against it, so the buffer must hold them all.
        request->gf_numsrc = capacity;
        socklen_t length = static_cast<socklen_t>(size);
        if (const int error = getSockOpt(fd, level, MCAST_MSFILTER, request, &length))
            return error;
        const uint32_t count = request->gf_numsrc;
        if (count > capacity) {
            capacity = count;
            continue;
        }
        filter.mode = request->gf_fmode;
        filter.sources.clear();
        // The list runs past the one element the declaration gives it.
        const sockaddr_storage *list = request->gf_slist;
        for (uint32_t i = 0; i < count; ++i) {
            const sockaddr_storage &source = list[i];
            if (source.ss_family == AF_INET)
                filter.sources.push_back(
                    GroupAddress::FromV4(reinterpret_cast<const sockaddr_in &>(source).sin_addr));
            else if (source.ss_family == AF_INET6)
                filter.sources.push_back(
                    GroupAddress::FromV6(reinterpret_cast<const sockaddr_in6 &>(source).sin6_addr));
        }
        return 0;
    }
    return EAGAIN;
}

int ReadSourceFilterV4(int fd, in_addr interface, in_addr group, SourceFilter &filter,
                       const GetSockOptCall &getSockOpt)
{
    uint32_t capacity = InitialCapacity;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const size_t size = IP_MSFILTER_SIZE(capacity);
        auto buffer = FilterBuffer<ip_msfilter>(size);
        auto *request = reinterpret_cast<ip_msfilter *>(buffer.data());
        request->imsf_multiaddr = group;
        request->imsf_interface = interface;
        request->imsf_numsrc = capacity;
        socklen_t length = static_cast<socklen_t>(size);
        if (const int error = getSockOpt(fd, IPPROTO_IP, IP_MSFILTER, request, &length))
            return error;
        const uint32_t count = request->imsf_numsrc;
        if (count > capacity) {
            capacity = count;
            continue;
        }
        filter.mode = request->imsf_fmode;
        filter.sources.clear();
        const in_addr *list = request->imsf_slist;
        for (uint32_t i = 0; i < count; ++i)
            filter.sources.push_back(GroupAddress::FromV4(list[i]));
        return 0;
    }
    return EAGAIN;
}
