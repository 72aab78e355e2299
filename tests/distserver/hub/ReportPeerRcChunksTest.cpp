// The full resource report against a fake resource hub where its chunks meet their limits: the
// most files one command can carry, and a hub whose answer comes after the thread gave up on it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "ReportPeerRcFixture.h"
#include "common/Text.h"
#include "support/FakeP2SServer.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::FakeP2SServer;
using tarn::test::LogCapture;
using tarn::test::ReportedList;

namespace {

class ReportPeerRcChunksTest : public ::testing::Test, public test::ReportPeerRcFixture {
protected:
    // Every try goes to the first hub, whichever hub the thread picks.
    ReportPeerRcSettings report_settings(int32_t per_chunk) {
        ReportPeerRcSettings s = ReportPeerRcFixture::report_settings();
        for (HubEndpoint& h : s.hubs)
            h = HubEndpoint("127.0.0.1", hubs[0].port());
        s.maxfile_onetime = per_chunk;
        s.recently_log_file.clear();
        return s;
    }

    // Files told apart by their sizes.
    void add_many(int count) {
        for (int i = 0; i < count; ++i) {
            catalogue.add_seedfile(
                test::make_record("/films/m" + std::to_string(i) + ".rmvb", 2000000 + i,
                                  static_cast<uint8_t>(i), static_cast<uint8_t>(i), settings),
                false);
        }
    }
};

TEST_F(ReportPeerRcChunksTest, ChunksLargerThanOneCommandCarriesAreCutToTheLargestThatFits) {
    EXPECT_EQ(ReportPeerRcThread::max_files_per_command(test::kPeerId), 818);
    add_many(2 * 818 + 64);
    size_t hub_seen = 0;
    for (const int32_t per_chunk : {818, 819, 5000}) {
        SCOPED_TRACE(per_chunk);
        LogCapture log("ReportPeerRcThread");
        ReportPeerRcThread thread(report_settings(per_chunk), context(), {1000, 2000, 50});
        EXPECT_EQ(log.contains("distserver.reportrc.maxfile.onetime " + std::to_string(per_chunk) +
                               " does not fit one REPORTRCLIST, 818 files go into one report."),
                  per_chunk > 818);
        EXPECT_EQ(thread.settings().maxfile_onetime, 818);
        ASSERT_TRUE(thread.send_all_to_hub());

        // Every file reached the hub, in catalogue order, in chunks of 818.
        const std::vector<FakeP2SServer::Received> received = hubs[0].received();
        ASSERT_EQ(received.size(), hub_seen + 3);
        std::vector<ReportedList::File> files;
        for (size_t i = hub_seen; i < received.size(); ++i) {
            ReportedList list;
            ASSERT_TRUE(ReportedList::parse(received[i].params, list));
            EXPECT_EQ(list.files.size(), i - hub_seen < 2 ? 818u : 64u);
            files.insert(files.end(), list.files.begin(), list.files.end());
        }
        hub_seen = received.size();
        ASSERT_EQ(files.size(), static_cast<size_t>(catalogue.size()));
        for (size_t i = 0; i < files.size(); ++i)
            ASSERT_EQ(files[i].size, catalogue.at(static_cast<int>(i))->m_file_size);
        EXPECT_FALSE(log.contains("failed")) << log.all();
    }
}

// The hub answers the first try of the first chunk only after the thread's time-out, accepts
// every other try of that chunk and refuses the second chunk. A late answer read as the answer
// to the next command would make the refused chunk count as accepted.
TEST_F(ReportPeerRcChunksTest, LateAnswerIsNeverTakenForTheAnswerToTheNextCommand) {
    add_many(2);
    const ContentId second = catalogue.at(1)->m_cid;
    const uint64_t second_size = catalogue.at(1)->m_file_size;
    std::atomic<bool> first_try{true};
    hubs[0].set_responder([&](const FakeP2SServer::Received& r) {
        ReportedList list;
        if (!ReportedList::parse(r.params, list) || list.files.size() != 1)
            return FakeP2SServer::Reply::close_connection();
        if (list.files[0].cid == second && list.files[0].size == second_size)
            return answer(0);
        if (first_try.exchange(false))
            return FakeP2SServer::Reply::late(answer(1), std::chrono::milliseconds(900));
        return answer(1);
    });
    app_clock.set_steady_seconds(1300000000);
    ReportPeerRcThread thread(report_settings(1), context(), kShort);
    LogCapture log("ReportPeerRcThread");
    EXPECT_FALSE(thread.send_all_to_hub());

    // The first chunk twice (the second try on a new connection), the second one three times.
    std::vector<uint64_t> sizes;
    for (const FakeP2SServer::Received& r : hubs[0].received()) {
        ReportedList list;
        ASSERT_TRUE(ReportedList::parse(r.params, list));
        sizes.push_back(list.files.at(0).size);
    }
    const uint64_t first_size = catalogue.at(0)->m_file_size;
    EXPECT_EQ(sizes, (std::vector<uint64_t>{first_size, first_size, second_size, second_size,
                                            second_size}));
    EXPECT_TRUE(log.contains("report peer-res #1-1 to phub # 0:127.0.0.1 failed.")) << log.all();
    EXPECT_EQ(
        test::read_whole_file(dir.path() + "/snapshot"),
        hex_encode(catalogue.at(0)->m_cid.data(), 20) + ", " + std::to_string(first_size) + "\n");
    EXPECT_EQ(thread.last_report_time_ms(), 0u) << "the last chunk was refused";
}

}  // namespace
