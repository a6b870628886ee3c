#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

// Moves the test process, and so every program it starts, into a network
// namespace of its own with one veth link that carries all multicast groups,
// so that the joins of the programs under test reach no real network. Needs
// root; without it the programs run on the host's network as a user's would.
// The link is the one scripts/test-link.sh makes (VELMORA_TEST_LINK).
class PrivateNetwork : public testing::Environment {
public:
    void SetUp() override
    {
        if (::geteuid() != 0)
            return;
        if (::unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            return;
        }
        if (std::system(VELMORA_TEST_LINK " >/dev/null 2>&1") != 0)
            std::fprintf(stderr, "private test network: %s failed\n", VELMORA_TEST_LINK);
    }
};
