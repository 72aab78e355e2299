// distnode's statistics and movie registry traffic inside its own network namespace: a new film
// gets its movie id from the registry into its index file, the registry hears that the server is
// on and then off, and a download from the server ends in a FILESTAT at the statistics server
// that counts its bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/LocalTime.h"
#include "common/Text.h"
#include "distpeer/PeerDownload.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/hub/MovieUnionClient.h"
#include "statcommand/StatCmdFileStat.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/FakeMovieRegistry.h"
#include "support/FakeStatServer.h"
#include "support/MediaBuilder.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using test::DistnodeRun;
using test::FakeMovieRegistry;
using test::FakeStatServer;
using test::kRunUploadPort;
using test::ProgramProcess;
using test::RuntimeTree;

// Upper limit for the polling loop that waits for a FILESTAT and for stopping the node at the end.
const auto kDeadline = std::chrono::seconds(30);

// The FILESTATs received for the file that count uploaded bytes.
std::vector<uint64_t> uploads_reported(const FakeStatServer& server, const uint8_t* cid) {
    // Walks every command the fake statistics server has received so far and keeps only FILESTATs
    // whose cid matches all 20 bytes and whose upload count is above zero, so a FILESTAT without
    // uploaded bytes does not end the polling loop below.
    std::vector<uint64_t> bytes;
    for (const FakeStatServer::Received& r : server.received()) {
        // The cast yields null for any other command type, and those entries are skipped.
        const auto* stat = dynamic_cast<const StatCmdFileStat*>(r.command.get());
        if (stat != nullptr && std::equal(stat->m_cid.begin(), stat->m_cid.end(), cid) &&
            stat->m_uploaded_bytes > 0)
            bytes.push_back(stat->m_uploaded_bytes);
    }
    return bytes;
}

using StatHubTest = test::DistnodeRunTest;

TEST_F(StatHubTest, NewFilmGetsItsMovieIdAndADownloadEndsInAFileStat) {
    std::string why;
    FakeStatServer stat_server;
    FakeMovieRegistry registry;
    // The registry answers with movie id 777, which must then appear as its own "mid=777" line in
    // the film's index file.
    registry.set_answer(0, {FakeMovieRegistry::number_item(MovieUnionClient::kItemMovieId, 777)});

    DistnodeRun& run = *m_run;
    RuntimeTree& tree = run.tree();
    test::RmLayout layout;
    layout.data_bytes = 300000;
    const std::string content = test::build_rm(layout);
    const std::string film = tree.write("films/a.rm", content);
    // Both central servers point at the fakes on loopback, and the one-second intervals let the
    // FILESTAT and the dated cid_downtimes file appear well within the deadline; the downtimes
    // prefix resolves to the tree's stat directory, where the date is appended to it.
    ASSERT_TRUE(run.start(std::string(test::kMediaFilesOnly) +
                              "distserver.server.id.key=SERVER-KEY-1\n"
                              "distserver.movie.union.server.ip=127.0.0.1\n"
                              "distserver.movie.union.server.port=" +
                              std::to_string(registry.port()) +
                              "\n"
                              "distserver.stat.server.enable=1\n"
                              "distserver.stat.server.ip=127.0.0.1\n"
                              "distserver.stat.server.port=" +
                              std::to_string(stat_server.port()) +
                              "\n"
                              "distserver.cid.downtimes.stat.enabled=1\n"
                              "distserver.cid.downtimes.query.interval.seconds=1\n"
                              "distserver.p2pstat.dump.interval.seconds=1\n"
                              "distserver.cid.downtimes.stat.file=../stat/cid_downtimes_\n",
                          why))
        << why;
    ProgramProcess& node = run.node();

    // The movie id the registry gave is in the film's index file.
    const std::string index =
        test::read_whole_file(FileUtil::side_file_path(tree.path("sysfile/"), film, ".idx"));
    // The newlines on both sides make this a whole-line match, so a value such as "mid=7770" would
    // not pass.
    EXPECT_NE(index.find("\nmid=777\n"), std::string::npos) << index;
    ASSERT_TRUE(registry.wait_for(2));
    const auto requests = registry.requests();
    // The first GetMidOfMovie request is the one whose signature, server key, VOD path, URL and
    // file size are checked below.
    const auto ask = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.command == MovieUnionClient::kGetMidOfMovie;
    });
    ASSERT_NE(ask, requests.end());
    EXPECT_TRUE(ask->signature_ok);
    EXPECT_EQ(ask->text(MovieUnionClient::kItemServerKey), "SERVER-KEY-1");
    const std::string vod_path = ask->text(MovieUnionClient::kItemVodPath);
    ASSERT_FALSE(vod_path.empty());
    // The film URL without its scheme: "//host:port" and the VOD path.
    const std::string url = ask->text(MovieUnionClient::kItemFilmUrl);
    // rfind with position 0 returns 0 only when the URL begins with "//".
    EXPECT_EQ(url.rfind("//", 0), 0u) << url;
    // The upload port must be followed directly by the VOD path, as in ":" + port + path.
    EXPECT_NE(url.find(":" + std::to_string(kRunUploadPort) + vod_path), std::string::npos) << url;
    EXPECT_EQ(ask->number(MovieUnionClient::kItemFileSize), content.size());
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
        return r.command == MovieUnionClient::kNoticeServiceOn;
    }));

    // The gcid names the film to the peer download, while the cid is what the FILESTAT and the
    // downtimes line carry.
    uint8_t cid[20], gcid[20];
    uint32_t length = 20, blocks = 0;
    ASSERT_EQ(0, FileUtil::calc_gcid(film, gcid, &length, &blocks));
    // calc_gcid takes the length by pointer, so it is set back to the 20-byte buffer size before
    // calc_cid.
    length = 20;
    ASSERT_EQ(0, FileUtil::calc_cid(film, cid, &length));
    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    std::memcpy(o.id, gcid, 20);
    o.size = content.size();
    o.packet = 65536;
    o.timeout_ms = 20000;
    const peer::DownloadResult result = peer::download(o);
    ASSERT_TRUE(result.ok) << result.error;

    // Polls every 100 ms until a matching FILESTAT arrives or the deadline passes, then reads the
    // list once more for the assertions.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (uploads_reported(stat_server, cid).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<uint64_t> uploads = uploads_reported(stat_server, cid);
    ASSERT_FALSE(uploads.empty()) << node.stdout_text();
    // The first FILESTAT with bytes must count the whole download, not only a part of it.
    EXPECT_EQ(uploads.front(), content.size());
    // The day's downtimes file must hold the cid in hex, then the file size, "][", the size again
    // and ", 0]", in exactly this layout.
    EXPECT_NE(test::read_whole_file(tree.path("stat/cid_downtimes_" + date_string()))
                  .find(hex_encode(cid, 20) + ", " + std::to_string(content.size()) + "][" +
                        std::to_string(content.size()) + ", 0]"),
              std::string::npos);

    ASSERT_EQ(0, run.stop(kDeadline));
    const auto after = registry.requests();
    // After the stop, the registry's last request must be the service-off notice, the counterpart
    // of the service-on notice checked above.
    EXPECT_EQ(after.back().command, MovieUnionClient::kNoticeServiceOff);
}

}  // namespace
}  // namespace tarn
