/*
 * Wire form of SCAN_DIR_RESP: the body is the 16-bit m_result alone, written by encode_fields()
 * and read back by decode().
 */
#include "monitorcommand/ScanDirResp.h"

#include "common/ByteBuffer.h"

namespace tarn {

bool ScanDirResp::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    return in.read_u16(m_result);
}

bool ScanDirResp::encode_fields(ByteBuffer& out) const {
    return out.write_u16(m_result);
}

std::string ScanDirResp::describe() const {
    return "[ScanDirResp:, m_cmdtype=" + std::to_string(type_id()) +
           ", m_result=" + std::to_string(m_result);
}

}  // namespace tarn
