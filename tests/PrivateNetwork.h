#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <unistd.h>

// Moves the test process, and so every program it starts, into a network
// namespace of its own with one veth link that carries all multicast groups,
// so that the joins of the programs under test reach no real network. Needs
// root; without it the programs run on the host's network as a user's would.
class PrivateNetwork : public testing::Environment {
public:
    static constexpr const char *Address = "192.0.2.1";

    void SetUp() override
    {
        if (::geteuid() != 0)
            return;
        if (::unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            return;
        }
        const char *const commands[] = {
            "ip link set lo up",
            "ip link add vp-test type veth peer name vp-other",
            "ip link set vp-other up",
            "ip link set vp-test up",
            "ip addr add 192.0.2.1/24 dev vp-test",
            "ip route add 224.0.0.0/4 dev vp-test",
        };
        for (const char *command : commands)
            if (std::system((std::string(command) + " 2>/dev/null").c_str()) != 0)
                std::fprintf(stderr, "private test network: '%s' failed\n", command);
    }
};
