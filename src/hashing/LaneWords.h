#pragma once
// The step shared by the sixteen-lane hashes (Md5Lanes, sha1_lanes): one 64-byte block of each
// of sixteen streams turned so that each vector holds the same word of every stream.
#include <immintrin.h>

#include <cstdint>

namespace tarn {

// GCC 12 takes the undefined source operand of some 512-bit shuffles for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Word j of every lane's block into w[j] (lane i in element i): a 16 x 16 transpose of the
// blocks as loaded.
__attribute__((target("avx512f"))) inline void load_lane_words(const uint8_t* const p[16],
                                                               __m512i w[16]) {
    __m512i r[16];
    for (int i = 0; i < 16; ++i)
        r[i] = _mm512_loadu_si512(p[i]);
    __m512i t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // u[4q + m]: words m, m + 4, m + 8, m + 12 (one per 128-bit part) of rows 4q .. 4q + 3.
    __m512i u[16];
    for (int q = 0; q < 4; ++q) {
        u[4 * q] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
        u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
        u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
        u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
    }
    for (int m = 0; m < 4; ++m) {
        const __m512i va = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x88);
        const __m512i vb = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xDD);
        const __m512i wa = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x88);
        const __m512i wb = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xDD);
        w[m] = _mm512_shuffle_i32x4(va, wa, 0x88);
        w[m + 8] = _mm512_shuffle_i32x4(va, wa, 0xDD);
        w[m + 4] = _mm512_shuffle_i32x4(vb, wb, 0x88);
        w[m + 12] = _mm512_shuffle_i32x4(vb, wb, 0xDD);
    }
}

#pragma GCC diagnostic pop

}  // namespace tarn
