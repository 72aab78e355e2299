#pragma once
// The BCID inserter's tests: a fake BCID hub on 127.0.0.1 that accepts every INSERTBCID, a
// system file directory of the test's own and the inserter's settings pointing at both.
#include <filesystem>
#include <string>

#include "HubTestSupport.h"
#include "distserver/hub/InsertServerRcHandler.h"
#include "support/FakeP2SServer.h"

namespace tarn::test {

class InsertServerRcFixture : public HubFixture {
public:
    // Short enough that a test of the retries ends in well under a second.
    static inline const InsertServerRcHandler::Timeouts kShort{1000, 300, 50};

    FakeP2SServer hub;
    std::string sysfile = dir.path() + "/sysfile/";

    InsertServerRcFixture() {
        std::filesystem::create_directories(sysfile);
        hub.set_reply(2013, FakeP2SServer::Reply::p2s_typed(2014, {1}));
    }

    InsertServerRcSettings insert_settings() {
        InsertServerRcSettings s;
        s.allowed = true;
        s.hub = HubEndpoint("127.0.0.1", hub.port());
        s.system_file_path = sysfile;
        s.hub_url_prefix = "http://hub.example/";
        return s;
    }
};

}  // namespace tarn::test
