/*
 * Before each test, enters a private network namespace, skipping the test with the reason when
 * that fails; DistnodeRunTest then adds a fresh DistnodeRun.
 */
#include "support/DistnodeRunTest.h"

#include <string>

#include "support/ProgramProcess.h"

namespace tarn::test {

void PrivateNetworkTest::SetUp() {
    std::string why;
    if (!enter_private_network(why)) {
        GTEST_SKIP() << why;
    }
}

void DistnodeRunTest::SetUp() {
    PrivateNetworkTest::SetUp();
    if (IsSkipped())
        return;
    m_run = std::make_unique<DistnodeRun>(DISTNODE_PATH);
}

}  // namespace tarn::test
