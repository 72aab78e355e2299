// The task information record as callers read it: every offset written out from the layout.
#include <gtest/gtest.h>

#include <cstddef>

#include "fetchlib/fetchlib.h"

namespace tarn {
namespace {

// These offsets are the ones RawTaskInfo reads by hand (state at 0, name length at 56, name at
// 64), so a struct change that moves a field fails here rather than being misread at run time.
TEST(FetchTaskInfoLayoutTest, FieldsSitAtTheirDocumentedOffsets) {
    EXPECT_EQ(1096u, sizeof(FetchTaskInfo));
    EXPECT_EQ(0u, offsetof(FetchTaskInfo, state));
    EXPECT_EQ(4u, offsetof(FetchTaskInfo, fail_reason));
    EXPECT_EQ(8u, offsetof(FetchTaskInfo, file_size));
    EXPECT_EQ(16u, offsetof(FetchTaskInfo, downloaded_size));
    EXPECT_EQ(24u, offsetof(FetchTaskInfo, http_status));
    EXPECT_EQ(28u, offsetof(FetchTaskInfo, transfer_error));
    EXPECT_EQ(32u, offsetof(FetchTaskInfo, speed));
    EXPECT_EQ(36u, offsetof(FetchTaskInfo, elapsed_ms));
    EXPECT_EQ(40u, offsetof(FetchTaskInfo, task_id));
    EXPECT_EQ(44u, offsetof(FetchTaskInfo, thread_num));
    EXPECT_EQ(48u, offsetof(FetchTaskInfo, stall_seconds));
    EXPECT_EQ(52u, offsetof(FetchTaskInfo, report_strategy));
    EXPECT_EQ(56u, offsetof(FetchTaskInfo, file_name_length));
    EXPECT_EQ(60u, offsetof(FetchTaskInfo, reserved1));
    EXPECT_EQ(64u, offsetof(FetchTaskInfo, file_name));
    // 64 + 1024 = 1088, so reserved2 follows the name directly and takes the last 8 bytes up to
    // 1096.
    EXPECT_EQ(1024u, sizeof(FetchTaskInfo::file_name));
    EXPECT_EQ(1088u, offsetof(FetchTaskInfo, reserved2));
}

}  // namespace
}  // namespace tarn
