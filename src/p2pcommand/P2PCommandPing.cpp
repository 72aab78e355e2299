/*
 * Encodes PING in its own framing: version, then id, then the fields, with no length or sequence.
 */
#include "p2pcommand/P2PCommandPing.h"

#include "common/ByteBuffer.h"

namespace tarn {

namespace {

const uint8_t kPingMarker[4] = {0x00, 0xFF, 0x00, 0xFF};

}  // namespace

uint32_t P2PCommandPing::encoded_length() const {
    // 31 fixed bytes: version 4, id 1, peer id prefix 4, IP 4, marker 4, port 2, flag 4, product
    // version 4 and string count 4. Each string adds a 4-byte prefix plus its bytes.
    uint32_t n = static_cast<uint32_t>(m_peerid.size()) + 31;
    for (const std::string& s : m_strings)
        n += 4 + static_cast<uint32_t>(s.size());
    return n;
}

bool P2PCommandPing::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t) {
        bool ok = out.write_u32(m_version) && out.write_u8(kId) && out.write_string(m_peerid) &&
                  out.write_bytes(&m_local_ip, 4) && out.write_bytes(kPingMarker, 4) &&
                  out.write_u16(m_upload_port) && out.write_u32(m_product_flag) &&
                  out.write_u32(m_product_version) &&
                  out.write_u32(static_cast<uint32_t>(m_strings.size()));
        // Strings follow the count, each length-prefixed, and writing stops at the first failure.
        for (size_t i = 0; ok && i < m_strings.size(); ++i) {
            ok = out.write_string(m_strings[i]);
        }
        return ok;
    });
}

}  // namespace tarn
