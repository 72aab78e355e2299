// updwatch's downloads that must not end in an installer run: a file of another size than the
// update server announced, a failed or cut-short transfer, a server that stalls past the time
// limit; and a stop of the service in the middle of a download.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "UpdwatchRig.h"

namespace tarn {
namespace {

using test::FakeHttpServer;
using test::Offer;
using test::UpdwatchRig;

class UpdwatchDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(UPDWATCH_PATH) || !defined(FETCHLIB_PATH) || !defined(DISTNODE_PATH)
        GTEST_SKIP() << "updwatch, libfetchlib.so or distnode is not part of this build";
#endif
        std::string why;
        if (!test::enter_private_network(why))
            GTEST_SKIP() << why;
        m_rig = std::make_unique<UpdwatchRig>();
    }

    std::unique_ptr<UpdwatchRig> m_rig;
};

TEST_F(UpdwatchDownloadTest, AnIncompleteDownloadIsNeverRun) {
    UpdwatchRig& rig = *m_rig;
    const std::string script = rig.recording_installer();
    const Offer installer = rig.serve_recording_installer("9.0.0.0");
    struct Case {
        const char* what;
        FakeHttpServer::Route route;
        uint32_t announced;
        std::string settings;
        std::string line;
    };
    const uint32_t size = installer.size;
    auto route = [](int status, const std::string& body, size_t send_bytes, bool hold_open) {
        FakeHttpServer::Route r;
        r.status = status;
        r.body = body;
        r.send_bytes = send_bytes;
        r.hold_open = hold_open;
        return r;
    };
    const std::vector<Case> cases = {
        {"announced size differs", route(200, script, std::string::npos, false), size + 1, "",
         "has " + std::to_string(size) + " bytes, the update server announced " +
             std::to_string(size + 1) + "; it is deleted"},
        {"not found", route(404, "gone", std::string::npos, false), size, "",
         "ended in state 12, reason 2"},
        {"cut short", route(200, script, 10, false), size, "", "ended in state 12, reason 1"},
        {"stalled past the time limit", route(200, script, 10, true), size,
         "admin.download.time.limit=1\n", "ended in state 12, reason 3"},
    };
    for (const Case& c : cases) {
        rig.http().set_route(UpdwatchRig::kInstallerPath, c.route);
        Offer offer = installer;
        offer.size = c.announced;
        rig.offer({offer});
        rig.write_settings(rig.server().port(), c.settings);
        ASSERT_TRUE(rig.start());
        EXPECT_TRUE(rig.wait_for_log("down new version install file failure")) << c.what << "\n"
                                                                               << rig.log();
        EXPECT_NE(std::string::npos, rig.log().find(c.line)) << c.what << "\n" << rig.log();
        EXPECT_TRUE(rig.stop()) << c.what;
        EXPECT_FALSE(rig.installer_ran()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(rig.download_dir() + "/tarn-setup.sh")) << c.what;
    }
}

// A stalled download must not hold the service's stop for the hour of its time limit.
TEST_F(UpdwatchDownloadTest, AStopEndsARunningDownload) {
    UpdwatchRig& rig = *m_rig;
    Offer offer = rig.serve_recording_installer("9.0.0.0");
    rig.http().stall(UpdwatchRig::kInstallerPath, rig.recording_installer(), 10);
    rig.offer({offer});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.http().wait_for_requests(1, std::chrono::seconds(60))) << rig.log();
    EXPECT_TRUE(rig.stop()) << rig.log();
    EXPECT_NE(std::string::npos, rig.log().find("abandoned: the service is stopping")) << rig.log();
    EXPECT_FALSE(rig.installer_ran());
}

}  // namespace
}  // namespace tarn
