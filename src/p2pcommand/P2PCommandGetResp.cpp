/*
 * Encodes GETRESP, which echoes the version and sequence given to set_header and announces
 * data_length bytes.
 */
#include "p2pcommand/P2PCommandGetResp.h"

#include "common/ByteBuffer.h"

namespace tarn {

void P2PCommandGetResp::set_header(uint32_t version, uint32_t sequence) {
    m_version = version;
    m_sequence = sequence;
}

uint64_t P2PCommandGetResp::data_length() const {
    // Nonzero only for a zero result with a non-negative file handle, so a failed GET announces no
    // data.
    return m_result == 0 && m_file_handle >= 0 ? m_count : 0;
}

uint32_t P2PCommandGetResp::encoded_length() const {
    // 25 covers the three header words, the name prefix, the result byte and the u64 length.
    return static_cast<uint32_t>(name().size()) + 25;
}

bool P2PCommandGetResp::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t) {
        return out.write_u32(m_version) && out.write_u32(m_sequence) &&
               out.write_u32(static_cast<uint32_t>(name().size()) + 13) &&
               out.write_string(name()) && out.write_u8(m_result) && out.write_u64(data_length());
    });
}

}  // namespace tarn
