#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/Logging.h"

namespace {

// CI sets TARN_REQUIRE_ALL_TESTS=1: there a test that skipped (not root, no network namespace, a
// tool missing) fails instead of passing unseen. Listeners hear the end of a test in the reverse
// order of their joining: this one, added after the printer, adds its failure before the printer
// reports the test, which is then reported failed, with the skip's reason above it.
class SkippedTestsFail : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (info.result()->Skipped())
            ADD_FAILURE() << "the test skipped; TARN_REQUIRE_ALL_TESTS=1 requires it to run";
    }
};

bool all_tests_required() {
    const char* value = std::getenv("TARN_REQUIRE_ALL_TESTS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (all_tests_required())
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkippedTestsFail);
    // Warnings and errors stay visible; the expected INFO chatter of the code under test does not.
    tarn::init_console_logging(log4cplus::WARN_LOG_LEVEL);
    return RUN_ALL_TESTS();
}
