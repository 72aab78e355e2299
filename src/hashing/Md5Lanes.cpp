#include "hashing/Md5Lanes.h"

#include <immintrin.h>
// The block function of the low-level interface, deprecated for general use, is what a lone lane
// needs: a context that can be handed a digest state part-way through.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <algorithm>
#include <cstring>

#include "hashing/LaneWords.h"

namespace tarn {
namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// A lone lane goes through libcrypto's block function, whose hand-scheduled form is faster than
// any plain C step: the context is loaded with the lane's state and given whole blocks only, so
// it never buffers and its own length count is never used.
void compress_blocks(uint32_t h[4], const uint8_t* data, size_t blocks) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    ctx.A = h[0];
    ctx.B = h[1];
    ctx.C = h[2];
    ctx.D = h[3];
    MD5_Update(&ctx, data, 64 * blocks);
    h[0] = ctx.A;
    h[1] = ctx.B;
    h[2] = ctx.C;
    h[3] = ctx.D;
}

// The four rounds of one block, for any width of step: STEP(imm, a, b, c, d, w, k, s) is one MD5
// step whose round function is the ternary-logic truth table imm (F = b ? c : d, G = d ? b : c,
// H = b ^ c ^ d, I = c ^ (b | ~d)).
#define MD5_ROUNDS(STEP, a, b, c, d, w)                              \
    for (int i = 0; i < 16; i += 4) {                                \
        STEP(0xCA, a, b, c, d, w[i], kK[i], 7);                      \
        STEP(0xCA, d, a, b, c, w[i + 1], kK[i + 1], 12);             \
        STEP(0xCA, c, d, a, b, w[i + 2], kK[i + 2], 17);             \
        STEP(0xCA, b, c, d, a, w[i + 3], kK[i + 3], 22);             \
    }                                                                \
    for (int i = 16; i < 32; i += 4) {                               \
        STEP(0xE4, a, b, c, d, w[(5 * i + 1) % 16], kK[i], 5);       \
        STEP(0xE4, d, a, b, c, w[(5 * i + 6) % 16], kK[i + 1], 9);   \
        STEP(0xE4, c, d, a, b, w[(5 * i + 11) % 16], kK[i + 2], 14); \
        STEP(0xE4, b, c, d, a, w[(5 * i + 16) % 16], kK[i + 3], 20); \
    }                                                                \
    for (int i = 32; i < 48; i += 4) {                               \
        STEP(0x96, a, b, c, d, w[(3 * i + 5) % 16], kK[i], 4);       \
        STEP(0x96, d, a, b, c, w[(3 * i + 8) % 16], kK[i + 1], 11);  \
        STEP(0x96, c, d, a, b, w[(3 * i + 11) % 16], kK[i + 2], 16); \
        STEP(0x96, b, c, d, a, w[(3 * i + 14) % 16], kK[i + 3], 23); \
    }                                                                \
    for (int i = 48; i < 64; i += 4) {                               \
        STEP(0x39, a, b, c, d, w[(7 * i) % 16], kK[i], 6);           \
        STEP(0x39, d, a, b, c, w[(7 * i + 7) % 16], kK[i + 1], 10);  \
        STEP(0x39, c, d, a, b, w[(7 * i + 14) % 16], kK[i + 2], 15); \
        STEP(0x39, b, c, d, a, w[(7 * i + 21) % 16], kK[i + 3], 21); \
    }

// GCC 12 takes the undefined source operand of some 512-bit shuffles for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Lanes without bytes in a vector step hash this block; their results are not kept.
alignas(64) const uint8_t kIdleBlock[64] = {};

// One step for all sixteen lanes. The round function is one ternary-logic instruction and
// a + w + k is summed off the chain through b, so a step costs four dependent instructions.
#define LANES_STEP(imm, a, b, c, d, w, k, s)                                                       \
    a = _mm512_add_epi32(                                                                          \
        b,                                                                                         \
        _mm512_rol_epi32(                                                                          \
            _mm512_add_epi32(                                                                      \
                _mm512_ternarylogic_epi32(b, c, d, imm),                                           \
                _mm512_add_epi32(a, _mm512_add_epi32(w, _mm512_set1_epi32(static_cast<int>(k))))), \
            s))

// `blocks` blocks for every lane; lane i reads from p[i] onwards when step[i] is 64, and the
// same block again each time when it is 0.
__attribute__((target("avx512f"))) void compress_lanes(uint32_t h[4][16], const uint8_t* p[16],
                                                       const size_t step[16], size_t blocks) {
    __m512i a = _mm512_load_si512(h[0]);
    __m512i b = _mm512_load_si512(h[1]);
    __m512i c = _mm512_load_si512(h[2]);
    __m512i d = _mm512_load_si512(h[3]);
    for (; blocks > 0; --blocks) {
        __m512i w[16];
        load_lane_words(p, w);
        for (int i = 0; i < 16; ++i)
            p[i] += step[i];
        const __m512i sa = a, sb = b, sc = c, sd = d;
        MD5_ROUNDS(LANES_STEP, a, b, c, d, w)
        a = _mm512_add_epi32(a, sa);
        b = _mm512_add_epi32(b, sb);
        c = _mm512_add_epi32(c, sc);
        d = _mm512_add_epi32(d, sd);
    }
    _mm512_store_si512(h[0], a);
    _mm512_store_si512(h[1], b);
    _mm512_store_si512(h[2], c);
    _mm512_store_si512(h[3], d);
}

#undef LANES_STEP
#pragma GCC diagnostic pop

bool twin_supported() {
    static const bool supported = __builtin_cpu_supports("avx512vl");
    return supported;
}

bool detect_vector() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

// Two lanes alone: a sixteen-lane step would cost about two plain MD5 steps for them, while
// one 128-bit step carries both at about the cost of one.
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

__attribute__((target("avx512f,avx512vl"))) void compress_twin(uint32_t h0[4], uint32_t h1[4],
                                                               const uint8_t* p0, const uint8_t* p1,
                                                               size_t blocks) {
    __m128i a = _mm_set_epi32(0, 0, static_cast<int>(h1[0]), static_cast<int>(h0[0]));
    __m128i b = _mm_set_epi32(0, 0, static_cast<int>(h1[1]), static_cast<int>(h0[1]));
    __m128i c = _mm_set_epi32(0, 0, static_cast<int>(h1[2]), static_cast<int>(h0[2]));
    __m128i d = _mm_set_epi32(0, 0, static_cast<int>(h1[3]), static_cast<int>(h0[3]));
    for (; blocks > 0; --blocks, p0 += 64, p1 += 64) {
        __m128i w[16];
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
        const __m128i sa = a, sb = b, sc = c, sd = d;
        MD5_ROUNDS(TWIN_STEP, a, b, c, d, w)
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
#undef MD5_ROUNDS

}  // namespace

bool Md5Lanes::vectorised() {
    static const bool supported = detect_vector();
    return supported;
}

Md5Lanes::Md5Lanes(bool allow_vector)
    : m_vector(allow_vector && vectorised()), m_twin(m_vector && twin_supported()) {
    for (int l = 0; l < kLanes; ++l)
        reset(l);
}

void Md5Lanes::reset(int lane) {
    m_h[0][lane] = 0x67452301;
    m_h[1][lane] = 0xefcdab89;
    m_h[2][lane] = 0x98badcfe;
    m_h[3][lane] = 0x10325476;
    m_lane[lane].total = 0;
    m_lane[lane].tail_len = 0;
}

int Md5Lanes::open_lane() {
    for (int l = 0; l < kLanes; ++l) {
        if (!m_lane[l].open) {
            reset(l);
            m_lane[l].open = true;
            return l;
        }
    }
    return -1;
}

void Md5Lanes::close_lane(int lane) {
    Lane& l = m_lane[lane];
    l.open = false;
    l.ops.clear();
    l.op = 0;
    l.pos = 0;
}

void Md5Lanes::update(int lane, const uint8_t* data, size_t len) {
    if (len > 0)
        m_lane[lane].ops.push_back({data, len, nullptr});
}

void Md5Lanes::finish(int lane, uint8_t* out) {
    m_lane[lane].ops.push_back({nullptr, 0, out});
}

void Md5Lanes::compress_one(int lane, const uint8_t* block) {
    uint32_t h[4] = {m_h[0][lane], m_h[1][lane], m_h[2][lane], m_h[3][lane]};
    compress_blocks(h, block, 1);
    for (int j = 0; j < 4; ++j)
        m_h[j][lane] = h[j];
}

void Md5Lanes::finish_now(int lane, uint8_t* out) {
    Lane& l = m_lane[lane];
    const uint64_t bits = l.total * 8;
    l.tail[l.tail_len++] = 0x80;
    if (l.tail_len > 56) {
        // The length does not fit behind the padding: it goes into a block of its own.
        memset(l.tail + l.tail_len, 0, 64 - l.tail_len);
        compress_one(lane, l.tail);
        l.tail_len = 0;
    }
    memset(l.tail + l.tail_len, 0, 56 - l.tail_len);
    for (int i = 0; i < 8; ++i)
        l.tail[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    compress_one(lane, l.tail);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<uint8_t>(m_h[i][lane] >> (8 * j));
    reset(lane);
}

size_t Md5Lanes::prepare(int lane) {
    Lane& l = m_lane[lane];
    while (l.op < l.ops.size()) {
        const Op& op = l.ops[l.op];
        if (op.out != nullptr) {
            finish_now(lane, op.out);
            ++l.op;
            continue;
        }
        const size_t left = op.len - l.pos;
        if (l.tail_len == 0 && left >= 64)
            return left / 64;
        // Bytes that do not make a whole block here wait in the tail for the lane's next bytes.
        const size_t take = std::min(left, 64 - l.tail_len);
        memcpy(l.tail + l.tail_len, op.data + l.pos, take);
        l.tail_len += take;
        l.total += take;
        l.pos += take;
        if (l.tail_len == 64) {
            compress_one(lane, l.tail);
            l.tail_len = 0;
        }
        if (l.pos == op.len) {
            ++l.op;
            l.pos = 0;
        }
    }
    l.ops.clear();
    l.op = 0;
    return 0;
}

void Md5Lanes::run() {
    for (;;) {
        size_t blocks[kLanes];
        int busy = 0;
        size_t fewest = 0;
        for (int l = 0; l < kLanes; ++l) {
            blocks[l] = m_lane[l].open ? prepare(l) : 0;
            if (blocks[l] > 0) {
                fewest = busy == 0 ? blocks[l] : std::min(fewest, blocks[l]);
                ++busy;
            }
        }
        if (busy == 0)
            return;
        if (busy == 2 && m_twin) {
            int pair[2];
            int found = 0;
            for (int l = 0; l < kLanes && found < 2; ++l) {
                if (blocks[l] > 0)
                    pair[found++] = l;
            }
            uint32_t h[2][4];
            const uint8_t* p[2];
            for (int k = 0; k < 2; ++k) {
                const Lane& lane = m_lane[pair[k]];
                p[k] = lane.ops[lane.op].data + lane.pos;
                for (int j = 0; j < 4; ++j)
                    h[k][j] = m_h[j][pair[k]];
            }
            compress_twin(h[0], h[1], p[0], p[1], fewest);
            for (int k = 0; k < 2; ++k) {
                for (int j = 0; j < 4; ++j)
                    m_h[j][pair[k]] = h[k][j];
                m_lane[pair[k]].pos += 64 * fewest;
                m_lane[pair[k]].total += 64 * fewest;
            }
        } else if (busy > 1 && m_vector) {
            // All lanes with bytes advance together as far as the shortest of them reaches.
            const uint8_t* p[kLanes];
            size_t step[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                const Lane& lane = m_lane[l];
                p[l] = blocks[l] > 0 ? lane.ops[lane.op].data + lane.pos : kIdleBlock;
                step[l] = blocks[l] > 0 ? 64 : 0;
            }
            alignas(64) uint32_t h[4][kLanes];
            memcpy(h, m_h, sizeof h);
            compress_lanes(h, p, step, fewest);
            for (int l = 0; l < kLanes; ++l) {
                if (blocks[l] == 0)
                    continue;
                for (int j = 0; j < 4; ++j)
                    m_h[j][l] = h[j][l];
                m_lane[l].pos += 64 * fewest;
                m_lane[l].total += 64 * fewest;
            }
        } else {
            for (int l = 0; l < kLanes; ++l) {
                Lane& lane = m_lane[l];
                const uint8_t* data = blocks[l] > 0 ? lane.ops[lane.op].data + lane.pos : nullptr;
                uint32_t h[4] = {m_h[0][l], m_h[1][l], m_h[2][l], m_h[3][l]};
                if (blocks[l] > 0)
                    compress_blocks(h, data, blocks[l]);
                for (int j = 0; j < 4; ++j)
                    m_h[j][l] = h[j];
                lane.pos += 64 * blocks[l];
                lane.total += 64 * blocks[l];
            }
        }
        // A lane whose update is used up moves on to its next op in the next prepare().
        for (int l = 0; l < kLanes; ++l) {
            Lane& lane = m_lane[l];
            if (blocks[l] > 0 && lane.pos == lane.ops[lane.op].len) {
                ++lane.op;
                lane.pos = 0;
            }
        }
    }
}

}  // namespace tarn
