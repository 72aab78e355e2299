/*
 * Converts the scan progress record to and from its wire form: a u16 stat, a u32 count and a u32
 * index, the file name as a u32 length plus its bytes, then a u32 block count and a u32 block
 * index.
 */
#include "monitorcommand/GetScanRateResp.h"

#include "common/ByteBuffer.h"

namespace tarn {

bool GetScanRateResp::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    uint16_t stat = 0;
    uint32_t num = 0, index = 0, block_num = 0, block_index = 0;
    std::string file;
    // Fields are read into locals first, so a body that ends short leaves m_record as it was.
    if (!in.read_u16(stat) || !in.read_u32(num) || !in.read_u32(index) || !read_text(in, file) ||
        !in.read_u32(block_num) || !in.read_u32(block_index))
        return false;
    m_record.stat = stat;
    // These casts turn 0xFFFFFFFF back into -1.
    m_record.scan_num = static_cast<int32_t>(num);
    m_record.scan_index = static_cast<int32_t>(index);
    m_record.scan_file = std::move(file);
    m_record.scan_block_num = static_cast<int32_t>(block_num);
    m_record.scan_block_index = static_cast<int32_t>(block_index);
    return true;
}

uint32_t GetScanRateResp::encoded_length() const {
    // The fourth 4 is the name's length word. For the name "a.mkv": 4 + 2 + 2 + 4 + 4 + 4 + 5 + 4
    // + 4 = 33.
    return kHeaderLength + kTypeIdLength + 2 + 4 + 4 + 4 +
           static_cast<uint32_t>(m_record.scan_file.size()) + 4 + 4;
}

// The order must match decode field by field; the counts are written unsigned, so -1 goes out as
// 0xFFFFFFFF.
bool GetScanRateResp::encode_fields(ByteBuffer& out) const {
    return out.write_u16(static_cast<uint16_t>(m_record.stat)) &&
           out.write_u32(static_cast<uint32_t>(m_record.scan_num)) &&
           out.write_u32(static_cast<uint32_t>(m_record.scan_index)) &&
           out.write_string(m_record.scan_file) &&
           out.write_u32(static_cast<uint32_t>(m_record.scan_block_num)) &&
           out.write_u32(static_cast<uint32_t>(m_record.scan_block_index));
}

// Every field is labelled m_stat in this text; operators' log searches rely on it as it is.
std::string GetScanRateResp::describe() const {
    return ", m_cmdtype=" + std::to_string(type_id()) +
           ", m_stat=" + std::to_string(m_record.stat) +
           ", m_stat=" + std::to_string(m_record.scan_num) +
           ", m_stat=" + std::to_string(m_record.scan_index) + ", m_stat=" + m_record.scan_file +
           ", m_stat=" + std::to_string(m_record.scan_block_num) +
           ", m_stat=" + std::to_string(m_record.scan_block_index);
}

}  // namespace tarn
