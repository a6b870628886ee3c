#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "TestNetwork.h"

// A suite whose tests share one test network of kind `Network`, made before
// its first test and removed after its last. Every test runs inside the
// joiner's namespace, or is skipped, saying why, when the network cannot be
// made. A suite's own SetUp calls this one first and returns when the test
// was skipped or failed.
template <class Network>
class SharedNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { network = new Network(); }
    static void TearDownTestSuite()
    {
        delete network;
        network = nullptr;
    }

    void SetUp() override
    {
        if (!network->skipReason.empty())
            GTEST_SKIP() << "Skipped: " << network->skipReason;
        inJoiner = std::make_unique<ScopedNetns>(network->joiner);
        ASSERT_TRUE(inJoiner->entered);
    }

    void TearDown() override { inJoiner.reset(); }

    static inline Network *network = nullptr;
    std::unique_ptr<ScopedNetns> inJoiner;
};
