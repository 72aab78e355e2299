#pragma once
// The fixtures of the whole-program tests: each test case runs in a network namespace of its own
// because some ports are fixed, and is skipped where entering one is not permitted (failed where
// every test is required, see test_main.cpp).
#include <gtest/gtest.h>

#include <memory>

#include "support/DistnodeRun.h"

namespace tarn::test {

// A test case that makes its distnode runs itself (several, one after another).
class PrivateNetworkTest : public ::testing::Test {
protected:
    // A fixture that prepares more calls this first and returns when it skipped.
    void SetUp() override;
};

// A test case with a fresh distnode run of its own.
class DistnodeRunTest : public PrivateNetworkTest {
protected:
    // A fixture that prepares more calls this first and returns when it skipped.
    void SetUp() override;

    std::unique_ptr<DistnodeRun> m_run;
};

}  // namespace tarn::test
