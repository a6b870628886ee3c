#include "Reconcile.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace {

// A membership as a number: device index and address.
struct HeldKey {
    unsigned device;
    GroupAddress group;
    bool operator==(const HeldKey &other) const { return device == other.device && group == other.group; }
};

struct HeldKeyHash {
    size_t operator()(const HeldKey &key) const
    {
        const size_t hash = key.device * size_t{0x9e3779b97f4a7c15u};
        if (key.group.family == AF_INET)
            return hash ^ key.group.v4.s_addr;
        uint64_t halves[2];
        std::memcpy(halves, key.group.v6.s6_addr, sizeof halves);
        return hash ^ halves[0] ^ (halves[1] * 31);
    }
};

} // namespace

void Reconcile(JoinPlan &plan, const KernelTables &tables, unsigned bindDevice, bool afterJoin,
               const std::function<bool(const GroupState &)> &sourceHeld,
               std::chrono::system_clock::time_point now)
{
    std::unordered_set<HeldKey, HeldKeyHash> held;
    held.reserve(tables.groups4.size() + tables.groups6.size());
    for (const auto *table : {&tables.groups4, &tables.groups6})
        for (const KernelGroup &group : *table)
            held.insert({group.deviceIndex, group.group});

    // With the wildcard the kernel chose the interface: the first device
    // it lists the group on right after the join.
    std::unordered_map<HeldKey, unsigned, HeldKeyHash> firstDevice;
    if (afterJoin && bindDevice == 0)
        for (const auto *table : {&tables.groups4, &tables.groups6})
            for (const KernelGroup &group : *table)
                firstDevice.emplace(HeldKey{0, group.group}, group.deviceIndex);

    for (GroupState &state : plan.states) {
        if (state.outcome != GroupState::Outcome::Joined) {
            state.held = false;
            continue;
        }
        const GroupAddress group = plan.GroupOf(state);
        if (afterJoin) {
            if (bindDevice != 0)
                state.device = bindDevice;
            else if (const auto found = firstDevice.find({0, group}); found != firstDevice.end())
                state.device = found->second;
        }
        state.held = state.device != 0 && held.count({state.device, group}) != 0;
        if (state.held && plan.LineOf(state).hasSource)
            state.held = sourceHeld(state);
        if (state.held)
            state.missingSince.reset();
        else if (!state.missingSince)
            state.missingSince = now;
    }
}
