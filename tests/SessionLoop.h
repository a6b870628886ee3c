#pragma once

#include <chrono>

#include <poll.h>

#include "MembershipSession.h"

// Drives `session` as an event loop does (its routing socket, its settle
// deadline) until `done` holds or `limit` has passed; whether it held.
template <class Predicate>
bool RunSessionUntil(CMembershipSession &session, Predicate done, std::chrono::milliseconds limit)
{
    using Clock = CMembershipSession::Clock;
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        pollfd watch{session.WatchDescriptor(), POLLIN, 0};
        if (::poll(&watch, 1, 20) > 0)
            session.OnWatchReadable(Clock::now());
        session.OnDeadline(Clock::now());
    }
    return true;
}
