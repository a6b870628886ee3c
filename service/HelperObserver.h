#pragma once

#include <string>
#include <vector>

#include "JoinObserver.h"
#include "ObserveSession.h"

// The observing helper for a loop without a window: the service hands it
// each join's list, the loop polls its descriptor.
class CHelperObserver final : public CJoinObserver {
public:
    CHelperObserver(std::vector<std::string> command, CObserveClient::LogLine log, int sendWaitMs)
        : session(std::move(command), std::move(log), sendWaitMs)
    {
    }

    void OnJoined(const JoinPlan &plan) override;
    void AskToEnd() override { session.AskToEnd(); }

    CObserveSession &Session() { return session; }

private:
    CObserveSession session;
};
