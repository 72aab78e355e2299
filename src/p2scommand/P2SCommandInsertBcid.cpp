/*
 * Builds the version 50 INSERTBCID request from a peer id, a 20-byte file id and a packed BCID
 * list. It encodes them as header, tagged type id, peer id, file id and list; decoding is refused.
 */
#include "p2scommand/P2SCommandInsertBcid.h"

#include <cstring>
#include <utility>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2scommand/P2SProtocol.h"

TARN_CLASS_LOGGER(P2SCommandInsertBcid)

namespace tarn {

uint32_t P2SCommandInsertBcid::product_tag(uint32_t major_version, uint32_t build_number) {
    // Shifts bind tighter than |, so 5 and 241 give 0x04000000 | 0x00050000 | 0xF1 = 0x040500F1.
    return 0x04000000u | major_version << 16 | build_number;
}

P2SCommandInsertBcid::P2SCommandInsertBcid(std::string peerid, const uint8_t* file_id,
                                           std::vector<uint8_t> bcids, uint32_t product_tag)
    : P2SCommand(kVersion, next_sequence()),
      m_peerid(std::move(peerid)),
      m_bcids(std::move(bcids)),
      m_product_tag(product_tag) {
    if (file_id != nullptr)
        std::memcpy(m_cid, file_id, kIdLength);
}

bool P2SCommandInsertBcid::decode_parameters(const uint8_t*, uint32_t) {
    return decode_not_supported(logger());
}

uint64_t P2SCommandInsertBcid::encoded_length_for(size_t peerid_length, uint64_t bcid_bytes) {
    // 52 = 12 header + 8 tag and type id + 4 peer id length + (4 + 20) file id + 4 list length.
    // The result is 64-bit, so a large list can be measured before the command is built.
    return 52 + peerid_length + bcid_bytes;
}

uint32_t P2SCommandInsertBcid::encoded_length() const {
    return static_cast<uint32_t>(encoded_length_for(m_peerid.size(), m_bcids.size()));
}

bool P2SCommandInsertBcid::encode(uint8_t* buffer, uint32_t& length) const {
    if (!can_encode(logger(), buffer, length))
        return false;
    ByteBuffer out(buffer, static_cast<int32_t>(encoded_length()));
    if (!(write_header(out) && write_type(out, m_product_tag) && out.write_string(m_peerid) &&
          out.write_bytes_with_length(m_cid, kIdLength) &&
          out.write_bytes_with_length(m_bcids.data(), static_cast<int32_t>(m_bcids.size()))))
        return false;
    length = static_cast<uint32_t>(out.position());
    return true;
}

void P2SCommandInsertBcid::describe_fields(std::ostream& out) const {
    // Counts whole BCIDs: a 40-byte list reports 2.
    out << "m_peerid=" << m_peerid << ", m_cid=" << p2s_id_hex(m_cid)
        << ", m_bcid_num=" << m_bcids.size() / kIdLength << ", ";
}

}  // namespace tarn
