#pragma once
// Body encryption of the hub protocols: AES-128 in ECB mode with PKCS#7 padding, under a key
// that every message derives from its own header.
#include <cstdint>

namespace tarn {

class P2SCipher {
public:
    static constexpr uint32_t kKeyLength = 16;
    static constexpr uint32_t kBlockLength = 16;

    // MD5 of the first eight header bytes (version and sequence) exactly as they stand on the wire.
    static void derive_key(const uint8_t* header, uint8_t key[kKeyLength]);

    // Size of n plaintext bytes once padded: the next multiple of 16 above n, so a body that is
    // already a multiple of 16 gains a whole block.
    static uint32_t padded_length(uint32_t length);

    // Pads the `length` bytes at `body` and encrypts them in place. `capacity` is the room at
    // `body`; false, with nothing written, when the padded body would not fit or the cipher fails.
    static bool encrypt(const uint8_t key[kKeyLength], uint8_t* body, uint32_t length,
                        uint32_t capacity, uint32_t& encrypted_length);

    // Decrypts in place and strips the padding. False unless the length is a non-zero multiple
    // of 16 and the last decrypted byte is a pad count from 1 to 16; the other pad bytes are
    // not looked at, as peers have never been held to them.
    static bool decrypt(const uint8_t key[kKeyLength], uint8_t* body, uint32_t length,
                        uint32_t& plain_length);
};

}  // namespace tarn
