#include "hashing/Sha1Lanes.h"

#include <immintrin.h>

#include <cstring>

#include "hashing/Hash.h"
#include "hashing/LaneWords.h"

namespace tarn {
namespace {

// Below this many strings the vector step costs more than hashing them one after the other.
constexpr size_t kFewestForVector = 4;

alignas(64) const uint8_t kIdleBlock[64] = {};

// GCC 12 takes the undefined source operand of some 512-bit shuffles for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// One round for all sixteen lanes: f is the ternary-logic truth table of the round's function
// (Ch = 0xCA, Parity = 0x96, Maj = 0xE8).
#define SHA1_ROUND(f, k, a, b, c, d, e, w)                                                 \
    e = _mm512_add_epi32(                                                                  \
        _mm512_add_epi32(_mm512_rol_epi32(a, 5), _mm512_ternarylogic_epi32(b, c, d, f)),   \
        _mm512_add_epi32(e, _mm512_add_epi32(w, _mm512_set1_epi32(static_cast<int>(k))))); \
    b = _mm512_rol_epi32(b, 30)

// Rounds from .. to - 1, the round function f and constant k being the same for all of them.
// The message schedule makes each word from 16 on in place of the word sixteen before it, and
// the roles of the five state words turn by one each round.
#define SHA1_ROUNDS(f, k, from, to)                                                       \
    _Pragma("GCC unroll 20") for (int t = from; t < to; ++t) {                            \
        if (t >= 16) {                                                                    \
            const __m512i x = _mm512_ternarylogic_epi32(w[(t - 3) & 15], w[(t - 8) & 15], \
                                                        w[(t - 14) & 15], 0x96);          \
            w[t & 15] = _mm512_rol_epi32(_mm512_xor_si512(x, w[t & 15]), 1);              \
        }                                                                                 \
        switch (t % 5) {                                                                  \
            case 0:                                                                       \
                SHA1_ROUND(f, k, a, b, c, d, e, w[t & 15]);                               \
                break;                                                                    \
            case 1:                                                                       \
                SHA1_ROUND(f, k, e, a, b, c, d, w[t & 15]);                               \
                break;                                                                    \
            case 2:                                                                       \
                SHA1_ROUND(f, k, d, e, a, b, c, w[t & 15]);                               \
                break;                                                                    \
            case 3:                                                                       \
                SHA1_ROUND(f, k, c, d, e, a, b, w[t & 15]);                               \
                break;                                                                    \
            default:                                                                      \
                SHA1_ROUND(f, k, b, c, d, e, a, w[t & 15]);                               \
                break;                                                                    \
        }                                                                                 \
    }

// `blocks` blocks for every lane; lane i reads from p[i] onwards when step[i] is 64, and the
// same block again each time when it is 0.
__attribute__((target("avx512f,avx512bw"))) void compress16(uint32_t h[5][16], const uint8_t* p[16],
                                                            const size_t step[16], size_t blocks) {
    // SHA-1 words are big-endian.
    const __m512i swap =
        _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    __m512i a = _mm512_load_si512(h[0]);
    __m512i b = _mm512_load_si512(h[1]);
    __m512i c = _mm512_load_si512(h[2]);
    __m512i d = _mm512_load_si512(h[3]);
    __m512i e = _mm512_load_si512(h[4]);
    for (; blocks > 0; --blocks) {
        __m512i w[16];
        load_lane_words(p, w);
        for (int i = 0; i < 16; ++i) {
            w[i] = _mm512_shuffle_epi8(w[i], swap);
            p[i] += step[i];
        }
        const __m512i sa = a, sb = b, sc = c, sd = d, se = e;
        SHA1_ROUNDS(0xCA, 0x5A827999, 0, 20);
        SHA1_ROUNDS(0x96, 0x6ED9EBA1, 20, 40);
        SHA1_ROUNDS(0xE8, 0x8F1BBCDC, 40, 60);
        SHA1_ROUNDS(0x96, 0xCA62C1D6, 60, 80);
        a = _mm512_add_epi32(a, sa);
        b = _mm512_add_epi32(b, sb);
        c = _mm512_add_epi32(c, sc);
        d = _mm512_add_epi32(d, sd);
        e = _mm512_add_epi32(e, se);
    }
    _mm512_store_si512(h[0], a);
    _mm512_store_si512(h[1], b);
    _mm512_store_si512(h[2], c);
    _mm512_store_si512(h[3], d);
    _mm512_store_si512(h[4], e);
}

#undef SHA1_ROUNDS
#undef SHA1_ROUND
#pragma GCC diagnostic pop

bool detect_vector() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace

bool sha1_lanes_vectorised() {
    static const bool supported = detect_vector();
    return supported;
}

void sha1_lanes(const uint8_t* const data[], size_t count, size_t len, uint8_t* const out[],
                bool allow_vector) {
    if (!allow_vector || count < kFewestForVector || count > kSha1Lanes ||
        !sha1_lanes_vectorised()) {
        for (size_t i = 0; i < count; ++i)
            sha1(data[i], len, out[i]);
        return;
    }
    alignas(64) uint32_t h[5][16];
    const uint32_t init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (int j = 0; j < 5; ++j)
        for (size_t i = 0; i < kSha1Lanes; ++i)
            h[j][i] = init[j];
    const uint8_t* p[16];
    size_t step[16];
    for (size_t i = 0; i < kSha1Lanes; ++i) {
        p[i] = i < count ? data[i] : kIdleBlock;
        step[i] = i < count ? 64 : 0;
    }
    const size_t whole = len / 64;
    compress16(h, p, step, whole);

    // The padded end, the same length in every lane: the last bytes, 0x80, zeros and the
    // length in bits, big-endian, in one block or two.
    const size_t rest = len % 64;
    const size_t tail_blocks = rest < 56 ? 1 : 2;
    alignas(64) uint8_t tail[16][128];
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    for (size_t i = 0; i < kSha1Lanes; ++i) {
        uint8_t* t = tail[i];
        memset(t, 0, sizeof tail[i]);
        if (i < count)
            memcpy(t, data[i] + 64 * whole, rest);
        t[rest] = 0x80;
        for (int b = 0; b < 8; ++b)
            t[64 * tail_blocks - 1 - b] = static_cast<uint8_t>(bits >> (8 * b));
        p[i] = t;
        step[i] = 64;
    }
    compress16(h, p, step, tail_blocks);
    for (size_t i = 0; i < count; ++i)
        for (int j = 0; j < 5; ++j)
            for (int b = 0; b < 4; ++b)
                out[i][4 * j + b] = static_cast<uint8_t>(h[j][i] >> (24 - 8 * b));
}

}  // namespace tarn
