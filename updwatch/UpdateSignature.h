#pragma once
// The update signing key and the check of an installer against it: a detached Ed25519
// signature, 64 raw bytes over the whole installer file, as `openssl pkeyutl -sign -rawin`
// makes it (packaging/make-installer.sh). The size, CID and GCID of a download come from the
// same answer as its URL; only the signature ties an installer to whoever holds the private key.
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace tarn {

class UpdateSignature {
public:
    static constexpr size_t kSignatureSize = 64;

    // Reads the PEM public key at `path`; false with `error` saying why when the file cannot be
    // read or holds no Ed25519 public key.
    bool load_key(const std::string& path, std::string& error);

    // True when `signature` is a signature of the whole file at `path` made with the private
    // half of the loaded key; otherwise false with `error` saying why.
    bool verify(const std::string& path, const std::string& signature, std::string& error) const;

private:
    struct FreeKey {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, FreeKey> m_key;
};

}  // namespace tarn
