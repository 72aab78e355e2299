/*
 * Folds one 64-byte block into a four-word MD5 state in place, over 64 steps in four rounds of
 * sixteen. Each round has its own mixing function, its own order for the block's sixteen words and
 * its own four rotation amounts. At the end the state held on entry is added back. Padding and
 * length encoding are left to the caller.
 */
#pragma once
// One MD5 block step, shared by the side-by-side digests (Md5Twin, Md5Lanes): the round
// constants and the plain form used for padding blocks and where no vector form is available.
#include <cstdint>
#include <cstring>

namespace tarn {
namespace md5_block {

inline constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
inline constexpr int kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Callers pass shifts from kShift only, 4 to 23, so neither shift count reaches 32.
inline uint32_t rol(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);  // MD5 words are little-endian, as this processor's
    return v;
}

// `block` needs 64 readable bytes but no alignment, since each word is copied out through load32.
inline void compress_scalar(uint32_t h[4], const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load32(block + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // g picks the message word for step i; for example i = 17 gives (85 + 1) % 16 = 6, i = 33
        // gives 104 % 16 = 8, and i = 50 gives 350 % 16 = 14.
        switch (i / 16) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
                break;
        }
        // Only b gets a new value; the other three shift one place, so after four steps each
        // variable is back in its original role.
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rol(a + f + kK[i] + m[g], kShift[i / 16][i % 4]);
        a = t;
    }
    // Adding the entry state back is what chains one block into the next; without it the digest
    // would depend only on the last block.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace md5_block
}  // namespace tarn
