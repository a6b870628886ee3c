/*
 * One pass over the plan settles each joined state's device first, then whether it is held, and
 * last its missing time, because each step reads the result of the one before.
 */
#include "Reconcile.h"

void Reconcile(JoinPlan &plan, const KernelTables &tables, unsigned bindDevice, bool afterJoin,
               const std::function<bool(const GroupState &)> &sourceHeld,
               std::chrono::system_clock::time_point now)
{
    for (GroupState &state : plan.states) {
        if (state.outcome != GroupState::Outcome::Joined) {
            state.held = false;
            continue;
        }
        const GroupAddress group = plan.GroupOf(state);
        if (afterJoin) {
            if (bindDevice != 0)
                state.device = bindDevice;
            else if (const auto found = tables.FirstDevice(group))
                state.device = *found;
        }
        state.held = state.device != 0 && tables.Holds(state.device, group);
        if (state.held && plan.LineOf(state).hasSource)
            state.held = sourceHeld(state);
        // A missing time already set stays, so repeated calls with a later `now` keep the first
        // moment of the loss.
        if (state.held)
            state.ClearMissing();
        else if (!state.MissingSince())
            state.SetMissingSince(now);
    }
}
