#include <gtest/gtest.h>

#include "common/Logging.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Warnings and errors stay visible; the expected INFO chatter of the code under test does not.
    tarn::init_console_logging(log4cplus::WARN_LOG_LEVEL);
    return RUN_ALL_TESTS();
}
