/*
 * Loads an Ed25519 public key from PEM into m_key and checks a detached signature over a whole
 * file with OpenSSL's one-shot verify. load_key must succeed before verify can pass.
 */
#include "updwatch/UpdateSignature.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tarn {
namespace {

// The library's own reason for the last failure, and its error queue left empty.
std::string crypto_error() {
    // ERR_get_error yields the oldest queued error, and the rest are discarded.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

bool UpdateSignature::load_key(const std::string& path, std::string& error) {
    // Reset first, so a failed load leaves no key and verify then fails instead of using an older
    // one.
    m_key.reset();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::string("can not be opened: ") + std::strerror(errno);
        return false;
    }
    std::unique_ptr<EVP_PKEY, FreeKey> key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!key) {
        error = "holds no PEM public key (" + crypto_error() + ")";
        return false;
    }
    // A valid PEM key of another type, such as RSA, is refused, and its type is named.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        const char* type = OBJ_nid2sn(EVP_PKEY_get_id(key.get()));
        error = std::string("holds ") + (type != nullptr ? type : "another kind of") +
                " key, not an Ed25519 key";
        return false;
    }
    m_key = std::move(key);
    return true;
}

bool UpdateSignature::verify(const std::string& path, const std::string& signature,
                             std::string& error) const {
    if (!m_key) {
        error = "no key is loaded";
        return false;
    }
    if (signature.size() != kSignatureSize) {
        error = "the signature has " + std::to_string(signature.size()) + " bytes, not " +
                std::to_string(kSignatureSize);
        return false;
    }
    // Ed25519 signs the message whole, not a digest of it: the file is read into memory.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The file is opened at its end, so tellg gives the size. A file that cannot be opened gives
    // -1 and fails below, while an empty file reads as an empty message.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::string message(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size < 0 || !in.seekg(0) || !in.read(message.data(), size)) {
        error = "the installer can not be read";
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        error = "out of memory";
        return false;
    }
    // No digest is passed, as Ed25519 requires. EVP_DigestVerify returns 1 on a match, 0 on a
    // mismatch and other values on errors.
    int rc = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, m_key.get());
    if (rc == 1) {
        rc = EVP_DigestVerify(
            ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
            reinterpret_cast<const unsigned char*>(message.data()), message.size());
    }
    EVP_MD_CTX_free(ctx);
    if (rc == 1)
        return true;
    error = rc == 0 ? "the signature does not match the installer" : crypto_error();
    // Clears whatever a mismatch left queued, so that later calls start with an empty queue.
    ERR_clear_error();
    return false;
}

}  // namespace tarn
