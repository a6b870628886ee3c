#pragma once

#include <string>
#include <vector>

#include <net/if.h>

#include "TestNetwork.h"
#include "TestSockets.h"

// Like TestNetwork, with IPv6 addresses on the veth pair as well, and a
// second address of each family on the peer, so that a test can send from a
// source that a source-specific membership does not name. Addresses are from
// the documentation ranges; IPv6 ones skip duplicate address detection so
// they can be used at once. Needs root.
class TestNetwork6 : public TestNetwork {
public:
    static constexpr const char *PeerOtherAddress = "192.0.2.3";
    static constexpr const char *JoinerAddress6 = "2001:db8::1";
    static constexpr const char *PeerAddress6 = "2001:db8::2";
    static constexpr const char *PeerOtherAddress6 = "2001:db8::3";
    static constexpr const char *JoinerDevice = "vm6-join";
    static constexpr const char *PeerDevice = "vm6-peer";

    TestNetwork6() : TestNetwork("velmora6", JoinerDevice, PeerDevice, &MoreAddresses)
    {
        if (!skipReason.empty())
            return;
        {
            ScopedNetns in(joiner);
            joinerIndex = in.entered ? ::if_nametoindex(JoinerDevice) : 0;
        }
        {
            ScopedNetns in(peer);
            peerIndex = in.entered ? ::if_nametoindex(PeerDevice) : 0;
        }
        if (joinerIndex == 0 || peerIndex == 0)
            skipReason = "could not find the test devices";
    }

    unsigned joinerIndex = 0;
    unsigned peerIndex = 0;

private:
    static std::vector<std::string> MoreAddresses(const std::string &inJoiner, const std::string &inPeer)
    {
        const std::string jdev = JoinerDevice, pdev = PeerDevice;
        return {
            inPeer + "ip addr add " + PeerOtherAddress + "/24 dev " + pdev,
            inJoiner + "ip -6 addr add " + JoinerAddress6 + "/64 dev " + jdev + " nodad",
            inPeer + "ip -6 addr add " + PeerAddress6 + "/64 dev " + pdev + " nodad",
            inPeer + "ip -6 addr add " + PeerOtherAddress6 + "/64 dev " + pdev + " nodad",
        };
    }
};
