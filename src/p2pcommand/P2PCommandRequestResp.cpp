/*
 * Writes the REQUESTRESP envelope that goes ahead of the file data. The data length it declares
 * comes from data_length(). From kDataPositionVersion on, the envelope also carries the offset and
 * that length, at the place offset_position() reports.
 */
#include "p2pcommand/P2PCommandRequestResp.h"

#include "common/ByteBuffer.h"
#include "p2pcommand/P2PProtocol.h"

namespace tarn {

uint32_t P2PCommandRequestResp::data_length() const {
    // Data is declared only for result 0 with an open handle and a non-zero count; in every other
    // case the length is 0.
    if (m_result == 0 && m_file_handle >= 0 && m_count > 0)
        return static_cast<uint32_t>(m_count);
    return 0;
}

uint32_t P2PCommandRequestResp::encoded_length() const {
    return p2p50_framing_length() + 1 + (m_version >= kDataPositionVersion ? 8 + 4 : 0);
}

uint32_t P2PCommandRequestResp::offset_position() const {
    return m_version >= kDataPositionVersion ? encoded_length() - 8 - 4 : 0;
}

bool P2PCommandRequestResp::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t total) {
        const uint32_t data = data_length();
        bool ok = write_p2p50_framing(out, m_version, total, data) && out.write_u8(m_result);
        if (ok && m_version >= kDataPositionVersion)
            ok = out.write_u64(m_offset) && out.write_u32(data);
        return ok;
    });
}

}  // namespace tarn
