/*
 * Frames one hub message. receive reads the 12-byte header and checks it against a Rules set with
 * check_header. It then reads the body and decrypts it under a key derived from the header as
 * received. seal does the reverse, in place, on an encoded command. is_encrypted decides for both
 * directions which versions carry an encrypted body.
 */
#include "p2scommand/P2SMessage.h"

#include <cerrno>

#include "common/ByteBuffer.h"
#include "p2scommand/P2SCipher.h"

namespace tarn {

const P2SMessage::Rules P2SMessage::kP2S = {kP2SMinVersion, kP2SMaxVersion, false};
const P2SMessage::Rules P2SMessage::kP2PS = {kP2PSMinVersion, kP2PSMaxVersion, true};

P2SMessage::Header P2SMessage::parse_header(const uint8_t* raw) {
    Header header;
    // The reads go unchecked because the caller always hands over a full 12-byte header.
    ByteBuffer in(raw, kP2SHeaderLength);
    header.version = static_cast<int32_t>(in.read_u32());
    header.sequence = in.read_u32();
    header.body_length = static_cast<int32_t>(in.read_u32());
    // The raw bytes are kept because the body key is derived from them rather than from the parsed
    // fields.
    for (uint32_t i = 0; i < kP2SHeaderLength; ++i)
        header.raw[i] = raw[i];
    return header;
}

bool P2SMessage::is_encrypted(int32_t version, const Rules& rules) {
    return rules.always_encrypted || version >= kP2SFirstEncryptedVersion;
}

P2SMessage::Status P2SMessage::check_header(const Header& header, const Rules& rules) {
    // Example under kP2S: version 45 with a 40-byte body passes the range checks but fails as
    // length_not_blocks. Version 45 is encrypted, and 40 is not a multiple of 16. Version 40 with
    // the same body is ok.
    if (header.version < rules.min_version || header.version > rules.max_version)
        return Status::bad_version;
    if (header.body_length < 1 || header.body_length > kP2SMaxBodyLength)
        return Status::bad_length;
    if (is_encrypted(header.version, rules) &&
        header.body_length % static_cast<int32_t>(P2SCipher::kBlockLength) != 0)
        return Status::length_not_blocks;
    return Status::ok;
}

P2SMessage::Received P2SMessage::receive(int fd, const Rules& rules,
                                         P2SSocketIO::Clock::time_point deadline) {
    Received r;
    uint8_t raw[kP2SHeaderLength];
    r.ret = P2SSocketIO::recv_exact(fd, raw, sizeof raw, deadline);
    if (r.ret != 1) {
        // errno is kept only for -1; a 0 means the peer closed and carries no error.
        r.error = r.ret < 0 ? errno : 0;
        r.status = Status::header_failed;
        return r;
    }
    r.header = parse_header(raw);
    r.status = check_header(r.header, rules);
    if (r.status != Status::ok)
        return r;
    // check_header has already bounded the length, so this size is at least 1 and below 0xC000.
    r.body.resize(static_cast<size_t>(r.header.body_length));
    r.ret = P2SSocketIO::recv_exact(fd, r.body.data(), r.body.size(), deadline);
    if (r.ret != 1) {
        r.error = r.ret < 0 ? errno : 0;
        r.status = Status::body_failed;
        // The body is cleared on each failure, so a caller never sees partial or still-encrypted
        // bytes.
        r.body.clear();
        return r;
    }
    r.encrypted = is_encrypted(r.header.version, rules);
    if (r.encrypted) {
        uint8_t key[P2SCipher::kKeyLength];
        // The key comes from the header exactly as received, including the body length the sender
        // wrote into it after encrypting.
        P2SCipher::derive_key(r.header.raw, key);
        uint32_t plain = 0;
        if (!P2SCipher::decrypt(key, r.body.data(), static_cast<uint32_t>(r.body.size()), plain)) {
            r.status = Status::decrypt_failed;
            r.body.clear();
            return r;
        }
        r.body.resize(plain);
    }
    return r;
}

P2SMessage::SealStatus P2SMessage::seal(uint8_t* buffer, uint32_t length, uint32_t capacity,
                                        bool encrypt, uint32_t& total) {
    // Requiring length to be at least 12 and no more than capacity also keeps capacity - 12 below
    // from wrapping.
    if (buffer == nullptr || length < kP2SHeaderLength || length > capacity)
        return SealStatus::too_long;
    if (!encrypt) {
        total = length;
        return SealStatus::ok;
    }
    const uint32_t body = length - kP2SHeaderLength;
    // This check comes before encrypting, so the buffer is left untouched when the padded body
    // would not fit.
    if (P2SCipher::padded_length(body) > capacity - kP2SHeaderLength)
        return SealStatus::too_long;
    uint8_t key[P2SCipher::kKeyLength];
    // The key is taken before the body length is rewritten. The rewrite below touches bytes 8 to
    // 11 only, leaving the version and sequence in the first 8 bytes as they were.
    P2SCipher::derive_key(buffer, key);
    uint32_t encrypted = 0;
    if (!P2SCipher::encrypt(key, buffer + kP2SHeaderLength, body, capacity - kP2SHeaderLength,
                            encrypted))
        return SealStatus::encrypt_failed;
    ByteBuffer out(buffer + 8, 4);
    out.write_u32(encrypted);
    total = kP2SHeaderLength + encrypted;
    return SealStatus::ok;
}

}  // namespace tarn
