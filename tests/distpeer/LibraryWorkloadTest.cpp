// The library load's requests: the same seed asks the same ranges everywhere, ranges are
// aligned and inside their film, and a few films get most of the requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "distpeer/LibraryLoad.h"

namespace tarn::peer {
namespace {

constexpr uint64_t kRequest = 262144;

std::vector<std::pair<size_t, uint64_t>> draws(const LibraryWorkload& w, uint64_t seed, int peer,
                                               int n) {
    LibraryWorkload::Rng rng = LibraryWorkload::peer_rng(seed, peer);
    std::vector<std::pair<size_t, uint64_t>> out;
    for (int i = 0; i < n; ++i) {
        const size_t film = w.pick_film(rng);
        out.emplace_back(film, w.pick_range(film, rng).offset);
    }
    return out;
}

TEST(LibraryWorkloadTest, OneSeedGivesOneSequenceOnEveryMachine) {
    const LibraryWorkload w(std::vector<uint64_t>(32, 256u << 20), kRequest, 1.0);
    const auto first = draws(w, 7, 3, 1000);
    EXPECT_EQ(first, draws(w, 7, 3, 1000));
    EXPECT_NE(first, draws(w, 7, 4, 1000));
    EXPECT_NE(first, draws(w, 8, 3, 1000));
    // Pinned: the generator and the seeding are the standard's, so recorded runs stay
    // comparable across machines and compilers.
    const std::vector<std::pair<size_t, uint64_t>> pinned = draws(w, 1, 0, 3);
    const std::vector<std::pair<size_t, uint64_t>> expected = {
        {11, 596u * kRequest}, {17, 368u * kRequest}, {19, 156u * kRequest}};
    EXPECT_EQ(expected, pinned);
}

TEST(LibraryWorkloadTest, RangesAreAlignedInsideTheFilmAndReachItsEnd) {
    // 2.5 requests long: three ranges, the last one half a request.
    const uint64_t size = kRequest * 5 / 2;
    const LibraryWorkload w({size, 1}, kRequest, 0.0);
    LibraryWorkload::Rng rng = LibraryWorkload::peer_rng(1, 0);
    std::set<uint64_t> offsets;
    for (int i = 0; i < 200; ++i) {
        const Range r = w.pick_range(0, rng);
        EXPECT_EQ(0u, r.offset % kRequest);
        EXPECT_EQ(std::min(kRequest, size - r.offset), r.length);
        offsets.insert(r.offset);
        const Range tiny = w.pick_range(1, rng);
        EXPECT_EQ(0u, tiny.offset);
        EXPECT_EQ(1u, tiny.length);
    }
    EXPECT_EQ((std::set<uint64_t>{0, kRequest, 2 * kRequest}), offsets);
}

TEST(LibraryWorkloadTest, FilmsAreAskedForByTheirRank) {
    const int films = 32, n = 200000;
    double harmonic = 0;
    for (int k = 1; k <= films; ++k) {
        harmonic += 1.0 / k;
    }
    struct Case {
        double skew;
        double first_share;  // expected share of the first film
        double last_share;   // and of the last
    };
    for (const Case c :
         {Case{1.0, 1 / harmonic, 1 / (films * harmonic)}, Case{0.0, 1.0 / films, 1.0 / films}}) {
        const LibraryWorkload w(std::vector<uint64_t>(films, 1u << 20), kRequest, c.skew);
        LibraryWorkload::Rng rng = LibraryWorkload::peer_rng(5, 0);
        std::vector<int> count(films);
        for (int i = 0; i < n; ++i) {
            ++count[w.pick_film(rng)];
        }
        SCOPED_TRACE(c.skew);
        EXPECT_NEAR(c.first_share, double(count[0]) / n, c.first_share * 0.05);
        EXPECT_NEAR(c.last_share, double(count[films - 1]) / n, c.last_share * 0.1);
        if (c.skew > 0) {
            // A few hot films and a long tail: the top four take about half.
            EXPECT_GT(count[0], count[1]);
            EXPECT_GT(count[1], count[3]);
            EXPECT_GT(count[0] + count[1] + count[2] + count[3], n * 45 / 100);
        }
    }
}

TEST(LibraryWorkloadTest, FilmListNeedsGcidSizeAndPathOnEveryLine) {
    const std::string path = ::testing::TempDir() + "films." + std::to_string(::getpid());
    const std::string gcid(40, 'A');
    struct Case {
        std::string text;
        size_t films;  // 0: refused
    };
    for (const Case& c : {Case{gcid + " 100 /a.rmvb\n" + gcid + " 7 /b.rmvb\n", 2},
                          Case{gcid + " 100\n", 0}, Case{gcid.substr(1) + " 100 /a.rmvb\n", 0},
                          Case{gcid + " 0 /a.rmvb\n", 0}, Case{"", 0}}) {
        std::ofstream(path) << c.text;
        std::vector<LibraryFilm> films;
        std::string error;
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.films > 0, read_film_list(path, films, error)) << error;
        if (c.films > 0) {
            ASSERT_EQ(c.films, films.size());
            EXPECT_EQ(7u, films[1].size);
            EXPECT_EQ("/b.rmvb", films[1].path);
            EXPECT_EQ(0xAA, films[1].gcid[19]);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace tarn::peer
