#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "Diagnosis.h"
#include "DiagnosisReport.h"
#include "GroupLine.h"
#include "ObserveProtocol.h"
#include "Observation.h"
#include "RouteLookup.h"
#include "UdpCounters.h"
#include "UdpSocketTable.h"

class Settings;

// One diagnosis of one group, as RunDiagnosis makes it: each check is a step
// in the order a packet meets the obstacles, and what a step learns (the
// interface, the membership, the look at the wire) is kept for the next.
class CDiagnosisRun {
public:
    CDiagnosisRun(const Settings &settings, const DiagnosisEnvironment &environment, CDiagnosisReport &report);

    // Checks the group `wanted` names and returns the exit status.
    int Run(const std::string &wanted);

private:
    // What the second look at the wire saw while a socket of ours received.
    struct DeliverySample {
        Delivery got;
        Observation wire;
        UdpCounters rise;
        std::vector<BoundSocket> socketsBefore, socketsAfter;
    };

    void InterfaceByBindAddress();
    void CheckRoute();
    void InterfaceByRoute(const RouteAnswer &route);
    void CheckMembership();
    void LookAtTheWire();
    void CheckQuerier();
    void CheckSourceFilter();
    void CheckTraffic();
    void CheckStream(const observe::StreamReport &stream);
    std::vector<GroupAddress> SourcesToRouteBack() const;
    void CheckReversePath();
    void CheckDeliveryAndSockets();
    DeliverySample SampleDelivery();
    // false when nothing came through; the exit status needs it.
    bool CheckDelivery(const DeliverySample &sample);
    void CheckLocalSockets(const DeliverySample &sample);
    void CheckLimits();

    const Settings &settings;
    const DiagnosisEnvironment &env;
    CDiagnosisReport &report;

    std::vector<GroupLine> lines;
    GroupLine line;
    bool v6 = false;
    std::string group;
    std::vector<LocalInterface> interfaces;
    std::string bind;
    std::optional<in_addr> choosing; // the bind address that picks the interface
    std::string device;              // the interface the membership is on
    bool member = false;
    std::string protocolVersion; // the kernel's, for the device
    Observation seen;
    std::optional<observe::QuerierReport> recorded; // the running service's
    int64_t recordAgeSeconds = 0;
    std::string recordNote;
    std::string window;     // the length of a look, as text
    std::string permission; // why the wire could not be watched
    bool delivered = false;
};
