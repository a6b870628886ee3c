#include "UdpClient.h"

#include "SocketApi.h"

CUdpClient::CUdpClient(CSocketApi &api) : api(api) {}

CUdpClient::~CUdpClient() = default;

CSocketHandle &CUdpClient::Binding()
{
    if (!binding)
        binding = std::make_unique<CSocketHandle>(api, BroadcastEnabled);
    return *binding;
}
