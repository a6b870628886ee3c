#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ApiDescriptor.h"
#include "NetlinkApi.h"
#include "NetworkChange.h"

// Listens to the kernel's routing messages about links and about IPv4 and
// IPv6 addresses and routes. The owner's event loop waits for its descriptor
// to become readable and then calls OnReadable.
class CNetworkWatcher {
public:
    explicit CNetworkWatcher(CNetlinkApi &api);

    CNetworkWatcher(const CNetworkWatcher &) = delete;
    CNetworkWatcher &operator=(const CNetworkWatcher &) = delete;

    // -1 when the routing socket could not be opened (then no change is ever seen).
    int Descriptor() const { return fd.Get(); }
    // The system's error number when opening failed.
    int OpenError() const { return openError; }

    // Reads every waiting message and returns the changes they tell of, in
    // their order. Messages lost because the socket's buffer overran, or a
    // message cut short, give one Overrun change, and the reading goes on.
    std::vector<NetworkChange> OnReadable();

    // The interface of the host that has this IPv4 address now, if any.
    std::optional<CNetlinkApi::InterfaceAddress> InterfaceWithAddress(const std::string &address) const;

    // The changes a batch of routing messages tells of, appended to
    // `changes`; false when part of the batch could not be read.
    static bool ParseChanges(const void *data, size_t size, std::vector<NetworkChange> &changes);

private:
    CNetlinkApi &api;
    // Closed through the same seam when the watcher goes.
    CApiDescriptor<CNetlinkApi> fd;
    int openError = 0;
    // Large enough for a batch of link messages; the kernel never splits one.
    std::vector<char> buffer = std::vector<char>(64 * 1024);
};
