/*
 * Explains why source-specific memberships would not work on a device, as one sentence with its
 * remedy. The checks run from a forced protocol version through the querier's version to the
 * version the kernel speaks, and the first that applies is returned. The text is empty when none
 * does.
 */
#include "SourceFilterReadiness.h"

#include <algorithm>

#include <netinet/in.h>

std::string SourceSpecificProblem(const SourceSpecificFacts &f)
{
    const bool v6 = f.family == AF_INET6;
    const std::string protocol = v6 ? "MLD" : "IGMP";
    const std::string modern = v6 ? "MLDv2" : "IGMPv3";
    const std::string sysctl = v6 ? "net.ipv6.conf." : "net.ipv4.conf.";
    const std::string knob = v6 ? "force_mld_version" : "force_igmp_version";
    const std::string noSources = ", whose reports carry no sources, so the network cannot forward a group by its source";
    // The kernel takes either setting; the lower version wins.
    const long force = f.forceDevice == 0 ? f.forceAll : f.forceAll == 0 ? f.forceDevice : std::min(f.forceDevice, f.forceAll);
    // The newest version without source lists: IGMPv2 or MLDv1. A forced IGMPv3 or MLDv2 therefore
    // passes.
    const long oldest = v6 ? 1 : 2;
    if (force >= 1 && force <= oldest) {
        // Names the setting that won: device 3 and all 2 give "all". When both are equal the
        // device's is named.
        const std::string which = f.forceDevice == force ? f.device : "all";
        return "the kernel is told to speak " + protocol + "v" + std::to_string(force) + " on " + f.device + " ("
             + sysctl + which + "." + knob + "=" + std::to_string(force) + ")" + noSources + "; set " + sysctl + which
             + "." + knob + "=0";
    }
    const int modernVersion = v6 ? 2 : 3;
    // Version 0 skips this check, so an unset querier is not reported as an old one.
    if (f.querierVersion != 0 && f.querierVersion < modernVersion)
        return "the querier " + f.querier + " on " + f.device + " asks in " + protocol + "v"
             + std::to_string(f.querierVersion) + ", so the kernel answers in " + protocol + "v"
             + std::to_string(f.querierVersion) + noSources + "; make the querier (the router or switch) speak " + modern;
    // Comes after the querier check, whose message can name the querier to change.
    if (!v6 && (f.kernelVersion == "V1" || f.kernelVersion == "V2"))
        return "the kernel speaks IGMP" + std::string(f.kernelVersion == "V1" ? "v1" : "v2") + " on " + f.device
             + " (it heard an older querier in the last few minutes)" + noSources
             + "; make the querier (the router or switch) speak " + modern;
    return "";
}
