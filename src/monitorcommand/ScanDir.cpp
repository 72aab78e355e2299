/*
 * Wire form of SCAN_DIR: the body is the directory list as one text, which decode() reads and
 * encode_fields() writes.
 */
#include "monitorcommand/ScanDir.h"

#include "common/ByteBuffer.h"

namespace tarn {

bool ScanDir::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    return read_text(in, m_dir);
}

uint32_t ScanDir::encoded_length() const {
    // The 4 is the length word written ahead of the text's bytes, so a 10-byte list adds 14 to the
    // header and type id.
    return kHeaderLength + kTypeIdLength + 4 + static_cast<uint32_t>(m_dir.size());
}

bool ScanDir::encode_fields(ByteBuffer& out) const {
    return out.write_string(m_dir);
}

std::string ScanDir::describe() const {
    return "[SCAN_DIR:, m_cmdtype=" + std::to_string(type_id()) + ", m_dir=" + m_dir;
}

}  // namespace tarn
