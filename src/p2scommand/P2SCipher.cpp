/*
 * Encrypts and decrypts hub message bodies in place, block by block, under a key that derive_key()
 * takes from the message header. encrypt pads up to padded_length() first; decrypt strips as many
 * bytes as the last decrypted byte names.
 */
#include "p2scommand/P2SCipher.h"

#include <cstring>

#include "hashing/Hash.h"
#include "p2scommand/P2SProtocol.h"

namespace tarn {

void P2SCipher::derive_key(const uint8_t* header, uint8_t key[kKeyLength]) {
    md5(header, kP2SKeyMaterialLength, key);
}

uint32_t P2SCipher::padded_length(uint32_t length) {
    // Always adds 1 to 16 bytes: 20 becomes 32, 32 becomes 48 and 0 becomes 16.
    return (length / kBlockLength + 1) * kBlockLength;
}

bool P2SCipher::encrypt(const uint8_t key[kKeyLength], uint8_t* body, uint32_t length,
                        uint32_t capacity, uint32_t& encrypted_length) {
    const uint32_t padded = padded_length(length);
    // padded < length catches wrap-around when length lies within 16 of 2^32, where the product
    // overflows to a small value.
    if (body == nullptr || padded < length || padded > capacity)
        return false;
    Aes128 aes;
    if (!aes.set_encrypt_key(key))
        return false;
    const uint32_t pad = padded - length;
    // Every pad byte holds the pad count: a 20-byte body gets 12 bytes, each of value 12.
    std::memset(body + length, static_cast<int>(pad), pad);
    for (uint32_t at = 0; at < padded; at += kBlockLength) {
        if (!aes.encrypt_block(body + at, body + at))
            return false;
    }
    encrypted_length = padded;
    return true;
}

bool P2SCipher::decrypt(const uint8_t key[kKeyLength], uint8_t* body, uint32_t length,
                        uint32_t& plain_length) {
    if (body == nullptr || length == 0 || length % kBlockLength != 0)
        return false;
    Aes128 aes;
    if (!aes.set_decrypt_key(key))
        return false;
    for (uint32_t at = 0; at < length; at += kBlockLength) {
        if (!aes.decrypt_block(body + at, body + at))
            return false;
    }
    const uint8_t pad = body[length - 1];
    if (pad < 1 || pad > kBlockLength)
        return false;
    plain_length = length - pad;
    return true;
}

}  // namespace tarn
