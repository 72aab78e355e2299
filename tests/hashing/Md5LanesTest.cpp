#include "hashing/Md5Lanes.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/Text.h"
#include "hashing/Hash.h"

namespace tarn {
namespace {

std::string md5_hex(const uint8_t* data, size_t len) {
    uint8_t d[16];
    md5(data, len, d);
    return hex_encode(d, 16);
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(n);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

class Md5LanesForms : public ::testing::TestWithParam<bool> {};

// Every lane busy at once, each with a length of the table (padding edges, block sizes, odd
// tails), so that lanes of different lengths leave the vector steps at different points.
TEST_P(Md5LanesForms, EveryLaneEqualsPlainMd5OverATableOfLengths) {
    const std::vector<size_t> lengths = {0,     1,      55,   56,    57,     63,   64,
                                         65,    119,    120,  128,   4095,   4096, 16384,
                                         65536, 262144, 2097, 99999, 1000003};
    const std::vector<uint8_t> data = random_bytes(1000003, 7);
    for (size_t first = 0; first < lengths.size(); first += Md5Lanes::kLanes) {
        Md5Lanes lanes(GetParam());
        std::vector<std::array<uint8_t, 16>> out(Md5Lanes::kLanes);
        std::vector<size_t> used;
        for (size_t i = first; i < lengths.size() && used.size() < Md5Lanes::kLanes; ++i) {
            const int lane = lanes.open_lane();
            ASSERT_GE(lane, 0);
            // Each lane's bytes start elsewhere in the data, and none is 64-byte aligned.
            lanes.update(lane, data.data() + (i % 7), lengths[i] - std::min(lengths[i], i % 7));
            lanes.finish(lane, out[lane].data());
            used.push_back(i);
        }
        lanes.run();
        for (size_t k = 0; k < used.size(); ++k) {
            const size_t i = used[k];
            const size_t len = lengths[i] - std::min(lengths[i], i % 7);
            EXPECT_EQ(hex_encode(out[k].data(), 16), md5_hex(data.data() + (i % 7), len))
                << "length " << len;
        }
    }
}

// Lanes fed in random pieces over several runs, some finished mid-stream (as VOD pieces are)
// and started again, lanes closed and reopened: each digest equals the plain MD5 of its bytes.
TEST_P(Md5LanesForms, PiecesFinishedMidStreamOverSeveralRuns) {
    const std::vector<uint8_t> data = random_bytes(400000, 11);
    std::mt19937 rng(3);
    Md5Lanes lanes(GetParam());
    struct Stream {
        int lane;
        size_t start, pos, end;
        std::vector<std::pair<size_t, size_t>> pieces;  // start, length of each finished piece
        std::vector<std::array<uint8_t, 16>> digests;
    };
    std::vector<Stream> streams;
    for (int s = 0; s < 12; ++s) {
        const size_t start = rng() % 1000;
        streams.push_back({lanes.open_lane(), start, start, start + rng() % 300000, {}, {}});
        streams.back().digests.reserve(64);
    }
    for (int round = 0; round < 30; ++round) {
        for (Stream& s : streams) {
            size_t n = std::min<size_t>(s.end - s.pos, rng() % 3 == 0 ? rng() % 70 : rng() % 30000);
            lanes.update(s.lane, data.data() + s.pos, n);
            s.pos += n;
            if (rng() % 4 == 0 || (round == 29 && s.pos == s.end)) {
                const size_t begun =
                    s.pieces.empty() ? s.start : s.pieces.back().first + s.pieces.back().second;
                s.pieces.emplace_back(begun, s.pos - begun);
                s.digests.emplace_back();
                lanes.finish(s.lane, s.digests.back().data());
            }
        }
        lanes.run();
    }
    for (const Stream& s : streams) {
        for (size_t i = 0; i < s.pieces.size(); ++i) {
            EXPECT_EQ(hex_encode(s.digests[i].data(), 16),
                      md5_hex(data.data() + s.pieces[i].first, s.pieces[i].second))
                << "lane " << s.lane << " piece " << i;
        }
    }
    // A closed lane is handed out again with a fresh digest.
    lanes.close_lane(streams[0].lane);
    const int again = lanes.open_lane();
    EXPECT_EQ(again, streams[0].lane);
    uint8_t d[16];
    lanes.update(again, data.data(), 100);
    lanes.finish(again, d);
    lanes.run();
    EXPECT_EQ(hex_encode(d, 16), md5_hex(data.data(), 100));
}

INSTANTIATE_TEST_SUITE_P(VectorAndPlain, Md5LanesForms, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "VectorWhereAvailable" : "Plain";
                         });

}  // namespace
}  // namespace tarn
