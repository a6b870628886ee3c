#pragma once

#include <string>
#include <vector>

struct JoinPlan;

// What watches the wire for the groups a join asked for: the observing
// helper, or a test's record of what it was handed.
class CJoinObserver {
public:
    virtual ~CJoinObserver() = default;

    // After a join, a reload or a settled check: the list's planned lines
    // and what became of each group.
    virtual void OnJoined(const JoinPlan &plan) = 0;
    // For a program that is ending: the helper's packet sockets close while
    // the groups are left.
    virtual void AskToEnd() = 0;
};
