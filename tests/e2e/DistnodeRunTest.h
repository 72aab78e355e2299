#pragma once
// A whole-program test case with a fresh distnode run of its own, in a network namespace of its
// own because some ports are fixed; skipped where entering one is not permitted.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/DistnodeRun.h"

namespace tarn::test {

class DistnodeRunTest : public ::testing::Test {
protected:
    // A fixture that prepares more calls this first and returns when it skipped.
    void SetUp() override {
        std::string why;
        if (!enter_private_network(why)) {
            GTEST_SKIP() << why;
        }
        m_run = std::make_unique<DistnodeRun>(DISTNODE_PATH);
    }

    std::unique_ptr<DistnodeRun> m_run;
};

}  // namespace tarn::test
