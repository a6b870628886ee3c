#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "NetlinkApi.h"

// Listens to the kernel's routing messages about links, IPv4 addresses and
// IPv4 routes. The owner's event loop waits for its descriptor to become
// readable and then calls OnReadable.
class CNetworkWatcher {
public:
    explicit CNetworkWatcher(CNetlinkApi &api);
    ~CNetworkWatcher();

    CNetworkWatcher(const CNetworkWatcher &) = delete;
    CNetworkWatcher &operator=(const CNetworkWatcher &) = delete;

    // -1 when the routing socket could not be opened (then no change is ever seen).
    int Descriptor() const { return fd; }
    // The system's error number when opening failed.
    int OpenError() const { return openError; }

    // Reads every waiting message; true when any told of a change. A lost
    // batch (the socket's buffer overran) counts as a change.
    bool OnReadable();

    // The interface of the host that has this IPv4 address now, if any.
    std::optional<CNetlinkApi::InterfaceAddress> InterfaceWithAddress(const std::string &address) const;

    // Whether a batch of routing messages tells of a change to links,
    // addresses or routes.
    static bool IsNetworkChange(const void *data, size_t size);

private:
    CNetlinkApi &api;
    int fd = -1;
    int openError = 0;
    // Large enough for a batch of link messages; the kernel never splits one.
    std::vector<char> buffer = std::vector<char>(64 * 1024);
};
