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

size_t FilterSize(const group_filter *, uint32_t sources) { return GROUP_FILTER_SIZE(sources); }
size_t FilterSize(const ip_msfilter *, uint32_t sources) { return IP_MSFILTER_SIZE(sources); }
uint32_t &SourceCount(group_filter &filter) { return filter.gf_numsrc; }
uint32_t &SourceCount(ip_msfilter &filter) { return filter.imsf_numsrc; }
uint32_t Mode(const group_filter &filter) { return filter.gf_fmode; }
uint32_t Mode(const ip_msfilter &filter) { return filter.imsf_fmode; }

void TakeSources(const group_filter &filter, uint32_t count, std::vector<GroupAddress> &sources)
{
    // The list runs past the one element the declaration gives it.
    const sockaddr_storage *list = filter.gf_slist;
    for (uint32_t i = 0; i < count; ++i) {
        const sockaddr_storage &source = list[i];
        if (source.ss_family == AF_INET)
            sources.push_back(GroupAddress::FromV4(reinterpret_cast<const sockaddr_in &>(source).sin_addr));
        else if (source.ss_family == AF_INET6)
            sources.push_back(GroupAddress::FromV6(reinterpret_cast<const sockaddr_in6 &>(source).sin6_addr));
    }
}

void TakeSources(const ip_msfilter &filter, uint32_t count, std::vector<GroupAddress> &sources)
{
    const in_addr *list = filter.imsf_slist;
    for (uint32_t i = 0; i < count; ++i)
        sources.push_back(GroupAddress::FromV4(list[i]));
}

// Asks for the filter with room for a few sources, and again with room for
// as many as the kernel reported until they fit. `name` fills in the group
// and the device.
template <typename Filter, typename Name>
int ReadFilter(CSocketApi &api, int fd, int level, int option, Name name, SourceFilter &filter)
{
    uint32_t capacity = InitialCapacity;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const size_t size = FilterSize(static_cast<const Filter *>(nullptr), capacity);
        auto buffer = FilterBuffer<Filter>(size);
        auto *request = reinterpret_cast<Filter *>(buffer.data());
        name(*request);
        // The kernel copies this many sources at most and does not check the
        // length against it, so the buffer must hold them all.
        SourceCount(*request) = capacity;
        socklen_t length = static_cast<socklen_t>(size);
        if (const int error = api.GetSockOpt(fd, level, option, request, &length))
            return error;
        const uint32_t count = SourceCount(*request);
        if (count > capacity) {
            capacity = count;
            continue;
        }
        filter.mode = Mode(*request);
        filter.sources.clear();
        TakeSources(*request, count, filter.sources);
        return 0;
    }
    return EAGAIN;
}

} // namespace

int ReadSourceFilter(int fd, uint32_t interfaceIndex, const GroupAddress &group, SourceFilter &filter,
                     CSocketApi &api)
{
    if (group.family != AF_INET && group.family != AF_INET6)
        return EINVAL;
    const int level = group.family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    return ReadFilter<group_filter>(api, fd, level, MCAST_MSFILTER, [&](group_filter &request) {
        request.gf_interface = interfaceIndex;
        request.gf_group = group.ToSockaddr();
    }, filter);
}

int ReadSourceFilterV4(int fd, in_addr interface, in_addr group, SourceFilter &filter, CSocketApi &api)
{
    return ReadFilter<ip_msfilter>(api, fd, IPPROTO_IP, IP_MSFILTER, [&](ip_msfilter &request) {
        request.imsf_multiaddr = group;
        request.imsf_interface = interface;
    }, filter);
}
