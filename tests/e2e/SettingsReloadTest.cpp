// SIGHUP re-reads the settings that may change while the server serves: a peer already being
// served gets its file's new cap, the admin port its new allow-list, the peer keeps its
// connection; a file with an error changes nothing, and lines the format skips hold nothing
// back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCommandIo.h"
#include "admincommand/AdminProtocol.h"
#include "common/UniqueFd.h"
#include "distpeer/PeerDownload.h"
#include "support/DistnodeRun.h"
#include "support/OperatedNode.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::ProgramProcess;
using test::SharedFile;

constexpr uint32_t kCapKiB = 64;
const auto kDeadline = seconds(30);

// Bytes a peer capped at `cap_kib` KiB/s can receive over `seconds` (see UploadServiceTest):
// the cap over that time, one second saved up, and the requests it had in flight.
double capped_bound(double seconds, uint32_t cap_kib, uint32_t request, int pipeline) {
    return (seconds + 1) * cap_kib * 1024.0 + (pipeline + 1) * double(request);
}

class SettingsReloadTest : public test::TwoAddressTest {
protected:
    std::string log() const { return m_run->node().stdout_text(); }
    void hang_up() { ASSERT_TRUE(m_run->node().signal(SIGHUP)); }
};

TEST_F(SettingsReloadTest, HangUpChangesARunningPeersCapAndTheAllowListAndABrokenFileNothing) {
    constexpr size_t kSize = 12000000;
    m_run->tree().write("films/limited/distfiles.conf",
                        "distfiles.upload.speed.max.kb=" + std::to_string(kCapKiB) + "\n");
    const SharedFile& film = m_run->share("limited/a.rmvb", kSize, 21);
    std::string why;
    ASSERT_TRUE(m_run->start(std::string("distserver.admin.allow=") + kFirst + "\n", why)) << why;
    EXPECT_TRUE(served(kFirst));
    EXPECT_TRUE(refused(kSecond));

    std::atomic<uint64_t> received{0};
    peer::DownloadOptions o;
    o.port = test::kRunUploadPort;
    std::memcpy(o.id, film.gcid, 20);
    o.size = film.size;
    o.packet = 65536;
    o.timeout_ms = 60000;
    o.progress = [&](uint64_t done, uint64_t) { received = done; };
    peer::DownloadResult result;
    std::thread peer([&] { result = peer::download(o); });
    struct JoinPeer {
        ProgramProcess& node;
        std::thread& peer;
        ~JoinPeer() {
            if (peer.joinable()) {
                node.signal(SIGTERM);
                peer.join();
            }
        }
    } join{m_run->node(), peer};

    // Held to the cap: over a window, no more than the cap lets through.
    ASSERT_TRUE(m_run->node().wait_for_output(") over limit.", kDeadline)) << log();
    const auto t1 = steady_clock::now();
    const uint64_t b1 = received;
    std::this_thread::sleep_for(seconds(2));  // the measuring window
    const double capped_window = duration<double>(steady_clock::now() - t1).count();
    const uint64_t b2 = received;
    EXPECT_LE(double(b2 - b1), capped_bound(capped_window, kCapKiB, o.packet, o.pipeline));

    // The cap is lifted and the other address is the admin's now.
    m_run->tree().write("films/limited/distfiles.conf", "distfiles.upload.speed.max.kb=0\n");
    m_run->write_config(std::string("distserver.admin.allow=") + kSecond + "\n");
    hang_up();
    ASSERT_TRUE(m_run->node().wait_for_output("settings reloaded", kDeadline)) << log();
    const auto t3 = steady_clock::now();
    const uint64_t b3 = received;
    // The same connection gets the rest of the file, far faster than the old cap allowed.
    peer.join();
    const double free_window = duration<double>(steady_clock::now() - t3).count();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(kSize, received.load());
    EXPECT_GT(double(kSize - b3), capped_bound(free_window, kCapKiB, o.packet, o.pipeline));
    EXPECT_TRUE(served(kSecond));
    EXPECT_TRUE(refused(kFirst));
    EXPECT_NE(std::string::npos, log().find("distfiles.upload.speed.max.kb: '64' -> '0'")) << log();
    EXPECT_NE(std::string::npos,
              log().find(std::string("distserver.admin.allow: '") + kFirst + "' -> '" + kSecond))
        << log();

    // A file with an error: the ERROR names its line, and the running list stays.
    m_run->write_config(std::string("distserver.admin.allow=") + kFirst +
                        "\ndistserver.clean.files.enabled=yes\n");
    hang_up();
    const std::string conf = m_run->tree().path("conf/distserver.conf");
    ASSERT_TRUE(m_run->node().wait_for_output(conf + ":2: 'distserver.clean.files.enabled' takes "
                                                     "a whole number, not 'yes'; the running "
                                                     "settings are kept",
                                              kDeadline))
        << log();
    EXPECT_TRUE(served(kSecond));
    EXPECT_TRUE(refused(kFirst));

    // Lines the format skips are warned about and do not hold the reload back; of a key set
    // twice the first value counts, as at the start.
    m_run->write_config(std::string("distserver.admin.allow=") + kFirst +
                        "\nnot a setting\ndistserver.admin.allow=" + kSecond + "\n");
    hang_up();
    ASSERT_TRUE(m_run->node().wait_for_output(
        std::string("distserver.admin.allow: '") + kSecond + "' -> '" + kFirst + "'", kDeadline))
        << log();
    EXPECT_TRUE(served(kFirst));
    EXPECT_TRUE(refused(kSecond));
    EXPECT_NE(std::string::npos, log().find(conf + ":2: no '=' in the line; it is ignored"))
        << log();
    EXPECT_EQ(0, m_run->stop(kDeadline));
}

}  // namespace
}  // namespace tarn
