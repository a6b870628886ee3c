#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DeliveryLook.h"
#include "GroupLine.h"
#include "Observation.h"
#include "RouteLookup.h"

class Settings;
namespace observe {
struct QuerierReport;
}

// An interface of this host with its addresses.
struct LocalInterface {
    std::string name;
    unsigned index = 0;
    std::vector<GroupAddress> addresses;
};

// What the diagnosis asks the system; each a seam for tests.
struct DiagnosisEnvironment {
    // The text of a file under /proc (the calling thread's namespace).
    std::function<std::string(const std::string &path)> readFile;
    std::function<RouteAnswer(const GroupAddress &)> route;
    std::function<std::vector<LocalInterface>()> interfaces;
    // Watches `line`'s traffic and the queries on `interface` for `seconds`.
    std::function<Observation(const GroupLine &line, const std::string &interface, int seconds)> observe;
    // The most descriptors this process may open.
    std::function<long()> openFileLimit;
    // Receives `line`'s datagrams on `ports` in a socket of its own while
    // `during` runs (see CDeliveryLook).
    std::function<Delivery(const GroupLine &line, const std::vector<uint16_t> &ports,
                           const std::function<void()> &during)>
        receive;
    // The queriers the running service has seen (see querier_record); none
    // when no service runs on the same settings.
    std::function<std::vector<::observe::QuerierReport>()> querierRecord;
    std::function<int64_t()> nowNs; // the wall clock
    int observeSeconds = 3;

    static DiagnosisEnvironment System();
};

enum class DiagnosisFormat { Text, Json };

// "Why no traffic?": checks one group of the settings in the order a packet
// meets the obstacles and writes one line per check with its verdict, "ok",
// "warn", "FAIL" or "skip" (or, as Json, one document with every check's
// name, verdict, text and figures). `group` is a line of the group list or
// a group address; empty: the first group of the list. Returns 0 when the
// group's datagrams are delivered to a socket and no check failed, 1
// otherwise.
int RunDiagnosis(const Settings &settings, const std::string &group, const DiagnosisEnvironment &environment,
                 std::ostream &out, DiagnosisFormat format = DiagnosisFormat::Text);
