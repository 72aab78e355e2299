// The hub threads built together from the configuration, and the catalogue's announcements
// reaching their queues.
#include "distserver/hub/HubReporting.h"

#include <gtest/gtest.h>

#include "HubTestSupport.h"
#include "common/ConfigReader.h"
#include "distserver/hub/HubSharedSettings.h"

using namespace tarn;

namespace {

// Mixes the gtest base with HubFixture, so context() and settings are members of every test.
class HubReportingTest : public ::testing::Test, public test::HubFixture {};

TEST_F(HubReportingTest, EveryKeyIsReadOnceIntoTheThreadsSettings) {
    ConfigReader config;
    // Each key maps to one settings field of the three threads. The empty recently.log.file value
    // checks that an empty value is read as given.
    config.parse(
        "distserver.phub.server=127.0.0.2\n"
        "distserver.tel.phub.server=127.0.0.3\n"
        "distserver.cnc.phub.server=127.0.0.4\n"
        "distserver.phub.server.port=8080\n"
        "distserver.reportrc.cnc.tel=1\n"
        "distserver.reportrc.maxfile.onetime=12\n"
        "distserver.reportrc.interval.minutes=5\n"
        "distserver.save2file.interval.minutes=2\n"
        "distserver.reportrc.action.queue.capacity=7\n"
        "distserver.reportrc.recently.log.file=\n"
        "distserver.reportrc.totally.report.snapshot=../stat/snap\n"
        "distserver.allow.report.vod.resource=1\n"
        "distserver.tel.sts.server=127.0.0.5\n"
        "distserver.sts.port=81\n"
        "distserver.ping.protocol.version=48\n"
        "distserver.ping.intervals=30\n"
        "distserver.ping.server=127.0.0.6\n"
        "distserver.ping.server.port=3000\n"
        "distserver.tracker.server=127.0.0.7\n"
        "distserver.tracker.server.port=3001\n"
        "distserver.hub.server=127.0.0.8\n"
        "distserver.hub.server.port=3002\n"
        "distserver.insert.serverrc.to.hub.allowed=1\n");
    HubSharedSettings shared = HubSharedSettings::from_config(config);
    // These values do not come from this configuration; they are set on the shared settings by
    // hand and must reach the threads unchanged.
    shared.upload_port = 8123;
    shared.product_major_version = 6;
    shared.product_build_number = 7;
    shared.hub_url_prefix = "http://hub.example/";
    HubReporting hub(config, shared, context());

    const ReportPeerRcSettings& r = hub.report_thread().settings();
    // The three hub addresses come from separate keys, in the order plain, tel, cnc. The single
    // port key reaches the cnc entry.
    EXPECT_EQ(r.hubs[0].address, "127.0.0.2");
    EXPECT_EQ(r.hubs[1].address, "127.0.0.3");
    EXPECT_EQ(r.hubs[2].address, "127.0.0.4");
    EXPECT_EQ(r.hubs[2].port, 8080);
    EXPECT_TRUE(r.report_cnc_tel);
    EXPECT_EQ(r.maxfile_onetime, 12);
    EXPECT_EQ(r.interval_minutes, 5);
    EXPECT_EQ(r.save2file_interval_minutes, 2);
    EXPECT_EQ(r.action_queue_capacity, 7);
    EXPECT_EQ(r.recently_log_file, "");
    EXPECT_EQ(r.snapshot_file, "../stat/snap");
    EXPECT_EQ(r.allow_report_vod_resource, 1);
    EXPECT_EQ(r.upload_port, 8123);
    // Only the tel STS key is given, yet both STS entries carry its address, and
    // distserver.sts.port reaches the cnc entry.
    EXPECT_EQ(r.sts.tel_sts.address, "127.0.0.5");
    EXPECT_EQ(r.sts.cnc_sts.address, "127.0.0.5");
    EXPECT_EQ(r.sts.cnc_sts.port, 81);

    const PingSettings& p = hub.ping_thread().settings();
    EXPECT_EQ(p.ping_protocol_version, 48);
    EXPECT_EQ(p.ping_interval_seconds, 30);
    EXPECT_EQ(p.ping_server.address, "127.0.0.6");
    EXPECT_EQ(p.ping_server.port, 3000);
    EXPECT_EQ(p.tracker.address, "127.0.0.7");
    EXPECT_EQ(p.tracker.port, 3001);
    EXPECT_EQ(p.hub.address, "127.0.0.8");
    // Major 6 sits in the upper 16 bits and build 7 in the lower 16: 0x0006 and 0x0007 give
    // 0x00060007.
    EXPECT_EQ(p.product_version, 0x00060007u);
    EXPECT_EQ(p.allow_report_vod_resource, 1);

    const InsertServerRcSettings& i = hub.insert_handler().settings();
    EXPECT_TRUE(i.allowed);
    EXPECT_EQ(i.hub.port, 3002);
    // Major 6 and build 7 appear again in the low bytes, under a top byte of 0x04.
    EXPECT_EQ(i.product_tag, 0x04060007u);
    EXPECT_EQ(i.hub_url_prefix, "http://hub.example/");
}

TEST_F(HubReportingTest, AnnouncedFilesReachBothQueuesAndPartFilesDoNot) {
    ConfigReader config;
    config.parse("distserver.insert.serverrc.to.hub.allowed=1\n");
    // The insert handler is allowed, so both it and the report thread take announcements.
    HubReporting hub(config, HubSharedSettings(), context());
    auto complete = test::make_record("/films/a.rmvb", 1000000, 1, 1, settings);
    auto part = test::make_record("/films/b.rmvb", 2000000, 2, 2, settings, true);
    // The complete file, announced as published, is queued by both threads. The part file, marked
    // by make_record's trailing true and announced as added, reaches neither, so each queue holds
    // exactly one entry.
    hub.announce_published(*complete);
    hub.announce_added(*part);
    EXPECT_EQ(hub.report_thread().queue_size(), 1);
    EXPECT_EQ(hub.insert_handler().queue_size(), 1);
}

}  // namespace
