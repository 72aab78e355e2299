/*
 * Wraps libcrypto's EVP contexts. Digest owns one message-digest context: reset re-initialises it
 * for SHA-1 or MD5, and update and final feed and close it. sha1 and md5 hash a whole buffer in
 * one call. Aes128 owns a cipher context keyed for one direction in ECB with padding off, so each
 * call turns exactly one 16-byte block. base64_encode uses no library call.
 */
#include "hashing/Hash.h"

#include <openssl/evp.h>

#include <new>

namespace tarn {

Digest::Digest(Kind kind) : m_kind(kind), m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx == nullptr)
        throw std::bad_alloc();
    reset();
}

Digest::~Digest() {
    EVP_MD_CTX_free(m_ctx);
}

void Digest::reset() {
    EVP_DigestInit_ex(m_ctx, m_kind == Kind::sha1 ? EVP_sha1() : EVP_md5(), nullptr);
}

void Digest::update(const void* data, size_t len) {
    if (len > 0)
        EVP_DigestUpdate(m_ctx, data, len);
}

void Digest::final(uint8_t* out) {
    unsigned int n = 0;
    EVP_DigestFinal_ex(m_ctx, out, &n);
}

void sha1(const void* data, size_t len, uint8_t out[kSha1Size]) {
    unsigned int n = 0;
    EVP_Digest(data, len, out, &n, EVP_sha1(), nullptr);
}

void md5(const void* data, size_t len, uint8_t out[kMd5Size]) {
    unsigned int n = 0;
    EVP_Digest(data, len, out, &n, EVP_md5(), nullptr);
}

Aes128::Aes128() : m_ctx(EVP_CIPHER_CTX_new()) {
    if (m_ctx == nullptr)
        throw std::bad_alloc();
}

Aes128::~Aes128() {
    EVP_CIPHER_CTX_free(m_ctx);
}

bool Aes128::set_key(const uint8_t key[16], bool encrypt) {
    // Cleared first, so a failed key change leaves the object refusing every block rather than
    // going on with the old key.
    m_keyed = false;
    if (EVP_CipherInit_ex(m_ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
        return false;
    // With padding off, each 16-byte update comes out whole, which is why crypt can require n to
    // be 16.
    EVP_CIPHER_CTX_set_padding(m_ctx, 0);
    m_encrypt = encrypt;
    m_keyed = true;
    return true;
}

bool Aes128::set_encrypt_key(const uint8_t key[16]) {
    return set_key(key, true);
}
bool Aes128::set_decrypt_key(const uint8_t key[16]) {
    return set_key(key, false);
}

bool Aes128::crypt(const uint8_t* in, uint8_t* out, bool encrypt) {
    // A context keyed for encryption refuses decrypt calls, and the other way round.
    if (!m_keyed || m_encrypt != encrypt)
        return false;
    // The result goes to a local block first, so out is written only when the cipher call
    // succeeds.
    uint8_t block[kAesBlockSize];
    int n = 0;
    if (EVP_CipherUpdate(m_ctx, block, &n, in, static_cast<int>(kAesBlockSize)) != 1 ||
        n != static_cast<int>(kAesBlockSize))
        return false;
    for (size_t i = 0; i < kAesBlockSize; ++i)
        out[i] = block[i];
    return true;
}

bool Aes128::encrypt_block(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]) {
    return crypt(in, out, true);
}

bool Aes128::decrypt_block(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]) {
    return crypt(in, out, false);
}

std::string base64_encode(const void* data, size_t len) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and '='.
    if (len - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (len - i == 2) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace tarn
