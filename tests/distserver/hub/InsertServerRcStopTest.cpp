// The BCID inserter and large films: a film whose BCIDs no command carries is not read at all,
// and a stop ends the hashing of a film whose .xcid file is being rebuilt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "InsertServerRcFixture.h"
#include "distserver/catalogue/FileUtil.h"
#include "support/LogCapture.h"
#include "support/ProgramProcess.h"

using namespace tarn;
using tarn::test::FakeP2SServer;
using tarn::test::LogCapture;

namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Bytes this process has read so far (all threads, any file).
uint64_t bytes_read() {
    return test::bytes_read_by(::getpid());
}

class InsertServerRcStopTest : public ::testing::Test, public test::InsertServerRcFixture {
protected:
    // A sparse film in the catalogue without an .xcid file; its identifiers are made up, since
    // hashing it here would cost what the tests are about.
    HubFileEntry film(const std::string& name, uint64_t size) {
        const std::string path = test::make_sparse_file(dir.path() + "/films/" + name, size, name);
        const ContentId id = test::make_id(0x77);
        auto record = std::make_unique<SeedFileInfo>("666", path, size, id.data(), id.data(), false,
                                                     settings);
        const HubFileEntry entry = HubFileEntry::from(*record);
        catalogue.add_seedfile(std::move(record), false);
        return entry;
    }

    std::string xcid_of(const HubFileEntry& entry) const {
        return FileUtil::side_file_path(sysfile, entry.path, ".xcid");
    }
};

TEST_F(InsertServerRcStopTest, FilmWhoseBcidsNoCommandCarriesIsNeitherReadNorRebuilt) {
    const HubFileEntry big = film("big.rmvb", 10 * kGiB);
    InsertServerRcHandler handler(insert_settings(), context(), kShort);
    LogCapture log("InsertServerRcHandler");
    const uint64_t before = bytes_read();
    EXPECT_FALSE(handler.insert_one(big));
    EXPECT_LT(bytes_read() - before, 64u * 1024 * 1024) << "the film was read";
    EXPECT_FALSE(std::filesystem::exists(xcid_of(big)));
    EXPECT_EQ(hub.received_count(), 0u);
    EXPECT_TRUE(log.contains("has 5120 BCIDs, more than one INSERTBCID can carry")) << log.all();
}

TEST_F(InsertServerRcStopTest, StopEndsTheRebuildOfAnXcidFile) {
    // 2048 blocks of 2 MiB: its BCIDs fit one command, so its .xcid file is built first.
    const HubFileEntry large = film("large.rmvb", 4 * kGiB);
    InsertServerRcHandler handler(insert_settings(), context(), kShort);
    const uint64_t before = bytes_read();
    ASSERT_TRUE(handler.start());
    ASSERT_TRUE(test::eventually([&] { return bytes_read() - before > 64u * 1024 * 1024; },
                                 std::chrono::seconds(60)))
        << "the hashing did not start";
    handler.request_stop();
    ASSERT_TRUE(test::eventually([&] { return !handler.is_running(); }, std::chrono::seconds(60)));
    handler.join();

    EXPECT_LT(bytes_read() - before, 4 * kGiB) << "the whole film was read before the stop";
    EXPECT_FALSE(std::filesystem::exists(xcid_of(large)));
    EXPECT_EQ(hub.received_count(), 0u);
}

}  // namespace
