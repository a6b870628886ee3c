#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FakeNetlinkApi.h"
#include "FakeSocketApi.h"
#include "KernelGroups.h"
#include "MembershipSession.h"

// A session over the fakes: the kernel's IPv4 table is what `api` holds, no
// IGMP versions, the log's lines into `logged`.
inline CMembershipSession::Environment FakeSessionEnvironment(FakeSocketApi &api, FakeNetlinkApi &netlink,
                                                              std::vector<std::string> &logged)
{
    CMembershipSession::Environment environment;
    environment.sockets = &api;
    environment.netlink = &netlink;
    environment.readKernelGroups = [&api](int family) {
        return family == AF_INET ? ParseIgmpTable(api.IgmpTable()) : std::vector<KernelGroup>{};
    };
    environment.readIgmpVersions = [](const std::unordered_set<unsigned> &) {
        return std::unordered_map<unsigned, std::string>{};
    };
    environment.log = [&logged](const std::string &text, LogSeverity) { logged.push_back(text); };
    return environment;
}
