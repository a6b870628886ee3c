#pragma once

#include <memory>

#include "SocketHandle.h"

class CSocketApi;

// A UDP endpoint whose operating-system socket is created on first use of
// its binding, so a client that is never bound or asked to join costs
// nothing. Deleting the client closes its sockets.
class CUdpClient {
public:
    explicit CUdpClient(CSocketApi &api);
    ~CUdpClient();

    CUdpClient(const CUdpClient &) = delete;
    CUdpClient &operator=(const CUdpClient &) = delete;

    // Applied to the socket when it is created.
    bool BroadcastEnabled = false;

    CSocketHandle &Binding();
    bool HasSocket() const { return binding != nullptr; }

private:
    CSocketApi &api;
    std::unique_ptr<CSocketHandle> binding;
};
