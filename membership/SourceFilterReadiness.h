#pragma once

#include <string>

// What decides whether the kernel can ask for a group from one source on an
// interface: only IGMPv3 and MLDv2 reports carry sources. The kernel speaks
// an older version when told to (force_igmp_version, force_mld_version) or
// for a while after it heard an older querier.
struct SourceSpecificFacts {
    int family = 0;            // AF_INET or AF_INET6
    std::string device;
    std::string kernelVersion; // IGMP only: "V1", "V2" or "V3" from /proc/net/igmp; empty: not known
    long forceDevice = 0;      // force_igmp_version / force_mld_version of the device
    long forceAll = 0;         // and of "all"
    int querierVersion = 0;    // the version of the querier heard on the device; 0: none heard
    std::string querier;       // its address
};

// Why source-specific lines cannot work on the device and how to fix it;
// empty when they can.
std::string SourceSpecificProblem(const SourceSpecificFacts &facts);
