/*
 * Each change pushes the deadline back, up to a cap counted from the first.
 */
#include "SettleTimer.h"

#include <algorithm>

void CSettleTimer::Changed(TimePoint now)
{
    if (!first)
        first = now;
    deadline = std::min(now + quiet, *first + limit);
}

void CSettleTimer::Clear()
{
    first.reset();
    deadline.reset();
}
