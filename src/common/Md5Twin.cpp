/*
 * Computes two MD5 digests of the same byte stream, with lane 0 running over everything and lane 1
 * restartable. update first fills each lane's partial block, then hashes whole blocks for both
 * lanes together (in one vector register when m_vector is set), then leftovers per lane. finish
 * pads a lane, writes its digest and resets it. m_vector is fixed at construction from the
 * one-time processor check.
 */
#include "common/Md5Twin.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "common/Md5Block.h"

namespace tarn {
namespace {

using md5_block::compress_scalar;
using md5_block::kK;

// One step for both lanes: lane 0 of each vector is the first digest, lane 1 the second. The
// round function is one ternary-logic instruction, and a + w + k is summed off the chain that
// runs through b, so a step costs four dependent instructions.
#define TWIN_STEP(imm, a, b, c, d, w, k, s)                                                  \
    a = _mm_add_epi32(                                                                       \
        b, _mm_rol_epi32(                                                                    \
               _mm_add_epi32(                                                                \
                   _mm_ternarylogic_epi32(b, c, d, imm),                                     \
                   _mm_add_epi32(a, _mm_add_epi32(w, _mm_set1_epi32(static_cast<int>(k))))), \
               s))

// Both pointers must have blocks * 64 readable bytes. Only vector lanes 0 and 1 are used; lanes 2
// and 3 start at zero and are never read back. Because of the target attribute, this may run only
// where vectorised() is true.
__attribute__((target("avx512f,avx512vl"))) void compress_twin(uint32_t h0[4], uint32_t h1[4],
                                                               const uint8_t* p0, const uint8_t* p1,
                                                               size_t blocks) {
    __m128i a = _mm_set_epi32(0, 0, static_cast<int>(h1[0]), static_cast<int>(h0[0]));
    __m128i b = _mm_set_epi32(0, 0, static_cast<int>(h1[1]), static_cast<int>(h0[1]));
    __m128i c = _mm_set_epi32(0, 0, static_cast<int>(h1[2]), static_cast<int>(h0[2]));
    __m128i d = _mm_set_epi32(0, 0, static_cast<int>(h1[3]), static_cast<int>(h0[3]));
    for (; blocks > 0; --blocks, p0 += 64, p1 += 64) {
        __m128i w[16];
        // The two unpacks interleave the two inputs, so w[4j] holds word 4j of p0 and p1 in lanes
        // 0 and 1. Shifting right by 8 bytes moves words 4j+1 (or 4j+3) down into those lanes.
        for (int j = 0; j < 4; ++j) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * j));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * j));
            const __m128i lo = _mm_unpacklo_epi32(x, y);  // x0 y0 x1 y1
            const __m128i hi = _mm_unpackhi_epi32(x, y);  // x2 y2 x3 y3
            w[4 * j] = lo;
            w[4 * j + 1] = _mm_srli_si128(lo, 8);
            w[4 * j + 2] = hi;
            w[4 * j + 3] = _mm_srli_si128(hi, 8);
        }
        // The entry state is saved for the feed-forward addition after the 64 steps.
        const __m128i sa = a, sb = b, sc = c, sd = d;
        // Round 1: F = b ? c : d.
        for (int i = 0; i < 16; i += 4) {
            TWIN_STEP(0xCA, a, b, c, d, w[i], kK[i], 7);
            TWIN_STEP(0xCA, d, a, b, c, w[i + 1], kK[i + 1], 12);
            TWIN_STEP(0xCA, c, d, a, b, w[i + 2], kK[i + 2], 17);
            TWIN_STEP(0xCA, b, c, d, a, w[i + 3], kK[i + 3], 22);
        }
        // Round 2: G = d ? b : c.
        for (int i = 16; i < 32; i += 4) {
            // Each index is (5 * step + 1) % 16 for step i + k; for i = 16 the four are 1, 6, 11
            // and 0.
            TWIN_STEP(0xE4, a, b, c, d, w[(5 * i + 1) % 16], kK[i], 5);
            TWIN_STEP(0xE4, d, a, b, c, w[(5 * i + 6) % 16], kK[i + 1], 9);
            TWIN_STEP(0xE4, c, d, a, b, w[(5 * i + 11) % 16], kK[i + 2], 14);
            TWIN_STEP(0xE4, b, c, d, a, w[(5 * i + 16) % 16], kK[i + 3], 20);
        }
        // Round 3: H = b ^ c ^ d.
        for (int i = 32; i < 48; i += 4) {
            // For i = 32 the indices are 101 % 16 = 5, then 8, 11 and 14, as (3 * step + 5) % 16
            // gives.
            TWIN_STEP(0x96, a, b, c, d, w[(3 * i + 5) % 16], kK[i], 4);
            TWIN_STEP(0x96, d, a, b, c, w[(3 * i + 8) % 16], kK[i + 1], 11);
            TWIN_STEP(0x96, c, d, a, b, w[(3 * i + 11) % 16], kK[i + 2], 16);
            TWIN_STEP(0x96, b, c, d, a, w[(3 * i + 14) % 16], kK[i + 3], 23);
        }
        // Round 4: I = c ^ (b | ~d).
        for (int i = 48; i < 64; i += 4) {
            // For i = 48 the indices are 336 % 16 = 0, then 7, 14 and 5, as (7 * step) % 16 gives.
            TWIN_STEP(0x39, a, b, c, d, w[(7 * i) % 16], kK[i], 6);
            TWIN_STEP(0x39, d, a, b, c, w[(7 * i + 7) % 16], kK[i + 1], 10);
            TWIN_STEP(0x39, c, d, a, b, w[(7 * i + 14) % 16], kK[i + 2], 15);
            TWIN_STEP(0x39, b, c, d, a, w[(7 * i + 21) % 16], kK[i + 3], 21);
        }
        a = _mm_add_epi32(a, sa);
        b = _mm_add_epi32(b, sb);
        c = _mm_add_epi32(c, sc);
        d = _mm_add_epi32(d, sd);
    }
    h0[0] = static_cast<uint32_t>(_mm_extract_epi32(a, 0));
    h0[1] = static_cast<uint32_t>(_mm_extract_epi32(b, 0));
    h0[2] = static_cast<uint32_t>(_mm_extract_epi32(c, 0));
    h0[3] = static_cast<uint32_t>(_mm_extract_epi32(d, 0));
    h1[0] = static_cast<uint32_t>(_mm_extract_epi32(a, 1));
    h1[1] = static_cast<uint32_t>(_mm_extract_epi32(b, 1));
    h1[2] = static_cast<uint32_t>(_mm_extract_epi32(c, 1));
    h1[3] = static_cast<uint32_t>(_mm_extract_epi32(d, 1));
}

#undef TWIN_STEP

// Both checks are needed because the 128-bit forms of the rotate and ternary-logic instructions
// require the VL extension on top of AVX-512F.
bool detect_vector() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

}  // namespace

bool Md5Twin::vectorised() {
    // The function-local static runs the CPU check once, on first call.
    static const bool supported = detect_vector();
    return supported;
}

void Md5Twin::Lane::reset() {
    h[0] = 0x67452301;
    h[1] = 0xefcdab89;
    h[2] = 0x98badcfe;
    h[3] = 0x10325476;
    total = 0;
    tail_len = 0;
}

// Worked example: with tail_len 10, pad_len is 46, so 0x80 goes at byte 10, zeros follow to byte
// 55, and the length goes into bytes 56 to 63 of one block. With tail_len 60, pad_len is 60, and
// only 4 bytes fit (0x80 and zeros). That block is compressed, bytes 0 to 55 are cleared, and the
// length fills a second block.
void Md5Twin::Lane::finish(uint8_t out[16]) {
    // Wraps modulo 2^64, which is the width of the MD5 length field.
    const uint64_t bits = total * 8;
    uint8_t pad[128] = {0x80};
    const size_t pad_len = (tail_len < 56 ? 56 : 120) - tail_len;
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(bits >> (8 * i));
    memcpy(tail + tail_len, pad, std::min<size_t>(pad_len, 64 - tail_len));
    if (tail_len + pad_len > 64) {
        // Padding spills into a second block.
        compress_scalar(h, tail);
        memset(tail, 0, 56);
    }
    memcpy(tail + 56, length, 8);
    compress_scalar(h, tail);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<uint8_t>(h[i] >> (8 * j));
    // The reset is what lets finish_second start a new piece digest at once.
    reset();
}

Md5Twin::Md5Twin(bool allow_vector) : m_vector(allow_vector && vectorised()) {
    m_lane[0].reset();
    m_lane[1].reset();
}

// The lanes can hold different partial blocks. For example, with lane 1 holding 20 bytes and len
// 200, lane 1 takes 44 bytes, both = min(3, 2) = 2, then lane 0 hashes one more block and keeps 8
// bytes while lane 1 keeps 28.
void Md5Twin::update(const uint8_t* data, size_t len) {
    // Each lane first completes the block it holds a part of; from there on each takes whole
    // blocks straight from `data`, both together as long as both have one.
    size_t pos[2];
    for (int l = 0; l < 2; ++l) {
        Lane& lane = m_lane[l];
        lane.total += len;
        pos[l] = 0;
        // When len does not complete the block, take is len and pos reaches len, so the later
        // stages add nothing for this lane.
        if (lane.tail_len > 0) {
            const size_t take = std::min(len, 64 - lane.tail_len);
            memcpy(lane.tail + lane.tail_len, data, take);
            lane.tail_len += take;
            pos[l] = take;
            if (lane.tail_len == 64) {
                compress_scalar(lane.h, lane.tail);
                lane.tail_len = 0;
            }
        }
    }
    const size_t both = std::min((len - pos[0]) / 64, (len - pos[1]) / 64);
    if (both > 0) {
        if (m_vector) {
            compress_twin(m_lane[0].h, m_lane[1].h, data + pos[0], data + pos[1], both);
        } else {
            for (size_t i = 0; i < both; ++i) {
                compress_scalar(m_lane[0].h, data + pos[0] + 64 * i);
                compress_scalar(m_lane[1].h, data + pos[1] + 64 * i);
            }
        }
        pos[0] += 64 * both;
        pos[1] += 64 * both;
    }
    for (int l = 0; l < 2; ++l) {
        Lane& lane = m_lane[l];
        while (len - pos[l] >= 64) {
            compress_scalar(lane.h, data + pos[l]);
            pos[l] += 64;
        }
        // Here tail_len is always 0, since a lane with leftover bytes either used up all of data
        // or emptied its tail above; fewer than 64 bytes are copied.
        if (pos[l] < len) {
            memcpy(lane.tail + lane.tail_len, data + pos[l], len - pos[l]);
            lane.tail_len += len - pos[l];
        }
    }
}

void Md5Twin::finish_second(uint8_t out[16]) {
    m_lane[1].finish(out);
}

void Md5Twin::finish_first(uint8_t out[16]) {
    m_lane[0].finish(out);
}

}  // namespace tarn
