// Snapshots of the catalogue taken by the hub threads while the main thread changes it.
#include "distserver/hub/CatalogueSnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "HubTestSupport.h"

using namespace tarn;

namespace {

// A record that comes and goes in front of all others shifts every position; a snapshot still
// holds each record that stayed exactly once.
TEST(CatalogueSnapshot, RecordsThatStayAreInEverySnapshotOnceWhileOthersComeAndGo) {
    test::HubFixture f;
    constexpr int kFixed = 200;
    for (int i = 0; i < kFixed; ++i) {
        f.catalogue.add_seedfile(
            test::make_record("/films/f" + std::to_string(i) + ".rmvb", 5000000 + i,
                              static_cast<uint8_t>(i), 1, f.settings),
            false);
    }
    const ContentId moving = test::make_id(0xFE);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        while (!done) {
            f.catalogue.add_seedfile(
                test::make_record("/films/moving.rmvb", 1000, 0xFE, 2, f.settings), false);
            f.catalogue.remove_seedfile(f.catalogue.find_by_cid(1000, moving.data()));
        }
    });
    int bad = 0;
    for (int n = 0; n < 1000; ++n) {
        std::map<uint64_t, int> seen;
        for (const HubFileEntry& e : CatalogueSnapshot::take(f.catalogue))
            ++seen[e.file_size];
        seen.erase(1000);
        bool whole = seen.size() == static_cast<size_t>(kFixed);
        for (const auto& [size, count] : seen)
            whole = whole && count == 1 && size >= 5000000 && size < 5000000 + kFixed;
        bad += whole ? 0 : 1;
    }
    done = true;
    changer.join();
    EXPECT_EQ(bad, 0) << "snapshots that missed or repeated a record";
}

}  // namespace
