// The resource report thread against fake resource hubs on 127.0.0.1: chunks, retries, hub
// selection, suppression, single files and the files it keeps.
#include "distserver/hub/ReportPeerRcThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ReportPeerRcFixture.h"
#include "common/FileInfo.h"
#include "common/LocalTime.h"
#include "common/Text.h"
#include "distserver/catalogue/FileUtil.h"
#include "support/FakeP2SServer.h"
#include "support/FakeStsServer.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::FakeP2SServer;
using tarn::test::FakeStsServer;
using tarn::test::LogCapture;
using tarn::test::ReportedList;
using Wire = tarn::test::HubWire;

namespace {

// Checks of the report thread against the fixture's three fake hubs, each of which accepts by
// default.
class ReportPeerRcThreadTest : public ::testing::Test, public test::ReportPeerRcFixture {
protected:
    // Parses every command a hub received and also checks each one's version and type, so a test
    // can compare the reported file lists.
    std::vector<ReportedList> reported(const FakeP2SServer& hub) {
        std::vector<ReportedList> lists;
        for (const FakeP2SServer::Received& r : hub.received()) {
            EXPECT_EQ(r.version, 53);
            EXPECT_EQ(r.type_id, 61);
            ReportedList list;
            EXPECT_TRUE(ReportedList::parse(r.params, list));
            lists.push_back(list);
        }
        return lists;
    }

    // Gives the 40 hex digits of the record's 20-byte CID, as the snapshot and the CID list write
    // it.
    std::string cid_hex(int index) { return hex_encode(catalogue.at(index)->m_cid.data(), 20); }
};

TEST_F(ReportPeerRcThreadTest, FullReportGoesOutInChunksByCataloguePosition) {
    add_files(61);
    // No chunk size is set, so the settings' default decides the cut: 61 files go out as 30, 30
    // and 1.
    ReportPeerRcThread thread(report_settings(), context(), kShort);
    // Set after construction and still taken as the report time: 1300000000 s gives the
    // 1300000000000 ms checked below.
    app_clock.set_steady_seconds(1300000000);
    EXPECT_TRUE(thread.send_all_to_hub());

    const std::vector<ReportedList> lists = reported(hubs[0]);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].files.size(), 30u);
    EXPECT_EQ(lists[1].files.size(), 30u);
    ASSERT_EQ(lists[2].files.size(), 1u);
    EXPECT_EQ(lists[2].files[0].cid, catalogue.at(60)->m_cid);
    EXPECT_EQ(lists[0].peer_id, test::kPeerId);
    EXPECT_EQ(lists[0].external_ip, 0x0A00000Bu);
    EXPECT_EQ(lists[0].upload_port, 8123);
    const std::vector<FakeP2SServer::Received> received = hubs[0].received();
    // Each chunk is its own command with its own sequence, though all of them share one connection
    // to hub 0.
    EXPECT_NE(received[0].sequence, received[1].sequence);
    EXPECT_EQ(hubs[0].connection_count(), 1u);
    EXPECT_EQ(hubs[1].connection_count() + hubs[2].connection_count(), 0u);

    // Every accepted file, in catalogue order, in the snapshot.
    const std::string snapshot = test::read_whole_file(dir.path() + "/snapshot");
    std::string expected;
    // Snapshot lines are "CID hex, size"; a file enters only when its chunk was accepted.
    for (int i = 0; i < 61; ++i)
        expected += cid_hex(i) + ", " + std::to_string(catalogue.at(i)->m_file_size) + "\n";
    EXPECT_EQ(snapshot, expected);
    EXPECT_EQ(thread.last_report_time_ms(), 1300000000000ull);
}

TEST_F(ReportPeerRcThreadTest, PartAndNoPublishFilesKeepTheirPlaceButAreLeftOut) {
    // Position 0 is a whole file, position 1 a part file and position 2 a no-publish file. With 2
    // files per chunk, the chunks are positions 0-1 and position 2.
    add_files(1, 1);
    catalogue.add_seedfile(test::make_record("/films/part.rmvb", 1000002, 2, 2, settings, true),
                           false);
    add_files(1, 3);
    catalogue.at(2)->m_nopub = true;
    ReportPeerRcSettings s = report_settings();
    s.maxfile_onetime = 2;
    ReportPeerRcThread thread(s, context(), kShort);
    LogCapture log("ReportPeerRcThread");
    EXPECT_TRUE(thread.send_all_to_hub());

    const std::vector<FakeP2SServer::Received> received = hubs[0].received();
    ASSERT_EQ(received.size(), 2u);
    // The first chunk holds position 0 only; the second, all of whose files are left out, is
    // still sent.
    const Wire first = Wire()
                           .u8(61)
                           .u32(16)
                           .text(test::kPeerId)
                           .u32(0x0A00000B)
                           .u16(8123)
                           .u32(4)
                           .u32(1)
                           .u32(56)
                           .u32(20)
                           .u8(1)
                           .fill(19, 0)
                           .u64(1000001)
                           .u32(20)
                           .u8(1)
                           .fill(19, 0xEE)
                           .u32(1);
    // The body carries 1 file. The 56 before it is the byte count of the entry that follows: 4+20
    // for the CID, 8 for the size and 4+20 for the GCID.
    EXPECT_EQ(received[0].body, first.bytes());
    ReportedList second;
    ASSERT_TRUE(ReportedList::parse(received[1].params, second));
    EXPECT_TRUE(second.files.empty());
    // One log line for each file left out: the part file and the no-publish file.
    EXPECT_EQ(log.count("is hotfile or not complate file!!"), 2u);
}

TEST_F(ReportPeerRcThreadTest, ResultZeroIsTriedThreeTimesOnTheSameConnection) {
    add_files(1);
    hubs[0].set_default_reply(answer(0));
    ReportPeerRcThread thread(report_settings(), context(), kShort);
    LogCapture log("ReportPeerRcThread");
    // A hub result of 0 fails the chunk after three tries, and the whole report fails with it.
    EXPECT_FALSE(thread.send_all_to_hub());

    EXPECT_EQ(hubs[0].received_count(), 3u);
    EXPECT_EQ(log.count("succesfully receive phub response, but m_is_succ=0"), 3u);
    EXPECT_TRUE(log.contains("report peer-res #0-0 to phub # 0:127.0.0.1 failed."));
    // The failed chunk's connection is replaced for the next one.
    EXPECT_TRUE(hubs[0].wait_for_connections(2));
    EXPECT_EQ(hubs[0].connection_count(), 2u);
    // A refused chunk adds nothing to the snapshot and leaves the last report time at 0.
    EXPECT_EQ(test::read_whole_file(dir.path() + "/snapshot"), "");
    EXPECT_EQ(thread.last_report_time_ms(), 0u);
}

TEST_F(ReportPeerRcThreadTest, CncTelSendsToHubsOneAndTwoAndLeavesHubZeroSilent) {
    add_files(2);
    ReportPeerRcSettings s = report_settings();
    // With this flag the report goes to hubs 1 and 2, and hub 0 is never connected.
    s.report_cnc_tel = true;
    ReportPeerRcThread thread(s, context(), kShort);
    EXPECT_TRUE(thread.send_all_to_hub());
    const ReportPeerRcThread::FileInfo file{1000001, catalogue.at(0)->m_cid,
                                            catalogue.at(0)->m_gcid};
    // The single file goes to the same two hubs, each time as a list of one.
    EXPECT_TRUE(thread.report_file(file));

    EXPECT_EQ(hubs[0].connection_count(), 0u);
    for (int h : {1, 2}) {
        const std::vector<ReportedList> lists = reported(hubs[h]);
        ASSERT_EQ(lists.size(), 2u);
        EXPECT_EQ(lists[0].files.size(), 2u);
        EXPECT_EQ(lists[1].files.size(), 1u);
    }
    // One line per hub that took the single file.
    std::istringstream lines(test::read_whole_file(dir.path() + "/recently.log"));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Each line holds the CID, the size and the wall time of app_clock as a time string.
        EXPECT_EQ(line, cid_hex(0) + ", 1000001, " + time_string(app_clock.wall_now()));
        ++count;
    }
    EXPECT_EQ(count, 2);
}

TEST_F(ReportPeerRcThreadTest, SuppressedReportsSendNothingAndStillSucceed) {
    add_files(3);
    ReportPeerRcSettings s = report_settings();
    // A value of 1 keeps every report from being sent, yet both calls succeed and the files are
    // still written out.
    s.allow_report_vod_resource = 1;
    ReportPeerRcThread thread(s, context(), kShort);
    EXPECT_TRUE(thread.send_all_to_hub());
    EXPECT_TRUE(thread.report_file({1000001, catalogue.at(0)->m_cid, catalogue.at(0)->m_gcid}));

    EXPECT_EQ(hubs[0].connection_count(), 0u);
    const std::string snapshot = test::read_whole_file(dir.path() + "/snapshot");
    // All three files reach the snapshot although no hub was connected.
    EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), '\n'), 3);
    EXPECT_EQ(test::read_whole_file(dir.path() + "/recently.log"),
              cid_hex(0) + ", 1000001, " + time_string(app_clock.wall_now()) + "\n");
}

TEST_F(ReportPeerRcThreadTest, UnreachableHubIsSkipped) {
    add_files(1);
    ReportPeerRcSettings s = report_settings();
    const uint16_t closed = hubs[0].port();
    // Stopping the hub before the thread is made leaves nothing listening on its port.
    hubs[0].stop();
    ReportPeerRcThread thread(s, context(), kShort);
    LogCapture log("ReportPeerRcThread");
    EXPECT_FALSE(thread.send_all_to_hub());
    // Three connect attempts are refused before the hub is given up.
    EXPECT_EQ(log.count("connect('127.0.0.1') return -1, errno=111"), 3u);
    EXPECT_TRUE(log.contains("can not connect to phub 0:127.0.0.1:" + std::to_string(closed)));
    // The single file fails in the same way.
    EXPECT_FALSE(thread.report_file({1000001, catalogue.at(0)->m_cid, catalogue.at(0)->m_gcid}));
}

TEST_F(ReportPeerRcThreadTest, AddFileNeedsBothIdentifiers) {
    ReportPeerRcThread thread(report_settings(), context(), kShort);
    LogCapture log("ReportPeerRcThread");
    const ContentId id = test::make_id(1);
    EXPECT_FALSE(thread.add_file(1000, nullptr, id.data()));
    EXPECT_FALSE(thread.add_file(1000, id.data(), nullptr));
    // A missing CID or a missing GCID is refused with the same log line, and nothing is queued.
    EXPECT_EQ(log.count("add_file with invalid cid or gcid in cmd "), 2u);
    EXPECT_EQ(thread.queue_size(), 0);
    EXPECT_TRUE(thread.add_file(1000, id.data(), id.data()));
    EXPECT_EQ(thread.queue_size(), 1);
}

TEST_F(ReportPeerRcThreadTest, QueuedFilesAreReportedUnlessTheyLeftTheCatalogue) {
    ReportPeerRcThread thread(report_settings(), context(), kShort);
    const ContentId gone = test::make_id(7);
    const ContentId kept = test::make_id(8);
    ASSERT_TRUE(thread.add_file(7000, gone.data(), gone.data()));
    ASSERT_TRUE(thread.add_file(8000, kept.data(), kept.data()));
    // The removal comes before start, so the thread finds the first file gone and reports only the
    // second.
    thread.remove_file(7000, gone.data());
    LogCapture log("ReportPeerRcThread");
    ASSERT_TRUE(thread.start());
    // Waiting for the one command makes sure the queue was handled before the stop.
    ASSERT_TRUE(hubs[0].wait_for_received(1));
    thread.request_stop();
    thread.join();

    const std::vector<ReportedList> lists = reported(hubs[0]);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].files.size(), 1u);
    EXPECT_EQ(lists[0].files[0].cid, kept);
    EXPECT_TRUE(log.contains("left the catalogue before its report."));
    // The empty catalogue gave neither a full report nor a CID list.
    EXPECT_TRUE(log.contains("seedfile count is 0, so reportrc thread exit immediatly."));
    EXPECT_FALSE(file_exists(dir.path() + "/seedfilelist.dat"));
}

TEST_F(ReportPeerRcThreadTest, CidListHoldsTheFilesInServiceAndAnEmptyCatalogueLeavesItAlone) {
    // An existing list with other content shows whether save_filelist writes at all.
    const std::string list = dir.write("seedfilelist.dat", "old\n");
    ReportPeerRcThread thread(report_settings(), context(), kShort);
    thread.save_filelist();
    // An empty catalogue leaves the old content in place.
    EXPECT_EQ(test::read_whole_file(list), "old\n");

    add_files(2);
    thread.save_filelist();
    // CID list lines are "CID hex,size" with no space, unlike the snapshot lines.
    EXPECT_EQ(test::read_whole_file(list), cid_hex(0) + ",1000001\n" + cid_hex(1) + ",1000002\n");

    // Records set aside by cleaning leave the list, the last one too.
    ASSERT_TRUE(catalogue.set_out_of_service(0));
    thread.save_filelist();
    EXPECT_EQ(test::read_whole_file(list), cid_hex(1) + ",1000002\n");
    ASSERT_TRUE(catalogue.set_out_of_service(1));
    thread.save_filelist();
    // Once no record is in service the file is emptied rather than left as it was.
    EXPECT_EQ(test::read_whole_file(list), "");
}

TEST_F(ReportPeerRcThreadTest, FirstPassReportsAtOnceAndAStopEndsItWithinOneExchange) {
    add_files(3);
    // A silent hub makes every try wait out its time-out, so only the stop checks can end the run
    // early.
    hubs[0].set_default_reply(FakeP2SServer::Reply::stay_silent());
    ReportPeerRcSettings s = report_settings();
    s.maxfile_onetime = 1;
    // Without its stop checks the thread would wait 3 chunks x 3 tries x 2 s here.
    ReportPeerRcThread thread(s, context(), {1000, 2000, 50});
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(hubs[0].wait_for_received(1));
    thread.request_stop();
    // Allows up to 8 s for the thread to notice the stop and leave its current exchange.
    EXPECT_TRUE(test::eventually([&] { return !thread.is_running(); }, std::chrono::seconds(8)));
    thread.join();

    // No further command was sent after the stop.
    EXPECT_EQ(hubs[0].received_count(), 1u);
    // The CID list holds all three files even though the report was cut short.
    EXPECT_EQ(test::read_whole_file(dir.path() + "/seedfilelist.dat"),
              cid_hex(0) + ",1000001\n" + cid_hex(1) + ",1000002\n" + cid_hex(2) + ",1000003\n");
}

}  // namespace

// This test sits outside the anonymous namespace but uses the fixture declared earlier in this
// file.
TEST_F(ReportPeerRcThreadTest, FilmDescriptionsGoToBothStsOnlyWhenOnlyMediaFilesAreLoaded) {
    add_files(1);
    const SeedFileInfo& film = *catalogue.at(0);
    // A side file under sysfile/ with a HEADER line and a FINISHED line, the film's size and a
    // 32-digit hex value.
    dir.write("sysfile/" + FileUtil::side_file_path("", film.m_path, ".vodmd5"),
              "HEADER 0 " + std::to_string(film.m_file_size) +
                  " 00112233445566778899AABBCCDDEEFF\nFINISHED 0 0 "
                  "00112233445566778899AABBCCDDEEFF\n");
    ReportPeerRcThread::FileInfo single;
    single.file_size = film.m_file_size;
    single.cid = film.m_cid;
    single.gcid = film.m_gcid;
    // With only_media set, each STS gets one body from the full pass and one from the single file.
    // Without it, neither STS is contacted and both calls log that they returned at once.
    for (const bool only_media : {true, false}) {
        SCOPED_TRACE(only_media);
        FakeStsServer tel, cnc;
        ReportPeerRcSettings s = report_settings();
        s.sts.only_media_file = only_media;
        s.sts.tel_sts = HubEndpoint("127.0.0.1", tel.port());
        s.sts.cnc_sts = HubEndpoint("127.0.0.1", cnc.port());
        // The trailing slash joins the side-file path made with an empty prefix, so the thread
        // finds the file written above.
        s.sts.system_file_path = dir.path() + "/sysfile/";
        ReportPeerRcThread thread(s, context(), kShort);
        LogCapture log("ReportPeerRcThread");
        thread.send_all_to_sts();
        thread.send_a_file_to_sts(single);
        const size_t expected = only_media ? 2 : 0;
        EXPECT_EQ(tel.bodies().size(), expected);
        EXPECT_EQ(cnc.bodies().size(), expected);
        EXPECT_EQ(log.contains("send_all_to_sts direct return because "
                               "distserver.load.only.media.file is 0"),
                  !only_media);
        EXPECT_EQ(log.contains("send_a_file_to_sts direct return because "
                               "distserver.load.only.media.file is 0"),
                  !only_media);
    }
}
