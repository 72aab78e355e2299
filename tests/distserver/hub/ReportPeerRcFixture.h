#pragma once
// The resource report thread's tests: three fake resource hubs on 127.0.0.1 that accept every
// report until a test says otherwise, and the thread's settings pointing at them with the files
// it keeps in the test's directory.
#include <cstdint>

#include "HubTestSupport.h"
#include "distserver/hub/ReportPeerRcThread.h"
#include "support/FakeP2SServer.h"

namespace tarn::test {

class ReportPeerRcFixture : public HubFixture {
public:
    // Short enough that a test of the retries ends in well under a second.
    static inline const ReportPeerRcThread::Timeouts kShort{1000, 300, 50};

    FakeP2SServer hubs[3] = {FakeP2SServer(FakeP2SServer::Dialect::p2ps),
                             FakeP2SServer(FakeP2SServer::Dialect::p2ps),
                             FakeP2SServer(FakeP2SServer::Dialect::p2ps)};

    ReportPeerRcFixture() {
        for (FakeP2SServer& hub : hubs)
            hub.set_default_reply(answer(1));
    }

    // A hub's answer to a REPORTRCLIST: 1 accepted, 0 refused.
    static FakeP2SServer::Reply answer(uint8_t result) {
        return FakeP2SServer::Reply::p2ps(54, {result});
    }

    ReportPeerRcSettings report_settings() {
        ReportPeerRcSettings s;
        for (int h = 0; h < 3; ++h)
            s.hubs[h] = HubEndpoint("127.0.0.1", hubs[h].port());
        s.upload_port = 8123;
        s.product_flag = 4;
        s.snapshot_file = dir.path() + "/snapshot";
        s.recently_log_file = dir.path() + "/recently.log";
        s.cid_list_file = dir.path() + "/seedfilelist.dat";
        s.sts.only_media_file = false;
        return s;
    }
};

}  // namespace tarn::test
