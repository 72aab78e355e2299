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
    // Skips when the programs are not built or no private network can be entered; the rig is made
    // only after both checks pass.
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

TEST_F(UpdwatchDownloadTest, AnIncompleteOrAlteredDownloadIsNeverRun) {
    UpdwatchRig& rig = *m_rig;
    const std::string script = rig.recording_installer();
    // The correct installer, whose offer carries its size, CID and GCID for version 9.0.0.0.
    const Offer installer = rig.serve_recording_installer("9.0.0.0");
    // Long enough that a byte in the middle lies outside the three parts the CID samples, so
    // only the GCID can see it.
    const std::string long_script = rig.recording_script(100000);
    const Offer long_installer = rig.offer_for(long_script, "9.0.0.0");
    struct Case {
        const char* what;
        FakeHttpServer::Route route;
        Offer offer;
        std::string settings;
        std::string line;
    };
    const uint32_t size = installer.size;
    // Builds a route from these fields: send_bytes limits how much of the body goes out (npos
    // sends all of it), and hold_open keeps the connection open afterwards.
    auto route = [](int status, const std::string& body, size_t send_bytes, bool hold_open) {
        FakeHttpServer::Route r;
        r.status = status;
        r.body = body;
        r.send_bytes = send_bytes;
        r.hold_open = hold_open;
        return r;
    };
    // The correct installer's offer, with only its announced size changed.
    auto announced = [&](uint32_t bytes) {
        Offer o = installer;
        o.size = bytes;
        return o;
    };
    std::string altered_start = script;
    // Byte 2 changes at the very start, and the expected log line shows that the CID already
    // differs.
    altered_start[2] = '\n';
    std::string altered_middle = long_script;
    altered_middle[60000] = 'y';
    // Sends 4096 bytes more than the offer announces and does not announce a length in the reply.
    FakeHttpServer::Route unannounced =
        route(200, script + std::string(4096, '#'), std::string::npos, false);
    unannounced.announce_length = false;
    // Each case gives the log line it expects; only the stalled case sets
    // admin.download.time.limit to 1, so its held-open transfer runs past the limit.
    const std::vector<Case> cases = {
        {"announced size differs", route(200, script, std::string::npos, false),
         announced(size + 1), "",
         "has " + std::to_string(size) + " bytes, the update server announced " +
             std::to_string(size + 1) + "; it is deleted"},
        {"right size, altered at the start", route(200, altered_start, std::string::npos, false),
         installer, "",
         "has the CID " + test::hex(rig.offer_for(altered_start, "").cid) +
             ", the update server announced " + test::hex(installer.cid) + " and the GCID "},
        {"right size, altered where only the GCID sees it",
         route(200, altered_middle, std::string::npos, false), long_installer, "",
         "has the GCID " + test::hex(rig.offer_for(altered_middle, "").gcid) +
             ", the update server announced " + test::hex(long_installer.gcid) + "; it is deleted"},
        {"larger than announced, without a length", unannounced, installer, "",
         "ended in state 12, reason 7"},
        {"not found", route(404, "gone", std::string::npos, false), installer, "",
         "ended in state 12, reason 2"},
        {"cut short", route(200, script, 10, false), installer, "", "ended in state 12, reason 1"},
        {"stalled past the time limit", route(200, script, 10, true), installer,
         "admin.download.time.limit=1\n", "ended in state 12, reason 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round sets the route, the offer and the settings before updwatch starts again.
        rig.http().set_route(UpdwatchRig::kInstallerPath, c.route);
        rig.offer({c.offer});
        rig.write_settings(rig.server().port(), c.settings);
        ASSERT_TRUE(rig.start());
        EXPECT_TRUE(rig.wait_for_log("down new version install file failure")) << rig.log();
        EXPECT_NE(std::string::npos, rig.log().find(c.line)) << rig.log();
        EXPECT_TRUE(rig.stop());
        EXPECT_FALSE(rig.installer_ran());
        // A failed download leaves nothing in the download directory.
        EXPECT_TRUE(std::filesystem::is_empty(rig.download_dir()));
    }
}

// A stalled download must not hold the service's stop for the hour of its time limit.
TEST_F(UpdwatchDownloadTest, AStopEndsARunningDownload) {
    UpdwatchRig& rig = *m_rig;
    Offer offer = rig.serve_recording_installer("9.0.0.0");
    rig.http().stall(UpdwatchRig::kInstallerPath, rig.recording_installer(), 10);
    rig.offer({offer});
    ASSERT_TRUE(rig.start());
    // Waiting for the installer request makes the stop arrive while the download is still running.
    ASSERT_TRUE(rig.http().wait_for_requests(1, std::chrono::seconds(60))) << rig.log();
    EXPECT_TRUE(rig.stop()) << rig.log();
    EXPECT_NE(std::string::npos, rig.log().find("abandoned: the service is stopping")) << rig.log();
    EXPECT_FALSE(rig.installer_ran());
}

}  // namespace
}  // namespace tarn
