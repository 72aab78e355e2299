/*
 * Builds REPORTRCLIST from stored resources. add_rc() copies each file's size and its two 20-byte
 * ids, and encoded_length() sizes the whole message. encode() writes the header, the reporter
 * fields, every entry and a closing word in one pass through encode_with(). Parsing a received one
 * is refused.
 */
#include "p2pcommand/P2PCmdReportRcListEx.h"

#include <cstring>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(P2PCmdReportRcListEx)

namespace tarn {

namespace {

// Size of one resource entry after its own length word.
constexpr uint32_t kEntryLength = 56;

}  // namespace

void P2PCmdReportRcListEx::set_header(uint32_t version, uint32_t sequence) {
    m_version = version;
    m_sequence = sequence;
}

// Received lists are not parsed: this logs a warning and fails.
bool P2PCmdReportRcListEx::decode_parameters(const uint8_t*, uint32_t) {
    LOG4CPLUS_WARN(logger(), "decode_parameters() not implemented for cmd '" << name() << "'.");
    return false;
}

void P2PCmdReportRcListEx::add_rc(uint64_t file_size, const uint8_t cid[kIdLength],
                                  const uint8_t gcid[kIdLength]) {
    Resource r;
    r.file_size = file_size;
    std::memcpy(r.cid, cid, kIdLength);
    std::memcpy(r.gcid, gcid, kIdLength);
    m_resources.push_back(r);
}

uint32_t P2PCmdReportRcListEx::encoded_length() const {
    // 35 = version, sequence and length words (12), id byte (1), peer id length word (4), ip (4),
    // port (2), product flag (4), count (4) and closing word (4). Each entry adds its own length
    // word plus 56 = 4 + 20 + 8 + 4 + 20.
    return static_cast<uint32_t>(m_peerid.size()) + 35 +
           (4 + kEntryLength) * static_cast<uint32_t>(m_resources.size());
}

bool P2PCmdReportRcListEx::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t total) {
        // The length word holds total - 8, the bytes after the version and sequence words.
        bool ok = out.write_u32(m_version) && out.write_u32(m_sequence) &&
                  out.write_u32(total - 8) && out.write_u8(kId) && out.write_string(m_peerid) &&
                  out.write_u32(m_external_ip) && out.write_u16(m_upload_port) &&
                  out.write_u32(m_product_flag) &&
                  out.write_u32(static_cast<uint32_t>(m_resources.size()));
        for (size_t i = 0; ok && i < m_resources.size(); ++i) {
            const Resource& r = m_resources[i];
            ok = out.write_u32(kEntryLength) && out.write_u32(kIdLength) &&
                 out.write_bytes(r.cid, kIdLength) && out.write_u64(r.file_size) &&
                 out.write_u32(kIdLength) && out.write_bytes(r.gcid, kIdLength);
        }
        return ok && out.write_u32(1);
    });
}

}  // namespace tarn
