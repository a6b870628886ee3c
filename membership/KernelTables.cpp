/*
 * Keeps memberships as sortable keys, so that asking for a group is a binary search instead of a
 * walk over the table. Add appends in arrival order and registers devices as they turn up; Finish
 * then sorts, after which Holds and FirstDevice can answer. An entry refers to its device by
 * position in `devices`, so devices are appended and never reordered. A Mark counts entries in
 * arrival order, so Truncate fits only before Finish.
 */
#include "KernelTables.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "KernelGroups.h"

namespace {

uint64_t Key4(uint32_t place, const GroupAddress &group)
{
    return uint64_t{ntohl(group.v4.s_addr)} << 32 | place;
}

std::array<uint8_t, 16> Bytes6(const GroupAddress &group)
{
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), group.v6.s6_addr, bytes.size());
    return bytes;
}

} // namespace

void KernelTables::Reserve(size_t entries4, size_t entries6)
{
    v4.reserve(entries4);
    v6.reserve(entries6);
}

int KernelTables::PlaceOf(unsigned deviceIndex) const
{
    // Saves the scan while entries of one device follow each other. Lookups leave `lastPlace`
    // alone, so they scan for any device but the last added.
    if (lastPlace >= 0 && devices[static_cast<size_t>(lastPlace)].index == deviceIndex)
        return lastPlace;
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].index == deviceIndex)
            return static_cast<int>(i);
    return -1;
}

int KernelTables::Place(unsigned deviceIndex, std::string_view name)
{
    // A known device keeps its first name and `name` is ignored; DumpKernelGroups relies on this
    // when it passes an empty name for a device already listed.
    int place = PlaceOf(deviceIndex);
    if (place < 0) {
        place = static_cast<int>(devices.size());
        devices.push_back({deviceIndex, std::string(name)});
    }
    lastPlace = place;
    return place;
}

void KernelTables::Add(unsigned deviceIndex, std::string_view name, const GroupAddress &group)
{
    if (group.family == AF_INET)
        v4.push_back(Key4(static_cast<uint32_t>(Place(deviceIndex, name)), group));
    else if (group.family == AF_INET6)
        v6.push_back({Bytes6(group), static_cast<uint32_t>(Place(deviceIndex, name))});
}

void KernelTables::Truncate(const Mark &mark)
{
    // The minimum keeps resize from growing a vector with empty entries when it is already shorter
    // than the mark.
    v4.resize(std::min(mark.entries4, v4.size()));
    v6.resize(std::min(mark.entries6, v6.size()));
    devices.resize(std::min(mark.devices, devices.size()));
    // The remembered place may belong to a dropped device, and PlaceOf would then index past the
    // end of `devices`.
    lastPlace = -1;
}

void KernelTables::Finish()
{
    std::sort(v4.begin(), v4.end());
    std::sort(v6.begin(), v6.end());
}

bool KernelTables::Holds(unsigned deviceIndex, const GroupAddress &group) const
{
    const int place = PlaceOf(deviceIndex);
    if (place < 0)
        return false;
    if (group.family == AF_INET)
        return std::binary_search(v4.begin(), v4.end(), Key4(static_cast<uint32_t>(place), group));
    if (group.family == AF_INET6)
        return std::binary_search(v6.begin(), v6.end(), Entry6{Bytes6(group), static_cast<uint32_t>(place)});
    return false;
}

std::optional<unsigned> KernelTables::FirstDevice(const GroupAddress &group) const
{
    // Sorted by group, then by place: the first entry of a group is on the
    // device named first.
    if (group.family == AF_INET) {
        // Place 0 gives the lowest key the group can have. With the group at places 1 and 3, the
        // search lands on place 1; if it is absent, on a later group or the end, which the next
        // test rejects.
        const uint64_t first = Key4(0, group);
        const auto found = std::lower_bound(v4.begin(), v4.end(), first);
        if (found != v4.end() && *found >> 32 == first >> 32)
            return devices[static_cast<uint32_t>(*found)].index;
    } else if (group.family == AF_INET6) {
        const Entry6 first{Bytes6(group), 0};
        const auto found = std::lower_bound(v6.begin(), v6.end(), first);
        if (found != v6.end() && found->group == first.group)
            return devices[found->place].index;
    }
    return std::nullopt;
}

KernelTables KernelTables::From(const std::vector<KernelGroup> &groups4, const std::vector<KernelGroup> &groups6)
{
    KernelTables tables;
    tables.Reserve(groups4.size(), groups6.size());
    // The IPv4 entries go in first, so their devices take the lower places and FirstDevice prefers
    // them for IPv6 groups too.
    for (const KernelGroup &group : groups4)
        if (group.group.family == AF_INET)
            tables.Add(group.deviceIndex, group.device, group.group);
    for (const KernelGroup &group : groups6)
        if (group.group.family == AF_INET6)
            tables.Add(group.deviceIndex, group.device, group.group);
    tables.Finish();
    return tables;
}
