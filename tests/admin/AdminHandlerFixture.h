#pragma once
// A server's catalogue in a temporary directory for the admin handler tests: seeds/ (the seed
// directory), pub/ (the collect directory), sysfile/, the publishing settings, the two lists, an
// idle file mover and hooks that record what is announced to the hub reporting and reported.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admincommand/AdminCmdDeleteFiles.h"
#include "common/DynamicConfiguration.h"
#include "distserver/admin/AdminCommandHandler.h"
#include "distserver/admin/AdminContext.h"
#include "distserver/admin/AdminSettings.h"
#include "distserver/catalogue/MvFileThread.h"
#include "distserver/catalogue/SeedFileList.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"

namespace tarn::test {

class AdminHandlerFixture {
public:
    AdminHandlerFixture()
        : dyna(dir.path() + "/conf/distfiles.conf"),
          settings(make_catalogue_settings()),
          seeds(settings),
          candidates(settings),
          context(seeds, candidates, dyna) {
        admin.pub_dir = dir.path() + "/pub/";
        admin.seed_dirs = {dir.path() + "/seeds"};
        dir.write("pub/.keep", "");
        dir.write("sysfile/.keep", "");
        context.mover = &mover;
        context.write_finishing_stat = [this](const std::string& name, uint64_t size,
                                              uint64_t bytes) {
            finishing.push_back({name, size, bytes});
            return true;
        };
        context.report_deleted_file = [this](const AdminDelFileEntry& e) { deleted.push_back(e); };
    }

    // Built on first use, so that a test can change the settings before.
    AdminCommandHandler& handler() {
        if (!m_handler)
            m_handler = std::make_unique<AdminCommandHandler>(admin, context);
        return *m_handler;
    }

    std::string seed_path(const std::string& name) const { return dir.path() + "/seeds/" + name; }
    std::string pub_path(const std::string& name) const { return dir.path() + "/pub/" + name; }

    // A record of `list` for a sparse file of that size under seeds/.
    SeedFileInfo& add(SeedFileList& list, const std::string& name, uint64_t size, uint8_t cid,
                      uint8_t gcid, bool part = false) {
        const std::string path = make_sparse_file(seed_path(name), size, name);
        list.add_seedfile(make_record(path, size, cid, gcid, settings, part), false);
        return *list.at(list.find_by_cid(size, make_id(cid).data()));
    }

    struct Announced {
        uint64_t size;
        ContentId cid;
    };
    struct Finishing {
        std::string name;
        uint64_t size;
        uint64_t bytes;
    };

    TempDir dir;
    TestClock clock;
    DynamicConfiguration dyna;
    std::shared_ptr<CatalogueSettings> settings;
    SeedFileList seeds;
    SeedFileList candidates;
    MvFileThread mover;  // never started: a hand-over stays queued
    AdminSettings admin;
    AdminContext context;
    std::vector<Announced> announced;
    std::vector<Finishing> finishing;
    std::vector<AdminDelFileEntry> deleted;

private:
    std::shared_ptr<CatalogueSettings> make_catalogue_settings() {
        auto s = make_settings(clock);
        s->system_file_path = dir.path() + "/sysfile/";
        s->dyna_conf = &dyna;
        // The catalogue announces what it publishes; the server passes it to the hub reporting.
        s->announce_published_file = [this](const SeedFileInfo& r) {
            announced.push_back({r.m_file_size, r.m_cid});
        };
        return s;
    }

    std::unique_ptr<AdminCommandHandler> m_handler;
};

}  // namespace tarn::test
