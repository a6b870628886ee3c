#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LogCallback.h"
#include "ObserveClient.h"
#include "RowHealth.h"

// A line for the log about a group's silence: a warning when it falls silent.
struct SilenceLine {
    std::string text;
    LogSeverity severity = LogSeverity::Info;
    bool operator==(const SilenceLine &) const = default;
};

// Which groups went silent after they had traffic, and which came back:
// a pure function of the helper's last reports and the time.
class CTrafficSilence {
public:
    static constexpr int64_t DefaultLimitNs = SilentAfterNs;

    explicit CTrafficSilence(int64_t limitNs = DefaultLimitNs) : limitNs(limitNs) {}

    // The log lines for the groups that fell silent or came back since the last call.
    std::vector<SilenceLine> Update(const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic,
                                    int64_t nowNs);
    // When the next group would pass the limit, or 0 when none has traffic to lose.
    int64_t NextCheckNs(const std::map<CObserveClient::TrafficKey, observe::TrafficReport> &traffic) const;

private:
    int64_t limitNs;
    // Per group that was reported silent: the last packet's time then.
    std::map<CObserveClient::TrafficKey, int64_t> silent;
};
