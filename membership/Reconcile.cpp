#include "Reconcile.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>

#include <arpa/inet.h>
#include <cstring>
#include <unordered_map>

namespace {

// A membership as numbers: the device index beside the address, kept in a
// sorted array (a /16 costs 8 bytes a group for IPv4).
using Key4 = uint64_t;
struct Key6 {
    unsigned device;
    std::array<uint8_t, 16> group;
    auto operator<=>(const Key6 &) const = default;
};

Key4 MakeKey4(unsigned device, const GroupAddress &group)
{
    return uint64_t{device} << 32 | ntohl(group.v4.s_addr);
}

Key6 MakeKey6(unsigned device, const GroupAddress &group)
{
    Key6 key{device, {}};
    std::memcpy(key.group.data(), group.v6.s6_addr, key.group.size());
    return key;
}

class CHeldSet {
public:
    explicit CHeldSet(const KernelTables &tables)
    {
        v4.reserve(tables.groups4.size());
        for (const KernelGroup &group : tables.groups4)
            if (group.group.family == AF_INET)
                v4.push_back(MakeKey4(group.deviceIndex, group.group));
        for (const KernelGroup &group : tables.groups6)
            if (group.group.family == AF_INET6)
                v6.push_back(MakeKey6(group.deviceIndex, group.group));
        std::sort(v4.begin(), v4.end());
        std::sort(v6.begin(), v6.end());
    }

    bool Holds(unsigned device, const GroupAddress &group) const
    {
        if (group.family == AF_INET)
            return std::binary_search(v4.begin(), v4.end(), MakeKey4(device, group));
        return std::binary_search(v6.begin(), v6.end(), MakeKey6(device, group));
    }

private:
    std::vector<Key4> v4;
    std::vector<Key6> v6;
};

// The device `group` was first listed on, if any.
std::optional<unsigned> FirstDevice(const GroupAddress &group,
                                    std::unordered_map<uint64_t, unsigned> &first4,
                                    std::map<std::array<uint8_t, 16>, unsigned> &first6)
{
    if (group.family == AF_INET) {
        const auto found = first4.find(ntohl(group.v4.s_addr));
        return found == first4.end() ? std::nullopt : std::optional<unsigned>(found->second);
    }
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), group.v6.s6_addr, bytes.size());
    const auto found = first6.find(bytes);
    return found == first6.end() ? std::nullopt : std::optional<unsigned>(found->second);
}

} // namespace

void Reconcile(JoinPlan &plan, const KernelTables &tables, unsigned bindDevice, bool afterJoin,
               const std::function<bool(const GroupState &)> &sourceHeld,
               std::chrono::system_clock::time_point now)
{
    const CHeldSet held(tables);
    std::unordered_map<uint64_t, unsigned> first4;
    std::map<std::array<uint8_t, 16>, unsigned> first6;
    if (afterJoin && bindDevice == 0) {
        for (const KernelGroup &group : tables.groups4)
            first4.emplace(ntohl(group.group.v4.s_addr), group.deviceIndex);
        for (const KernelGroup &group : tables.groups6) {
            std::array<uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), group.group.v6.s6_addr, bytes.size());
            first6.emplace(bytes, group.deviceIndex);
        }
    }

    for (GroupState &state : plan.states) {
        if (state.outcome != GroupState::Outcome::Joined) {
            state.held = false;
            continue;
        }
        const GroupAddress group = plan.GroupOf(state);
        if (afterJoin) {
            if (bindDevice != 0)
                state.device = bindDevice;
            else if (const auto found = FirstDevice(group, first4, first6))
                state.device = *found;
        }
        state.held = state.device != 0 && held.Holds(state.device, group);
        if (state.held && plan.LineOf(state).hasSource)
            state.held = sourceHeld(state);
        if (state.held)
            state.missingSince.reset();
        else if (!state.missingSince)
            state.missingSince = now;
    }
}
