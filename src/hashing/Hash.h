#pragma once
// SHA-1, MD5 and AES-128 through libcrypto's EVP interface, plus Base64.
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;
struct evp_cipher_ctx_st;

namespace tarn {

constexpr size_t kSha1Size = 20;
constexpr size_t kMd5Size = 16;
constexpr size_t kAesBlockSize = 16;

// Incremental digest; `final` may be called once, `reset` starts over.
class Digest {
public:
    enum class Kind { sha1, md5 };
    explicit Digest(Kind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void reset();
    void update(const void* data, size_t len);
    // Writes 20 (SHA-1) or 16 (MD5) bytes.
    void final(uint8_t* out);
    size_t size() const { return m_kind == Kind::sha1 ? kSha1Size : kMd5Size; }

private:
    Kind m_kind;
    evp_md_ctx_st* m_ctx;  // owned
};

class Sha1 : public Digest {
public:
    Sha1() : Digest(Kind::sha1) {}
};

class Md5 : public Digest {
public:
    Md5() : Digest(Kind::md5) {}
};

void sha1(const void* data, size_t len, uint8_t out[kSha1Size]);
void md5(const void* data, size_t len, uint8_t out[kMd5Size]);

// AES-128 on single 16-byte blocks (ECB, no padding); the caller chains blocks as its format says.
class Aes128 {
public:
    Aes128();
    ~Aes128();
    Aes128(const Aes128&) = delete;
    Aes128& operator=(const Aes128&) = delete;

    bool set_encrypt_key(const uint8_t key[16]);
    bool set_decrypt_key(const uint8_t key[16]);
    // in and out may be the same block.
    bool encrypt_block(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]);
    bool decrypt_block(const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]);

private:
    bool set_key(const uint8_t key[16], bool encrypt);
    bool crypt(const uint8_t* in, uint8_t* out, bool encrypt);

    evp_cipher_ctx_st* m_ctx;  // owned
    bool m_encrypt = true;
    bool m_keyed = false;
};

// Standard Base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(const void* data, size_t len);

}  // namespace tarn
