// The periodic status timers: the dated upload statistics and their counters, the catalogue
// snapshot, the one-shot report timer and the metrics the status files feed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/ConfigReader.h"
#include "common/FileInfo.h"
#include "common/Text.h"
#include "distserver/app/DumpP2PStatHandler.h"
#include "distserver/app/FinishingStat.h"
#include "distserver/app/MetricsHttpServer.h"
#include "distserver/app/ReportRcTimeoutHandler.h"
#include "distserver/app/StatusFile.h"
#include "distserver/app/StatusHistory.h"
#include "distserver/app/StatusPage.h"
#include "distserver/app/UpdateFileStatusTimer.h"
#include "distserver/app/UploadMetrics.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/event/EventServerFactory.h"
#include "distserver/event/IOEventServer.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/upload/SpeedLevel.h"
#include "distserver/upload/UploadStatRecord.h"
#include "statcommand/StatCmdServerTraffic.h"
#include "support/CatalogueTestSupport.h"
#include "support/FakeEventServer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

// Collects the bare names of a directory's direct entries, so a test can check exactly which files
// a dump created and that no temporary file stayed behind.
std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Lowers the file size limit, so that writes beyond it fail as on a full disk.
class FileSizeLimit {
public:
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
    // process. The old limit is saved first so the destructor can put it back. Only the soft limit
    // is lowered.
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit lower = m_saved;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Restores the saved limit when the scope ends, so later writes in the same test succeed
    // again.
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }

private:
    rlimit m_saved{};
};

// Fixture for the upload-statistics dump. The handler shares the record, catalogue, clock and
// speed level with the test, which changes them directly and then calls dump() or
// handle_timeout().
class DumpP2PStatTest : public ::testing::Test {
protected:
    // Every test starts at noon on 1 January 2010 local time, which is why the dated files end in
    // 20100101.
    void SetUp() override { clock.now = test::local_time(2010, 1, 1, 12, 0, 0); }

    // Builds a handler whose files all land in the temporary directory. Its callbacks record what
    // it would send instead of reaching a network.
    std::unique_ptr<DumpP2PStatHandler> make(const std::string& extra = "") {
        ConfigReader config;
        // The first value of a key counts: `extra` may replace the paths.
        config.parse(extra + "distserver.p2pstat.dump.file=" + dir.path() + "/upload_stat_\n" +
                     "distserver.server.status.file=" + dir.path() + "/server_status_\n" +
                     "distserver.seedfile.session.stat.file=" + dir.path() + "/session_\n");
        // The handler reaches the record, catalogue, clock and speed level through its Context, so
        // each test changes them directly and then calls dump() or handle_timeout().
        DumpP2PStatHandler::Context ctx(record, catalogue, clock.app, level);
        ctx.peer_id = "0123456789ABCDEF";
        ctx.external_ip = [] { return 0x0100007Fu; };
        ctx.sendfile_status = [] { return std::string("[sendfile, t_num=5]"); };
        // Keeps every command the handler sends, in order, and reports each send as succeeded.
        ctx.send_stat = [this](std::unique_ptr<StatCommand> c) {
            sent.push_back(std::move(c));
            return true;
        };
        // Stores the catalogue size the handler reports on each dump.
        ctx.set_seedfile_count = [this](int n) { seedfile_count = n; };
        return std::make_unique<DumpP2PStatHandler>(
            DumpP2PStatHandler::Settings::from_config(config), std::move(ctx));
    }
    // Reads the statistics file of one day. The suffix is the local date of the dump as yyyymmdd.
    std::string stat_file(const char* date = "20100101") const {
        return test::read_whole_file(dir.path() + "/upload_stat_" + date);
    }
    // A dynamic_cast on a reference throws if the newest command is not a server-traffic command,
    // so a wrong kind fails the test.
    const StatCmdServerTraffic& last_traffic() const {
        return dynamic_cast<const StatCmdServerTraffic&>(*sent.back());
    }

    test::TempDir dir;
    test::TestClock clock;
    SpeedLevel level{clock.app};
    UploadStatRecord record;
    std::shared_ptr<CatalogueSettings> settings = test::make_settings(clock);
    SeedFileList catalogue{settings};
    std::vector<std::unique_ptr<StatCommand>> sent;
    // -1 shows that the handler never reported a count.
    int seedfile_count = -1;
};

// The FakeEventServer records each timer armed; handle_timeout runs one dump and then arms the
// next one.
TEST_F(DumpP2PStatTest, QuietIntervalStillWritesItsLineOfZerosAndOnlyTheDefaultFiles) {
    catalogue.add_seedfile(test::make_record("/films/a.rmvb", 1000, 1, 1, settings), false);
    test::FakeEventServer server;
    auto dump = make();
    dump->set_event_server(&server);
    dump->handle_timeout(0, nullptr);

    // 30000 ms is the 30-second default interval, the same 30s that heads the line and that is
    // sent as m_time_span 30.
    EXPECT_EQ(std::vector<int32_t>{30000}, server.added_timers) << "re-armed with its interval";
    EXPECT_EQ(
        "[20100101 12:00:00, 30s] - (sessions,0,0,0), (files,0,0), (cut_no_slow,0), "
        "(upload,0,0), (band=0, level=0)\n",
        stat_file());
    EXPECT_EQ("[20100101 12:00:00] [sendfile, t_num=5]\n",
              test::read_whole_file(dir.path() + "/server_status_20100101"));
    // Neither the part-file statistics nor the per-file sessions are written by default.
    EXPECT_EQ((std::set<std::string>{"upload_stat_20100101", "server_status_20100101"}),
              files_in(dir.path()));
    // One file was added to the catalogue, so the callback receives 1.
    EXPECT_EQ(1, seedfile_count);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0u, last_traffic().m_uploaded_bytes);
    EXPECT_EQ(30u, last_traffic().m_time_span);
}

// A dump that cannot write keeps the previous file as it was and carries its counts into the
// next dump; only a written dump resets them.
TEST_F(DumpP2PStatTest, FailedWriteLeavesThePreviousFileAndKeepsTheCounts) {
    // An earlier line of the same day, written before the handler exists, so the test can check
    // that a failed dump leaves it byte for byte.
    const std::string history =
        "[20100101 11:59:30, 30s] - (sessions,0,0,0), (files,0,0), "
        "(cut_no_slow,0), (upload,0,0), (band=0, level=0)\n";
    dir.write("upload_stat_20100101", history);
    auto dump = make();
    // Two sessions opened and one closed leave one open, with a peak of two.
    record.add_session(false);
    record.add_session(false);
    record.remove_session(false);
    // 204800 bytes on one protocol and 1000 on the other. 204800 / 1024 shows as 200K in the line
    // later.
    record.add_uploaded(false, false, 204800, clock.app.steady_ms());
    record.add_uploaded(true, false, 1000, clock.app.steady_ms());
    record.count_cut_peer();
    {
        test::LogCapture log("DumpP2PStatHandler");
        // The limit allows only 10 bytes past the existing history, too few for a new line, so the
        // write fails. The limit is lifted again when the block ends.
        FileSizeLimit full(history.size() + 10);
        dump->dump();
        EXPECT_TRUE(log.contains("dump p2p stat failed!")) << log.all();
    }
    // The old file is unchanged after the failed write.
    EXPECT_EQ(history, stat_file());
    EXPECT_EQ(files_in(dir.path()),
              (std::set<std::string>{"upload_stat_20100101", "server_status_20100101"}))
        << "no temporary file is left behind";
    // The counts of the failed interval are kept for the next dump.
    EXPECT_EQ(2, record.m_all.m_new_sessions);
    EXPECT_EQ(204800u, record.m_all.m_p2p50_uploaded);

    // Thirty seconds later the write succeeds. The line stamped 12:00:30 holds both intervals: one
    // open session, two new, a peak of two, one cut peer, 1000 bytes and 200K.
    clock.now += 30;
    dump->dump();
    const std::string text = stat_file();
    ASSERT_EQ(0u, text.find(history)) << text;
    EXPECT_EQ(history.size(), text.find("[20100101 12:00:30, 30s] - (sessions,1,2,2), (files,0,0), "
                                        "(cut_no_slow,1), (upload,1000,200K), (band=",
                                        history.size()))
        << text;
    // The traffic went to the statistics server with the first dump, not again.
    ASSERT_EQ(2u, sent.size());
    // The first, failed dump already sent 204800 + 1000 = 205800 bytes. The second dump therefore
    // sends 0, although its line repeats those counts.
    EXPECT_EQ(205800u, dynamic_cast<const StatCmdServerTraffic&>(*sent[0]).m_uploaded_bytes);
    EXPECT_EQ(0u, last_traffic().m_uploaded_bytes);
    EXPECT_EQ(1u, last_traffic().m_cur_user_count);
    EXPECT_EQ(2u, last_traffic().m_max_user_count);
    EXPECT_EQ("127.0.0.1", last_traffic().m_server_ip);
    EXPECT_EQ("0123456789ABCDEF", last_traffic().m_peerid);

    // Written: the interval starts again, the open session is the new peak.
    EXPECT_EQ(1, record.m_all.m_max_sessions);
    EXPECT_EQ(0, record.m_all.m_new_sessions);
    EXPECT_EQ(0, record.m_all.m_cut_num);
    EXPECT_EQ(0u, record.m_all.m_p2p40_uploaded + record.m_all.m_p2p50_uploaded);
    // The handler's running totals take in the counts of the interval it wrote.
    EXPECT_EQ(204800u, dump->all_totals().p2p50_uploaded);
    EXPECT_EQ(2u, dump->all_totals().new_sessions);
}

// The statistics directory cannot be written for three dumps: the file's line, once written,
// carries the counts of all four intervals, and the statistics server got each byte once.
TEST_F(DumpP2PStatTest, DumpsThatCannotWriteSendEachByteToTheStatisticsServerOnce) {
    // The directory does not exist yet, so the first three dumps cannot create their file.
    const std::string stat_dir = dir.path() + "/stat";
    auto dump = make("distserver.p2pstat.dump.file=" + stat_dir + "/upload_stat_\n");
    const uint64_t traffic[] = {100000, 200000, 0, 300000};
    // Dumps at 12:00:00, 12:00:30 and 12:01:00 fail. The directory is created just before the
    // fourth dump, at 12:01:30.
    for (int n = 0; n < 4; ++n) {
        if (n == 3)
            std::filesystem::create_directory(stat_dir);
        record.add_uploaded(false, false, traffic[n], clock.app.steady_ms());
        dump->dump();
        clock.now += 30;
    }
    // Each dump sends one traffic command, holding only that interval's bytes, including the 0 of
    // the third.
    ASSERT_EQ(4u, sent.size());
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(traffic[n], dynamic_cast<const StatCmdServerTraffic&>(*sent[n]).m_uploaded_bytes)
            << n;
    }
    // rfind from position 0 checks that the file starts with the line. The single line carries all
    // four intervals: 100000 + 200000 + 0 + 300000 = 600000 bytes, shown as 585K since 600000 /
    // 1024 is 585.9.
    EXPECT_EQ(0u, test::read_whole_file(stat_dir + "/upload_stat_20100101")
                      .rfind("[20100101 12:01:30, 30s] - (sessions,0,0,0), (files,0,0), "
                             "(cut_no_slow,0), (upload,0,585K), (band=",
                             0))
        << test::read_whole_file(stat_dir + "/upload_stat_20100101");
    // Written, the interval starts again: the next dump sends nothing.
    dump->dump();
    // The line was written, so the counts started again and this dump sends 0 bytes.
    EXPECT_EQ(0u, last_traffic().m_uploaded_bytes);
}

// A day's file too large to copy on every dump takes the line in one append; a write that does
// not fit is cut back, so the file still ends with its last whole line.
TEST_F(DumpP2PStatTest, LargeFileFailedAppendIsCutBackToThePreviousEnd) {
    std::string history;
    const std::string line =
        "[20100101 11:59:30, 30s] - (sessions,0,0,0), (files,0,0), "
        "(cut_no_slow,0), (upload,0,0), (band=0, level=0)\n";
    // The history is built just past kStatusRewriteLimit, so the handler appends to the file
    // instead of writing a whole copy.
    while (history.size() <= kStatusRewriteLimit)
        history += line;
    dir.write("upload_stat_20100101", history);
    auto dump = make();
    record.add_session(false);
    {
        // The append can add only 10 bytes before it fails. The size check after the block shows
        // that those bytes were cut off again.
        FileSizeLimit full(history.size() + 10);
        dump->dump();
    }
    EXPECT_EQ(history.size(), std::filesystem::file_size(dir.path() + "/upload_stat_20100101"));
    // The failed interval's new session is kept, so the next line shows it.
    EXPECT_EQ(1, record.m_all.m_new_sessions) << "kept for the next dump";
    dump->dump();
    const std::string text = stat_file();
    // The next line starts exactly at the old end, so no broken piece of the failed line lies in
    // front of it.
    EXPECT_EQ(history.size(), text.find("[20100101 12:00:00, 30s] - (sessions,1,1,1)"));
    EXPECT_EQ('\n', text.back());
}

// Both the file name and the line take their date from the time of each dump.
TEST_F(DumpP2PStatTest, AfterMidnightTheNextDumpWritesANewDatedFile) {
    auto dump = make();
    clock.now = test::local_time(2010, 1, 1, 23, 59, 50);
    dump->dump();
    clock.now = test::local_time(2010, 1, 2, 0, 0, 20);
    dump->dump();
    const std::string first = stat_file("20100101");
    EXPECT_EQ(0u, first.find("[20100101 23:59:50, 30s] - ")) << first;
    // Each day's file holds one line, so the line stamped 00:00:20 did not go into the previous
    // day's file.
    EXPECT_EQ(1, std::count(first.begin(), first.end(), '\n'));
    const std::string next = stat_file("20100102");
    EXPECT_EQ(0u, next.find("[20100102 00:00:20, 30s] - ")) << next;
    EXPECT_EQ(1, std::count(next.begin(), next.end(), '\n'));
}

TEST_F(DumpP2PStatTest, PartFileAndPerFileStatisticsWhenConfigured) {
    catalogue.add_seedfile(test::make_record("/films/busy.rmvb", 4000000, 1, 1, settings), false);
    catalogue.add_seedfile(test::make_record("/films/idle.rmvb", 5000000, 2, 2, settings), false);
    SeedFileInfo* busy = catalogue.at(0);
    ASSERT_EQ("/films/busy.rmvb", busy->m_path);
    // These two fields appear in the sessions file as maxConn=7 and band=300.
    busy->m_connection_share = 7;
    busy->m_bandwidth_share_kb = 300;
    // This file has one session that uploaded 3000 bytes before it closed. The second file has no
    // activity.
    busy->m_stat.add_session(false, 0x0100000A, false, clock.app.steady_ms());
    busy->m_stat.remove_session(false, 3000);
    // The true flags put this session and these 5000 bytes into the part-file counts. Those counts
    // are written only when their file name is configured.
    record.add_session(true);
    record.add_uploaded(false, true, 5000, clock.app.steady_ms());
    // The part-file statistics need a file name, and the per-file sessions need the enable flag.
    // The default configuration has neither, as the quiet-interval test shows.
    auto dump = make("distserver.upload.unfinished.files=" + dir.path() +
                     "/unfinished_\ndistserver.seedfile.session.stat.enabled=1\n");
    dump->dump();

    const std::string unfinished = test::read_whole_file(dir.path() + "/unfinished_20100101");
    EXPECT_EQ(0u, unfinished.find("[20100101 12:00:00, 30s] - (sessions,1,1,1), (upload,0,5000), "
                                  "(band="))
        << unfinished;
    EXPECT_TRUE(ends_with(unfinished, ", level=0)\n")) << unfinished;
    // The part-file counts start again once their line is written, and the 5000 bytes move into
    // the handler's totals.
    EXPECT_EQ(0, record.m_unfinished.m_new_sessions);
    EXPECT_EQ(0u, record.m_unfinished.m_p2p50_uploaded);
    EXPECT_EQ(5000u, dump->unfinished_totals().p2p50_uploaded);

    // Only the file that uploaded is listed; a blank line closes each dump.
    const std::string sessions = test::read_whole_file(dir.path() + "/session_20100101");
    // Each entry starts with the time and CID, then the connection share and current connections,
    // then the new sessions over one and five minutes.
    EXPECT_EQ(0u, sessions.find("[20100101 12:00:00, " + busy->m_cid_hex +
                                "][maxConn=7, curConn=0][new_1min=1, new_5min=1][score="))
        << sessions;
    // Only the base name of the file is shown. A blank line after the last entry closes the dump.
    EXPECT_NE(std::string::npos, sessions.find("][RcNum=-1][band=300, used=0][busy.rmvb]\n\n"))
        << sessions;
    EXPECT_EQ(std::string::npos, sessions.find("idle.rmvb"));
}

TEST_F(DumpP2PStatTest, StalledCidDownTimesHandlerIsRestarted) {
    struct Case {
        int64_t last_activity;  // 0: never active
        bool restarted;
    };
    // The test clock counts seconds, and last activity is compared with it.
    const int64_t now = clock.now;
    // The limit is five queue waits of 3000, taken as seconds.
    const Case cases[] = {{0, false}, {now - 15000, false}, {now - 15001, true}, {now, false}};
    // The cases pin the boundary: 15000 seconds idle still counts as running and 15001 restarts.
    // 0, meaning never active, does not restart, and activity right now does not either.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_activity);
        int restarts = 0;
        ConfigReader config;
        config.parse("distserver.p2pstat.dump.file=" + dir.path() + "/upload_stat_\n");
        DumpP2PStatHandler::Context ctx(record, catalogue, clock.app, level);
        // The lambdas capture the case by reference; they are used only while this iteration's
        // handler exists.
        ctx.stathub_last_activity = [&] { return c.last_activity; };
        ctx.restart_stathub = [&] { ++restarts; };
        DumpP2PStatHandler dump(DumpP2PStatHandler::Settings::from_config(config), std::move(ctx));
        // Each case must log one message only: either the not-running warning with a restart, or
        // the running message.
        test::LogCapture log("DumpP2PStatHandler");
        dump.dump();
        EXPECT_EQ(c.restarted ? 1 : 0, restarts);
        EXPECT_EQ(c.restarted, log.contains("!! StatHub handler is not running now (sleep "));
        EXPECT_EQ(!c.restarted, log.contains("StatHub handler is running now."));
    }
}

// Every query interval each complete file's uploads since its last query go to the CID
// down-times handler; the counters start again only when the handler took them.
TEST_F(DumpP2PStatTest, FilesAreQueriedEveryQueryInterval) {
    catalogue.add_seedfile(test::make_record("/films/a.rmvb", 4000000, 1, 1, settings), false);
    // This record is built with an extra true. Only complete files are queried, so only the first
    // file's query arrives.
    catalogue.add_seedfile(test::make_record("/films/p.rmvb", 5000000, 2, 2, settings, true),
                           false);
    SeedFileInfo* f = catalogue.at(0);
    ASSERT_FALSE(f->m_is_part_file);
    // The file has 3000 uploaded bytes and two speed samples, 200 and 100. The query shows them as
    // max 200, min 100, total 300 and count 2.
    f->m_stat.add_session(false, 0x0100000A, false, clock.app.steady_ms());
    f->m_stat.remove_session(false, 3000);
    f->m_stat.add_down_speed_sample(200);
    f->m_stat.add_down_speed_sample(100);

    ConfigReader config;
    config.parse("distserver.p2pstat.dump.file=" + dir.path() + "/upload_stat_\n");
    DumpP2PStatHandler::Context ctx(record, catalogue, clock.app, level);
    std::vector<DumpP2PStatHandler::FileQuery> queries;
    // While this is false, the handler is told the query was refused, and it keeps the file's
    // counts.
    bool accept = false;
    ctx.file_query_interval_seconds = 300;
    ctx.query_file = [&](const DumpP2PStatHandler::FileQuery& q) {
        queries.push_back(q);
        return accept;
    };
    DumpP2PStatHandler dump(DumpP2PStatHandler::Settings::from_config(config), std::move(ctx));

    // The query interval is counted from when the handler was built: at 299 seconds no query is
    // due, at 300 one is.
    clock.now += 299;
    dump.dump();
    EXPECT_TRUE(queries.empty()) << "not before one query interval";
    clock.now += 1;
    dump.dump();
    ASSERT_EQ(1u, queries.size()) << "complete files only";
    // The query carries the 20-byte CID the catalogue gave the file.
    EXPECT_EQ(0, std::memcmp(f->m_cid.data(), queries[0].cid, 20));
    EXPECT_EQ(4000000u, queries[0].file_size);
    EXPECT_EQ(3000u, queries[0].uploaded_bytes);
    EXPECT_EQ(200u, queries[0].max_speed_kb);
    EXPECT_EQ(100u, queries[0].min_speed_kb);
    EXPECT_EQ(300u, queries[0].total_speed_kb);
    EXPECT_EQ(2u, queries[0].speed_session_num);

    accept = true;
    clock.now += 300;
    dump.dump();
    ASSERT_EQ(2u, queries.size());
    EXPECT_EQ(3000u, queries[1].uploaded_bytes) << "a refused query keeps its counts";
    clock.now += 300;
    dump.dump();
    ASSERT_EQ(3u, queries.size());
    // The accepted query in the previous round reset the interval counts, so this round reports
    // zero.
    EXPECT_EQ(0u, queries[2].uploaded_bytes);
    EXPECT_EQ(0u, queries[2].speed_session_num);
    EXPECT_EQ(3000u, f->m_stat.m_total_p2p50_uploaded) << "the totals stay";
}

// Without anybody to take the counts the query rounds still start them again, so that a file
// that uploaded once is closed when it has been idle for a while.
TEST_F(DumpP2PStatTest, FileThatUploadedIsClosedOnceIdleAfterAQueryRound) {
    // A real 1000-byte file is used, so open_file gets a descriptor to close later.
    const std::string path = dir.write("films/a.rmvb", std::string(1000, 'a'));
    catalogue.add_seedfile(test::make_record(path, 1000, 1, 1, settings), false);
    SeedFileInfo* f = catalogue.at(0);
    ASSERT_GE(f->open_file(), 0);
    f->m_stat.add_session(false, 0x0100000A, false, clock.app.steady_ms());
    // 700 bytes uploaded since the last round make the file count as active.
    f->m_stat.remove_session(false, 700);

    ConfigReader config;
    config.parse("distserver.p2pstat.dump.file=" + dir.path() + "/upload_stat_\n");
    DumpP2PStatHandler::Context ctx(record, catalogue, clock.app, level);
    // No query_file callback is set, yet the query round still clears the counts.
    ctx.file_query_interval_seconds = 300;
    DumpP2PStatHandler dump(DumpP2PStatHandler::Settings::from_config(config), std::move(ctx));
    // An empty snapshot name stops the timer writing a snapshot, so it only closes idle files.
    config.parse("distserver.seedfile.list.snapshot=\n");
    UpdateFileStatusTimer timer(UpdateFileStatusTimer::Settings::from_config(config), catalogue);
    test::FakeEventServer server;
    timer.set_event_server(&server);

    // At 299 seconds no round has run yet, so the 700 bytes still count and the timer leaves the
    // file open.
    clock.now += 299;
    dump.dump();
    timer.handle_timeout(0, nullptr);
    EXPECT_GE(f->m_file_handle, 0) << "uploads since the last round keep it open";
    // The round at 300 seconds clears the counts, and the timer then closes the now idle file. The
    // total of 700 bytes remains.
    clock.now += 1;
    dump.dump();
    timer.handle_timeout(0, nullptr);
    EXPECT_EQ(-1, f->m_file_handle);
    EXPECT_EQ(700u, f->m_stat.m_total_p2p50_uploaded);
}

TEST_F(DumpP2PStatTest, MetricsKeepCountingAcrossDumps) {
    // The quotes test label escaping: the file label holds the base name, with a backslash before
    // each quote.
    catalogue.add_seedfile(test::make_record("/films/a \"b\".rmvb", 4000000, 1, 1, settings),
                           false);
    SeedFileInfo* f = catalogue.at(0);
    f->m_stat.add_session(false, 0x0100000A, false, clock.app.steady_ms());
    f->m_stat.remove_session(false, 3000);
    f->m_peer_count = 4;
    record.add_session(false);
    record.add_uploaded(false, false, 3000, clock.app.steady_ms());
    auto dump = make();
    // Speed level 2 appears as distnode_speed_level 2. The three empty members hold the scan
    // record, the seed directories and the hub connection counts, which the next test fills.
    const UploadMetricsSources sources{record, *dump, catalogue, 2, {}, {}, {}};
    // Rendering before and after a dump gives the same figures, so the dump's reset of the
    // interval counts lowers no metric.
    const std::string before = render_upload_metrics(sources, clock.app.steady_ms());
    dump->dump();
    const std::string after = render_upload_metrics(sources, clock.app.steady_ms());

    for (const std::string& text : {before, after}) {
        EXPECT_NE(std::string::npos,
                  text.find("\ndistnode_upload_bytes_total{protocol=\"p2p50\"} 3000\n"))
            << text;
        EXPECT_NE(std::string::npos, text.find("\ndistnode_sessions_started_total 1\n"));
        EXPECT_NE(std::string::npos, text.find("\ndistnode_sessions 1\n"));
        EXPECT_NE(std::string::npos, text.find("\ndistnode_speed_level 2\n"));
        const std::string labels = "{cid=\"" + f->m_cid_hex + "\",file=\"a \\\"b\\\".rmvb\"}";
        EXPECT_NE(std::string::npos,
                  text.find("\ndistnode_file_upload_bytes_total" + labels + " 3000\n"))
            << text;
        EXPECT_NE(std::string::npos, text.find("\ndistnode_file_peers" + labels + " 4\n"));
    }
    // The TYPE line marks the byte count as a counter.
    EXPECT_NE(std::string::npos, before.find("# TYPE distnode_upload_bytes_total counter\n"));
}

TEST_F(DumpP2PStatTest, MetricsShowScanServiceSpaceAndHubConnections) {
    for (uint8_t id : {1, 2, 3}) {
        const std::string name = "/films/" + std::to_string(id) + ".rmvb";
        catalogue.add_seedfile(test::make_record(name, 4000000, id, id, settings), false);
    }
    ASSERT_NE(nullptr, catalogue.at(1));
    // One of three files is out of service, giving seed_files 3 and out_of_service 1.
    catalogue.at(1)->m_in_service = false;
    auto dump = make();
    UploadMetricsSources sources{record, *dump, catalogue, 0, {}, {}, {}};
    // stat 2 shows as a running scan. scan_index 3 and scan_block_index 40 appear as the done
    // counts.
    sources.scan.stat = 2;
    sources.scan.scan_num = 8;
    sources.scan.scan_index = 3;
    sources.scan.scan_block_num = 80;
    sources.scan.scan_block_index = 40;
    test::TempDir seed;
    // The second directory does not exist and must be left out of the output.
    sources.seed_dirs = {seed.path(), seed.path() + "/missing"};
    sources.hub_connects.succeeded = 5;
    sources.hub_connects.failed = 7;
    const std::string text = render_upload_metrics(sources, clock.app.steady_ms());

    for (const char* line :
         {"\ndistnode_seed_files 3\n", "\ndistnode_seed_files_out_of_service 1\n",
          "\ndistnode_scan_running 1\n", "\ndistnode_scan_files 8\n",
          "\ndistnode_scan_files_done 3\n", "\ndistnode_scan_file_blocks_done 40\n",
          "\ndistnode_hub_connects_total{result=\"ok\"} 5\n",
          "\ndistnode_hub_connects_total{result=\"failed\"} 7\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    const std::string labels = "{dir=\"" + seed.path() + "\"} ";
    // The free-space line and the size line must both be present for the existing directory.
    const size_t avail = text.find("\ndistnode_seed_dir_avail_bytes" + labels);
    const size_t size = text.find("\ndistnode_seed_dir_size_bytes" + labels);
    ASSERT_NE(std::string::npos, avail) << text;
    ASSERT_NE(std::string::npos, size) << text;
    EXPECT_GT(std::stoull(text.substr(size + labels.size() + 30)), 0u);
    EXPECT_EQ(std::string::npos, text.find("/missing")) << "an unreadable directory is left out";

    // A default scan record shows as not running, with zero files.
    sources.scan = ScanStatRecord();
    const std::string idle = render_upload_metrics(sources, clock.app.steady_ms());
    EXPECT_NE(std::string::npos, idle.find("\ndistnode_scan_running 0\n"));
    EXPECT_NE(std::string::npos, idle.find("\ndistnode_scan_files 0\n"));
}

// The status page's figures: the catalogue's files by state adding up to its size, the figures
// of the metrics beside them, and an hour of samples, the newest being now.
TEST_F(DumpP2PStatTest, StatusJsonCountsFilesByStateAndKeepsAnHour) {
    for (uint8_t id : {1, 2, 3, 4}) {
        const std::string name = "/films/" + std::to_string(id) + ".rmvb";
        catalogue.add_seedfile(test::make_record(name, 4000000, id, id, settings), false);
    }
    // File 0 is out of service and file 1 is a part file, which leaves two in service; the four
    // states add up to 4.
    catalogue.at(0)->m_in_service = false;
    catalogue.at(1)->m_is_part_file = true;
    record.add_session(false);
    record.add_uploaded(false, false, 3000, clock.app.steady_ms());
    auto dump = make();
    // Speed level 1 and hub connections of 7 succeeded and 2 failed.
    UploadMetricsSources sources{record, *dump, catalogue, 1, {}, {}, {7, 2}};
    sources.scan.stat = 2;
    sources.scan.scan_num = 8;
    sources.scan.scan_index = 3;

    StatusHistory history([] { return StatusSample(); });
    // Seventy samples, one interval apart, are added; each has its own index as its upload bytes.
    // That is more than the history keeps.
    for (uint64_t minute = 0; minute < 70; ++minute) {
        StatusSample s;
        s.at_ms = minute * StatusHistory::kIntervalMs;
        s.upload_bytes = minute;
        history.add(s);
    }
    // "Now" is one interval after the newest sample, at minute 70.
    const uint64_t now_ms = 70ull * StatusHistory::kIntervalMs;
    const nlohmann::json j =
        nlohmann::json::parse(render_status_json(sources, history.samples(), now_ms));

    EXPECT_EQ(4, j["files"]["total"]);
    EXPECT_EQ(2, j["files"]["in_service"]);
    EXPECT_EQ(1, j["files"]["part"]);
    EXPECT_EQ(1, j["files"]["out_of_service"]);
    EXPECT_EQ(3000, j["upload"]["bytes_total"]);
    EXPECT_EQ(1, j["sessions"]["open"]);
    EXPECT_EQ(1, j["sessions"]["speed_level"]);
    EXPECT_EQ(1, j["scan"]["running"]);
    EXPECT_EQ(8, j["scan"]["files"]);
    EXPECT_EQ(3, j["scan"]["files_done"]);
    EXPECT_EQ(7, j["hubs"]["connects_ok"]);
    EXPECT_EQ(2, j["hubs"]["connects_failed"]);
    const nlohmann::json& samples = j["history"]["samples"];
    // The history keeps minutes 9 to 69, plus one more entry for the present. The oldest, minute
    // 9, is 70 - 9 = 61 minutes old and carries 9 bytes.
    ASSERT_EQ(StatusHistory::kMaxSamples + 1, samples.size());
    EXPECT_EQ(61 * 60, samples.front()["age_seconds"]) << "the oldest kept is an hour old";
    EXPECT_EQ(9, samples.front()["upload_bytes"]);
    // The newest entry is the present, built from the live sources: 3000 bytes and 7 hub
    // connections.
    EXPECT_EQ(0, samples.back()["age_seconds"]);
    EXPECT_EQ(3000, samples.back()["upload_bytes"]);
    EXPECT_EQ(7, samples.back()["hub_connects_ok"]);
}

// answer() takes only the request head, so each case checks routing without a socket.
TEST(MetricsHttpServerTest, AnswersItsPagesOnly) {
    MetricsHttpServer server(
        {{"/metrics", {"text/plain", [] { return std::string("distnode_speed_level 0\n"); }}},
         {"/status.json", {"application/json", [] { return std::string("{}"); }}}});
    struct Case {
        const char* head;
        const char* status;
        bool body;
    };
    // A query string is ignored and an HTTP/1.0 request gets an HTTP/1.1 answer. HEAD gets the
    // status without the body. An unknown path gets 404, another method 405, and a line that is
    // not a request 400.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"GET /metrics?x=1 HTTP/1.0\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"HEAD /metrics HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\n", false},
        {"GET /other HTTP/1.1\r\n", "HTTP/1.1 404 Not Found\r\n", false},
        {"POST /metrics HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", false},
        {"nonsense\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string reply = server.answer(c.head);
        EXPECT_EQ(0u, reply.find(c.status)) << reply;
        EXPECT_EQ(c.body, reply.find("\r\n\r\ndistnode_speed_level 0\n") != std::string::npos);
    }
    // 23 is the length of "distnode_speed_level 0\n": HEAD reports the size of the body it leaves
    // out.
    EXPECT_NE(std::string::npos,
              server.answer("HEAD /metrics HTTP/1.1\r\n").find("Content-Length: 23\r\n"));
    EXPECT_EQ(0u, server.answer("GET /status.json HTTP/1.1\r\n")
                      .find("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
}

// An answer far larger than the socket buffers goes out in pieces as the reader takes it, on
// either event server.
TEST(MetricsHttpServerTest, LargeAnswerReachesASlowReaderWhole) {
    std::string body;
    // The body grows to about 8 MiB (8u << 20 = 8388608 bytes), far more than a socket takes at
    // once.
    for (int i = 0; body.size() < (8u << 20); ++i)
        body += "distnode_file_sessions{cid=\"" + std::to_string(i) + "\"} 1\n";
    // Both event mechanisms are built from the configuration, and both must deliver the same
    // bytes.
    for (const char* mechanism : {"select", "epoll"}) {
        SCOPED_TRACE(mechanism);
        ConfigReader config;
        config.parse(std::string("distserver.event.mechanism=") + mechanism + "\n");
        AppClock clock;
        std::unique_ptr<IOEventServer> server = EventServerFactory(config, clock).create();
        MetricsHttpServer metrics({{"/metrics", {"text/plain", [&body] { return body; }}}});
        // Port 0 lets the system choose a free port, which port() reads back.
        ASSERT_TRUE(metrics.open(0, *server));
        // The event loop runs on its own thread while this thread acts as the client. exit_loop
        // and join end it.
        std::thread loop([&] { server->run(); });

        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A 4096-byte receive buffer keeps the server's sends partial, so it must wait until it
        // can write again and carry on where it stopped.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(metrics.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(fd, request.data(), request.size(), 0));
        std::string reply;
        char buf[4096];
        // The client reads until recv returns 0, so the server must close the connection after the
        // answer.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
        ::close(fd);
        server->exit_loop();
        loop.join();

        const size_t head_end = reply.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, head_end) << reply.substr(0, 200);
        EXPECT_NE(std::string::npos,
                  reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"));
        // The whole body must arrive after the header, byte for byte.
        EXPECT_TRUE(reply.compare(head_end + 4, std::string::npos, body) == 0)
            << "received " << reply.size() - head_end - 4 << " of " << body.size();
    }
}

// Any local user can open the metrics port: connections held open without a whole request
// give their place to a scraper at once, and each is closed by the read time-out, also when
// it trickles bytes in.
TEST(MetricsHttpServerTest, HeldConnectionsNeitherKeepAScraperOutNorStayOpen) {
    auto connect_to = [](uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        return fd;
    };
    // Whether the server ends the connection before the deadline, sending a byte now and then.
    auto closed_by_server = [](int fd) {
        // Sends a byte up to twice a second so the connection never goes quiet. End of stream or a
        // recv error counts as closed. After 30 seconds the helper gives up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            ::send(fd, "x", 1, MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) == 1) {
                char c;
                const ssize_t n = ::recv(fd, &c, 1, 0);
                if (n <= 0)
                    return true;
            }
        }
        return false;
    };
    for (const char* mechanism : {"select", "epoll"}) {
        SCOPED_TRACE(mechanism);
        ConfigReader config;
        config.parse(std::string("distserver.event.mechanism=") + mechanism + "\n");
        AppClock clock;
        std::unique_ptr<IOEventServer> server = EventServerFactory(config, clock).create();
        MetricsHttpServer metrics(
            {{"/metrics", {"text/plain", [] { return std::string("up 1\n"); }}}});
        ASSERT_TRUE(metrics.open(0, *server));
        std::thread loop([&] { server->run(); });

        std::vector<int> held;
        // Fills every client slot with a connection that sent only the start of a request.
        for (size_t i = 0; i < MetricsHttpServer::kMaxClients; ++i) {
            held.push_back(connect_to(metrics.port()));
            ASSERT_EQ(4, ::send(held.back(), "GET ", 4, MSG_NOSIGNAL));
        }
        // One connection more than kMaxClients. It must still be answered, so a held connection
        // has to give up its place.
        const int scraper = connect_to(metrics.port());
        const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(scraper, request.data(), request.size(), MSG_NOSIGNAL));
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = ::recv(scraper, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
        ::close(scraper);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_NE(std::string::npos, reply.find("\r\n\r\nup 1\n")) << reply;

        // The server must close each held connection, even though bytes keep trickling in.
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_TRUE(closed_by_server(held[i])) << "held connection " << i;
            ::close(held[i]);
        }
        server->exit_loop();
        loop.join();
    }
}

TEST(UpdateFileStatusTimerTest, SnapshotIsRewrittenWholeAndEmptyForAnEmptyCatalogue) {
    test::TempDir dir;
    test::TestClock clock;
    auto settings = test::make_settings(clock);
    SeedFileList catalogue{settings};
    catalogue.add_seedfile(test::make_record("/films/a.rmvb", 1000, 1, 1, settings), false);
    catalogue.add_seedfile(test::make_record("/films/b.rmvb", 2000, 2, 2, settings), false);
    // Window start 1000 and length 500 appear as [1000-500]; the first file's unset window shows
    // as [0-0].
    catalogue.at(1)->m_window_start = 1000;
    catalogue.at(1)->m_window_length = 500;
    ConfigReader config;
    // An interval of 7 seconds is armed as 7000 ms.
    config.parse("distserver.seedfile.list.snapshot=" + dir.path() +
                 "/snapshot\ndistserver.file.status.update.interval.seconds=7\n");
    UpdateFileStatusTimer timer(UpdateFileStatusTimer::Settings::from_config(config), catalogue);
    test::FakeEventServer server;
    timer.set_event_server(&server);
    const std::string a = catalogue.at(0)->m_cid_hex;
    const std::string b = catalogue.at(1)->m_cid_hex;

    // Each line holds the CID in hex, the size, the path and the window, in catalogue order.
    timer.handle_timeout(0, nullptr);
    EXPECT_EQ(std::vector<int32_t>{7000}, server.added_timers);
    EXPECT_EQ(a + ", 1000, /films/a.rmvb, [0-0]\n" + b + ", 2000, /films/b.rmvb, [1000-500]\n",
              test::read_whole_file(dir.path() + "/snapshot"));

    // Removing a file and firing again rewrites the whole snapshot instead of appending to it.
    catalogue.remove_seedfile(0);
    timer.handle_timeout(0, nullptr);
    EXPECT_EQ(b + ", 2000, /films/b.rmvb, [1000-500]\n",
              test::read_whole_file(dir.path() + "/snapshot"));

    // With no file left, the snapshot still exists but is empty.
    catalogue.remove_seedfile(0);
    timer.handle_timeout(0, nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/snapshot"));
    EXPECT_EQ(0u, std::filesystem::file_size(dir.path() + "/snapshot"));
}

TEST(UpdateFileStatusTimerTest, IdleFilesAreClosed) {
    test::TempDir dir;
    test::TestClock clock;
    auto settings = test::make_settings(clock);
    SeedFileList catalogue{settings};
    const std::string path = dir.write("films/a.rmvb", std::string(1000, 'a'));
    catalogue.add_seedfile(test::make_record(path, 1000, 1, 1, settings), false);
    ASSERT_GE(catalogue.at(0)->open_file(), 0);
    ConfigReader config;
    config.parse("distserver.seedfile.list.snapshot=\n");
    UpdateFileStatusTimer timer(UpdateFileStatusTimer::Settings::from_config(config), catalogue);
    test::FakeEventServer server;
    timer.set_event_server(&server);
    // A file with no uploads is closed on the first firing, so m_file_handle becomes -1.
    timer.handle_timeout(0, nullptr);
    EXPECT_EQ(-1, catalogue.at(0)->m_file_handle);
    // The empty snapshot name leaves only the films directory.
    EXPECT_EQ(std::set<std::string>{"films"}, files_in(dir.path())) << "no snapshot when unnamed";
}

TEST(ReportRcTimeoutHandlerTest, FiresOnceAfterTheReportInterval) {
    struct Case {
        const char* config;
        int32_t interval_ms;
    };
    // Minutes become milliseconds: 2 gives 120000. A missing value or 0 falls back to 60 minutes,
    // 3600000. 99999 minutes is 5999940000 ms, too large for int32, so it is clamped to
    // 2147483647.
    const Case cases[] = {{"distserver.reportrc.interval.minutes=2\n", 120000},
                          {"", 3600000},
                          {"distserver.reportrc.interval.minutes=0\n", 3600000},
                          {"distserver.reportrc.interval.minutes=99999\n", 2147483647}};
    for (const Case& c : cases) {
        ConfigReader config;
        config.parse(c.config);
        ReportRcTimeoutHandler handler(
            HubSharedSettings::from_config(config).reportrc_interval_minutes);
        EXPECT_EQ(c.interval_ms, handler.interval_ms()) << c.config;
    }
    ReportRcTimeoutHandler handler(60);
    test::FakeEventServer server;
    handler.set_event_server(&server);
    test::LogCapture log("ReportRcTimeoutHandler");
    handler.handle_timeout(0, nullptr);
    EXPECT_TRUE(log.contains("start report-rc thread now."));
    // The handler fires once: it logs the start and arms no further timer.
    EXPECT_TRUE(server.added_timers.empty()) << "never armed again";
}

TEST(FinishingStatTest, LinesAccumulateInTheDaysFile) {
    test::TempDir dir;
    const time_t now = test::local_time(2010, 1, 1, 12, 0, 0);
    // Each call appends one line to the file named by the prefix plus the date of its time, so the
    // second call at now + 5 reads 12:00:05.
    EXPECT_TRUE(write_finishing_stat(dir.path() + "/finish_", "/films/a.rmvb", 1000, 900, now));
    EXPECT_TRUE(write_finishing_stat(dir.path() + "/finish_", "/films/b.rmvb", 2000, 0, now + 5));
    EXPECT_EQ(
        "[20100101 12:00:00] - [/films/a.rmvb,1000] - [900] \n"
        "[20100101 12:00:05] - [/films/b.rmvb,2000] - [0] \n",
        test::read_whole_file(dir.path() + "/finish_20100101"));
    test::LogCapture log("FinishingStat");
    // An empty prefix fails and logs; a prefix inside a missing directory also fails.
    EXPECT_FALSE(write_finishing_stat("", "/films/a.rmvb", 1000, 900, now));
    EXPECT_TRUE(log.contains("finishing stat filename is empty!"));
    EXPECT_FALSE(write_finishing_stat(dir.path() + "/missing/finish_", "/films/a.rmvb", 1, 1, now));
}

}  // namespace
}  // namespace tarn
