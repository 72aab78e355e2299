#pragma once
// Shared by the catalogue tests: settings with a clock the test moves, and identifiers built
// from a small number so that their order is obvious.
#include <cstdint>
#include <memory>
#include <string>

#include "distserver/catalogue/CatalogueSettings.h"
#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn::test {

struct TestClock {
    int64_t now = 1262347200;  // 2010-01-01 12:00:00 UTC
};

inline std::shared_ptr<CatalogueSettings> make_settings(TestClock& clock) {
    auto s = std::make_shared<CatalogueSettings>();
    s->clock = [&clock] { return clock.now; };
    return s;
}

// 20 bytes: first byte `first`, the rest `fill`.
inline ContentId make_id(uint8_t first, uint8_t fill = 0) {
    ContentId id;
    id.fill(fill);
    id[0] = first;
    return id;
}

inline std::unique_ptr<SeedFileInfo> make_record(const std::string& path, uint64_t size,
                                                 uint8_t cid, uint8_t gcid,
                                                 std::shared_ptr<const CatalogueSettings> settings,
                                                 bool part = false) {
    const ContentId c = make_id(cid);
    const ContentId g = make_id(gcid, 0xEE);
    return std::make_unique<SeedFileInfo>("666", path, size, c.data(), g.data(), part,
                                          std::move(settings));
}

// A file of the given size, mostly unallocated (zeros), starting with `marker` so that files of
// equal size get different identifiers.
std::string make_sparse_file(const std::string& path, uint64_t size,
                             const std::string& marker = std::string());

}  // namespace tarn::test
