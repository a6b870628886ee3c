#include "HelperObserver.h"

#include "JoinGroups.h"

void CHelperObserver::OnJoined(const JoinPlan &plan)
{
    // A list with no groups starts no helper; a running one stops watching
    // the groups just left.
    if (plan.states.empty() && session.Descriptor() < 0)
        return;
    session.OnJoined(plan, InterfacesOfPlan(plan));
}
