#include "hashing/Sha1Lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/Text.h"
#include "hashing/Hash.h"

namespace tarn {
namespace {

// Lengths around the padding's edges (55/56 bytes left in the last block: one end block or
// two) and whole blocks; counts below the vector threshold, a partly filled and a full set of
// lanes. Each lane starts at its own unaligned offset, so no two lanes hash the same bytes.
TEST(Sha1LanesTest, EveryLaneEqualsPlainSha1OverATableOfLengthsAndCounts) {
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(16 * 5000 + 64);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    for (bool vector : {true, false}) {
        for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 4999u}) {
            for (size_t count : {1u, 3u, 4u, 9u, 16u}) {
                SCOPED_TRACE(std::to_string(len) + " bytes, " + std::to_string(count) +
                             (vector ? " lanes, vector" : " lanes, plain"));
                const uint8_t* data[kSha1Lanes];
                uint8_t digests[kSha1Lanes][20];
                uint8_t* out[kSha1Lanes];
                for (size_t i = 0; i < count; ++i) {
                    data[i] = bytes.data() + 5000 * i + i % 7;
                    out[i] = digests[i];
                }
                sha1_lanes(data, count, len, out, vector);
                for (size_t i = 0; i < count; ++i) {
                    uint8_t want[20];
                    sha1(data[i], len, want);
                    EXPECT_EQ(hex_encode(want, 20), hex_encode(digests[i], 20)) << "lane " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarn
