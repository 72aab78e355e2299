// The CID down-times day file on a small file system that runs full: a line that does not fit is
// not written at all, and the next one that fits follows the last whole line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ConfigReader.h"
#include "common/LocalTime.h"
#include "common/Text.h"
#include "distserver/hub/CIDDownTimesHandler.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/HubTestSupport.h"
#include "distserver/hub/MovieUnionClient.h"
#include "distserver/hub/StatCmdSender.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Fills the file system of `dir` up to the last byte.
void fill(const std::string& dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string chunk(65536, 'F');
    for (size_t n = chunk.size(); n > 0; n /= 2) {
        while (::write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
        }
    }
    ::close(fd);
}

class CIDDownTimesFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A mount namespace of the test's own, so that the small disk is seen by nobody else.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        }
        m_disk = f.dir.path() + "/disk";
        std::filesystem::create_directory(m_disk);
        if (::mount("tarn-cid-downtimes", m_disk.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        m_mounted = true;
    }
    void TearDown() override {
        if (m_mounted)
            ::umount2(m_disk.c_str(), MNT_DETACH);
    }

    HubFixture f;
    std::string m_disk;
    bool m_mounted = false;
};

TEST_F(CIDDownTimesFullDiskTest, LineThatDoesNotFitLeavesTheFileEndingWithItsLastWholeLine) {
    ConfigReader config;
    config.parse(
        "distserver.cid.downtimes.stat.enabled=1\n"
        "distserver.cid.downtimes.stat.file=" +
        m_disk + "/cid_downtimes_\n");
    const CIDDownTimesSettings settings =
        CIDDownTimesSettings::from_config(config, HubSharedSettings::from_config(config));
    ConfigReader no_server;
    StatCmdSender sender(no_server);
    ConfigReader no_registry;
    const MovieUnionClient registry(no_registry);
    CIDDownTimesHandler handler(settings, f.context(), sender, registry);

    // Whole lines that end 10 bytes before a page boundary: the next line needs a new page.
    const std::string day_file = m_disk + "/cid_downtimes_" + date_string();
    std::string history;
    while (history.size() < 4096 - 10)
        history += std::string(std::min<size_t>(99, 4096 - 10 - history.size() - 1), '#') + "\n";
    {
        std::ofstream out(day_file);
        out << history;
    }

    CIDDownTimesHandler::CIDDownTimesCmd action;
    action.cid = make_id(0x5A);
    action.file_size = 7000000;
    action.counters.uploaded_bytes = 123456;
    action.type = CIDDownTimesHandler::kRegister;
    handler.handle(action);
    action.type = CIDDownTimesHandler::kQuery;

    fill(m_disk);
    {
        LogCapture log("CIDDownTimesHandler");
        handler.handle(action);
        EXPECT_TRUE(log.contains("when try to write ")) << log.all();
    }
    EXPECT_EQ(test::read_whole_file(day_file), history);

    ASSERT_EQ(::unlink((m_disk + "/filler").c_str()), 0);
    handler.handle(action);
    const std::string text = test::read_whole_file(day_file);
    ASSERT_EQ(text.compare(0, history.size(), history), 0);
    const std::string line = text.substr(history.size());
    const std::string tail = "[" + hex_encode(action.cid.data(), 20) + ", 7000000][123456, 0]\n";
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

}  // namespace
