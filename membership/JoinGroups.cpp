#include "JoinGroups.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Log.h"
#include "Settings.h"
#include "SocketError.h"
#include "UdpClient.h"

void JoinGroups(std::unique_ptr<CUdpClient> &udpClient, const Settings &settings,
                const std::string &caption, const WarningBox &showWarning, CSocketApi &api)
{
    // The old socket goes first, and with it every membership it held.
    udpClient.reset();
    udpClient = std::make_unique<CUdpClient>(api);
    udpClient->BroadcastEnabled = true;

    const std::string &bindAddress = settings.multicast.bindAddress;
    if (!bindAddress.empty()) {
        CSocketHandle &binding = udpClient->Binding();
        binding.IP = bindAddress;
        try {
            binding.Bind();
        } catch (const ESocketError &) {
            const std::string text = "Failed to bind to " + bindAddress + " address";
            showWarning(text, caption);
            CSingleton<CLog>::Instance()->Log("%s", text.c_str());
            return;
        }
    }

    // No trimming, checking or de-duplication: every entry is asked for as
    // it stands, and the system decides.
    const auto &groups = settings.multicast.groups;
    for (size_t i = 0; i < groups.size(); ++i) {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = ::inet_addr(groups[i].c_str());
        request.imr_interface.s_addr = ::inet_addr(bindAddress.c_str());
        udpClient->Binding().SetSockOpt(IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    }
}
