/*
 * Checks the one-shot and streaming SHA-1 and MD5 digests, one AES-128 block each way, and base64
 * against known answers. The helper hex turns raw bytes into lowercase text so that the results
 * compare as strings.
 */
#include "hashing/Hash.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarn;

namespace {
// The high nibble comes first, then the low one: 0xa9 becomes "a9".
std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
}  // namespace

TEST(Hash, KnownDigests) {
    // Twenty bytes fit a SHA-1 digest; the MD5 calls use only the first 16.
    uint8_t out[20];
    sha1("abc", 3, out);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    md5("abc", 3, out);
    EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");

    Sha1 s;
    s.update("a", 1);
    s.update("bc", 2);
    s.final(out);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Finalising right after reset gives the empty-input digest, which shows that reset dropped
    // the earlier "abc".
    s.reset();
    s.final(out);
    EXPECT_EQ(hex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Hash, Aes128Fips197Vector) {
    const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<uint8_t>(i * 0x11);
    Aes128 enc;
    ASSERT_TRUE(enc.set_encrypt_key(key));
    ASSERT_TRUE(enc.encrypt_block(block, block));
    EXPECT_EQ(hex(block, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    // An object keyed with set_encrypt_key refuses decrypt_block and leaves its result false.
    EXPECT_FALSE(enc.decrypt_block(block, block));
    Aes128 dec;
    ASSERT_TRUE(dec.set_decrypt_key(key));
    ASSERT_TRUE(dec.decrypt_block(block, block));
    EXPECT_EQ(hex(block, 16), "00112233445566778899aabbccddeeff");
}

TEST(Hash, Base64) {
    // Padding follows the input length mod 3: one byte gets "==", two bytes get "=", and six bytes
    // get no padding.
    EXPECT_EQ(base64_encode("", 0), "");
    EXPECT_EQ(base64_encode("f", 1), "Zg==");
    EXPECT_EQ(base64_encode("fo", 2), "Zm8=");
    EXPECT_EQ(base64_encode("foobar", 6), "Zm9vYmFy");
}
