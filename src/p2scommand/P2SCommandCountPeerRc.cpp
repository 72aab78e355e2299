/*
 * Builds the COUNTPEERRC request from a peer id, two 20-byte ids, a file size and the current
 * time. It encodes them as header, name, then the fields in a fixed order; decoding is refused.
 */
#include "p2scommand/P2SCommandCountPeerRc.h"

#include <cstring>
#include <utility>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(P2SCommandCountPeerRc)

namespace tarn {

P2SCommandCountPeerRc::P2SCommandCountPeerRc(std::string peerid, const uint8_t* cid,
                                             const uint8_t* gcid, uint64_t file_size, uint64_t now)
    : P2SCommand(kDefaultVersion, next_sequence()),
      m_peerid(std::move(peerid)),
      m_time(static_cast<uint32_t>(now)),
      m_filesize(file_size) {
    // A null id leaves its array zeroed by the member initializer.
    if (cid != nullptr)
        std::memcpy(m_cid, cid, kIdLength);
    if (gcid != nullptr)
        std::memcpy(m_gcid, gcid, kIdLength);
}

bool P2SCommandCountPeerRc::decode_parameters(const uint8_t*, uint32_t) {
    return decode_not_supported(logger());
}

uint32_t P2SCommandCountPeerRc::encoded_length() const {
    // 93 = 12 header + (4 + 11) name + 4 peer id length + 4 time + 2 × (4 + 20) ids + 8 size + 2
    // flags.
    return 93 + static_cast<uint32_t>(m_peerid.size());
}

bool P2SCommandCountPeerRc::encode(uint8_t* buffer, uint32_t& length) const {
    if (buffer == nullptr || length < encoded_length()) {
        LOG4CPLUS_ERROR(logger(),
                        "buffer is null or is not large enough when encode cmd " << cmd_name());
        return false;
    }
    ByteBuffer out(buffer, static_cast<int32_t>(encoded_length()));
    if (!(write_header(out) && write_name(out) && out.write_string(m_peerid) &&
          out.write_u32(m_time) && out.write_bytes_with_length(m_cid, kIdLength) &&
          out.write_bytes_with_length(m_gcid, kIdLength) && out.write_u64(m_filesize) &&
          out.write_u8(m_flag1) && out.write_u8(m_flag2)))
        return false;
    // length changes from the capacity to the bytes written, 93 plus the peer id length on
    // success.
    length = static_cast<uint32_t>(out.position());
    return true;
}

void P2SCommandCountPeerRc::describe_fields(std::ostream& out) const {
    out << "m_peerid=" << m_peerid << ", m_time=" << m_time << ", m_cid=" << p2s_id_hex(m_cid)
        << ", m_gcid=" << p2s_id_hex(m_gcid) << ", m_filesize=" << m_filesize << ", ";
}

}  // namespace tarn
