// The body encryption pinned by vectors computed outside this code (MD5 of the header words,
// AES-128-ECB of the padded body).
#include "p2scommand/P2SCipher.h"

#include <gtest/gtest.h>

#include <vector>

#include "P2STestHelpers.h"
#include "hashing/Hash.h"
#include "p2scommand/P2SMessage.h"

using namespace tarn;
using tarn::test::hub::Bytes;
using tarn::test::hub::from_hex;

namespace {

// Padding adds 1 to 16 bytes, so the vector gets 16 spare bytes before encrypt is called with the
// plaintext length and the new capacity. The vector is then cut to the reported encrypted length.
// For example, 16 bytes of plaintext get a capacity of 32, come back as 32 bytes, and are resized
// to 32.
Bytes encrypt(const uint8_t* key, Bytes body) {
    const uint32_t length = static_cast<uint32_t>(body.size());
    body.resize(body.size() + 16);
    uint32_t encrypted = 0;
    EXPECT_TRUE(P2SCipher::encrypt(key, body.data(), length, static_cast<uint32_t>(body.size()),
                                   encrypted));
    body.resize(encrypted);
    return body;
}

}  // namespace

// The header holds a version word, a sequence word and an all-ones length word. The expected key
// is a digest pinned outside this code.
TEST(P2SCipher, KeyIsTheMd5OfVersionAndSequenceAsSent) {
    const Bytes header = from_hex("29000000 01000000 FFFFFFFF");
    uint8_t key[16];
    P2SCipher::derive_key(header.data(), key);
    EXPECT_EQ(Bytes(key, key + 16), from_hex("2ef4547dcb84d9b72364a1f529877dfe"));
}

TEST(P2SCipher, SixteenBytesBecomeThirtyTwoWithAWholeBlockOfPadding) {
    // Version 41, sequence 1 and the 16 bytes 00..0F, sealed as a message.
    Bytes message = from_hex("29000000 01000000 10000000 000102030405060708090A0B0C0D0E0F");
    // The message grows to the full send buffer so that seal has room for the padding. Seal is
    // given 28 bytes in use: a 12-byte header and a 16-byte body.
    message.resize(kP2SSendBufferSize);
    uint32_t total = 0;
    ASSERT_EQ(P2SMessage::seal(message.data(), 28, kP2SSendBufferSize, true, total),
              P2SMessage::SealStatus::ok);
    // 44 = 12 header bytes + 32 body bytes. A body that is already a whole block gains a complete
    // 16-byte block of padding.
    ASSERT_EQ(total, 44u);
    message.resize(total);
    // Seal rewrites the length word in the header to the padded 32. The version and sequence words
    // are left unchanged.
    EXPECT_EQ(message, from_hex("29000000 01000000 20000000"
                                "843b0029e5ffe04316c407b799f135a9"
                                "2b1c172430b89ef4444ef11a02cf9bda"));

    // The last block, decrypted on its own under the header's key, is pure padding.
    uint8_t key[16];
    // The key is recomputed from the first eight header bytes of the sealed message, which proves
    // that seal leaves those bytes as they were.
    md5(message.data(), 8, key);
    Aes128 aes;
    ASSERT_TRUE(aes.set_decrypt_key(key));
    uint8_t block[16];
    // Under ECB each block decrypts on its own. Offset 28 is the 12-byte header plus the first
    // 16-byte block of ciphertext, so this is the padding block alone.
    ASSERT_TRUE(aes.decrypt_block(message.data() + 28, block));
    // Each padding byte holds the pad count, as in PKCS#7. A full block of padding is therefore
    // sixteen bytes of 0x10.
    EXPECT_EQ(Bytes(block, block + 16), Bytes(16, 0x10));
}

// With the standard's key and plaintext, the first ciphertext block must equal the published
// AES-128 result. The body cipher is therefore plain AES-128 per block, with one padding block
// after it.
TEST(P2SCipher, Fips197VectorThroughTheBodyCipher) {
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
    Bytes sealed = encrypt(key.data(), plain);
    ASSERT_EQ(sealed.size(), 32u);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 16),
              from_hex("69c4e0d86a7b0430d8cdb78070b4c55a"));

    uint32_t plain_length = 0;
    // Decrypt works in place. It reports the plaintext length after it strips the padding, here 32
    // down to 16.
    ASSERT_TRUE(P2SCipher::decrypt(key.data(), sealed.data(), 32, plain_length));
    EXPECT_EQ(plain_length, 16u);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 16), plain);
}

// Each length pads to the next multiple of 16 above it. For example, 0 becomes 16, 15 becomes 16,
// 16 becomes 32, 17 becomes 32 and 100 becomes 112. The loop also checks that padded_length
// predicts the same size and that decrypt restores the original bytes.
TEST(P2SCipher, PaddingAlwaysAddsOneToSixteenBytes) {
    // Only the first key byte is 7. The remaining fifteen bytes are zero.
    const uint8_t key[16] = {7};
    for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
        Bytes body(n);
        for (uint32_t i = 0; i < n; ++i)
            body[i] = static_cast<uint8_t>(i * 13);
        Bytes sealed = encrypt(key, body);
        EXPECT_EQ(sealed.size(), (n / 16 + 1) * 16) << n;
        EXPECT_EQ(P2SCipher::padded_length(n), sealed.size()) << n;
        uint32_t plain = 0;
        ASSERT_TRUE(
            P2SCipher::decrypt(key, sealed.data(), static_cast<uint32_t>(sealed.size()), plain))
            << n;
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + plain), body) << n;
    }
}

TEST(P2SCipher, EncryptRefusesWhenThePaddedBodyDoesNotFit) {
    const uint8_t key[16] = {};
    Bytes body(32, 0xAA);
    uint32_t encrypted = 0;
    // Sixteen bytes of plaintext need 32 bytes once padded, so a capacity of 31 is refused. The
    // next check proves that the refusal wrote nothing.
    EXPECT_FALSE(P2SCipher::encrypt(key, body.data(), 16, 31, encrypted));
    EXPECT_EQ(body, Bytes(32, 0xAA));
    // A capacity of exactly the padded size is enough.
    EXPECT_TRUE(P2SCipher::encrypt(key, body.data(), 16, 32, encrypted));
}

// Lengths of 0, 15, 17 and 47 are not positive multiples of 16, so decrypt refuses them before it
// looks at the content.
TEST(P2SCipher, DecryptRefusesBadLengthsAndPadCounts) {
    const uint8_t key[16] = {1, 2, 3};
    uint32_t plain = 0;
    Bytes any(48, 0);
    for (uint32_t length : {0u, 15u, 17u, 47u})
        EXPECT_FALSE(P2SCipher::decrypt(key, any.data(), length, plain)) << length;

    // A block whose last plaintext byte is the pad count under test.
    Aes128 aes;
    ASSERT_TRUE(aes.set_encrypt_key(key));
    struct Case {
        uint8_t pad;
        bool ok;
    };
    // A pad count of 0, or one above 16, is refused. Counts of 1 and 16 are accepted and give a
    // plaintext of 16 minus the pad. The other fifteen bytes of the block are zero, so in these
    // cases the last byte alone decides.
    for (const Case c :
         {Case{0, false}, Case{17, false}, Case{0xFF, false}, Case{1, true}, Case{16, true}}) {
        uint8_t block[16] = {};
        block[15] = c.pad;
        ASSERT_TRUE(aes.encrypt_block(block, block));
        EXPECT_EQ(P2SCipher::decrypt(key, block, 16, plain), c.ok) << int(c.pad);
        if (c.ok) {
            EXPECT_EQ(plain, 16u - c.pad);
        }
    }
}
