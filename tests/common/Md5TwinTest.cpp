#include "common/Md5Twin.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/Hash.h"
#include "common/Utility.h"

namespace tarn {
namespace {

std::string md5_hex(const uint8_t* data, size_t len) {
    uint8_t d[16];
    md5(data, len, d);
    return hex_encode(d, 16);
}

// Random bytes given in random pieces, the second digest finished at random points (and at
// block edges, and twice in a row): every digest equals the library's MD5 of the same bytes.
TEST(Md5Twin, DigestsEqualStandardMd5InBothForms) {
    std::mt19937 rng(42);
    std::vector<uint8_t> data(300000);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (bool vector : {true, false}) {
        SCOPED_TRACE(vector ? "vector form (where available)" : "one after the other");
        for (int round = 0; round < 20; ++round) {
            Md5Twin twin(vector);
            size_t pos = 0, piece_start = 0;
            const size_t length = rng() % data.size();
            while (pos < length) {
                size_t n = std::min<size_t>(length - pos, rng() % 3 == 0 ? rng() % 70 : rng() % 20000);
                twin.update(data.data() + pos, n);
                pos += n;
                const unsigned pick = rng() % 8;
                if (pick == 0 || (pick == 1 && pos % 64 == 0)) {
                    uint8_t d[16];
                    twin.finish_second(d);
                    ASSERT_EQ(hex_encode(d, 16), md5_hex(data.data() + piece_start, pos - piece_start));
                    piece_start = pos;
                }
            }
            uint8_t second[16], first[16];
            twin.finish_second(second);
            EXPECT_EQ(hex_encode(second, 16), md5_hex(data.data() + piece_start, pos - piece_start));
            twin.finish_first(first);
            EXPECT_EQ(hex_encode(first, 16), md5_hex(data.data(), length));
        }
    }
    // Padding edges: lengths around one and two blocks.
    for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 128}) {
        Md5Twin twin;
        twin.update(data.data(), n);
        uint8_t d[16];
        twin.finish_first(d);
        EXPECT_EQ(hex_encode(d, 16), md5_hex(data.data(), n)) << n;
    }
}

}  // namespace
}  // namespace tarn
