/*
 * Decodes HANDSHAKE, the p2p50 command in which a peer names a file by GCID and size and gives its
 * peer id, internal IP, port and product version. decode_parameters reads these in wire order and
 * refuses short input and out-of-range lengths. The m_version already held decides whether the
 * transfer totals that newer peers append are read. client_version and to_string turn the fields
 * into readable form for logs.
 */
#include "p2pcommand/P2PCommandHandShake.h"

#include <iomanip>
#include <sstream>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2pcommand/P2PProtocol.h"

TARN_CLASS_LOGGER(P2PCommandHandShake)

namespace tarn {

bool P2PCommandHandShake::decode_parameters(const uint8_t* buffer, uint32_t length) {
    ByteBuffer in;
    if (!open_parameters(logger(), buffer, length, "m_connect_id", in))
        return false;

    if (!in.read_u32(m_connect_id))
        return underflow(logger(), "m_connect_id");
    if (!in.read_u8(m_by_what))
        return underflow(logger(), "m_by_what");

    uint32_t gcid_length = 0;
    if (!in.read_u32(gcid_length))
        return underflow(logger(), "gcid length");
    // Only exactly kGcidLength bytes fit m_gcid, so any other length is refused before copying.
    if (gcid_length != kGcidLength) {
        LOG4CPLUS_WARN(logger(), "invalid gcid length: " << gcid_length);
        return false;
    }
    if (!in.read_bytes(m_gcid, kGcidLength))
        return underflow(logger(), "m_gcid");
    if (!in.read_u64(m_filesize))
        return underflow(logger(), "m_filesize");
    if (!in.read_u8(m_file_status))
        return underflow(logger(), "m_file_status");

    uint32_t peerid_length = 0;
    if (!in.read_u32(peerid_length))
        return underflow(logger(), "peerid length");
    // A peer id must be 16 to 24 bytes, which also keeps the copy within text.
    if (peerid_length < 16 || peerid_length > 24) {
        LOG4CPLUS_WARN(logger(), "invalid peerid length: " << peerid_length);
        return false;
    }
    char text[24];
    if (!in.read_bytes(text, static_cast<int32_t>(peerid_length)))
        return underflow(logger(), "m_peerid");
    // Kept as a C string by the peers, so an embedded zero ends it.
    m_peerid.assign(text, peerid_length);
    // Example: a 20-byte field whose tenth byte is zero leaves a 9-character id.
    m_peerid.resize(m_peerid.find('\0') == std::string::npos ? peerid_length : m_peerid.find('\0'));

    uint32_t ip_length = 0;
    if (!in.read_u32(ip_length))
        return underflow(logger(), "ip length");
    if (ip_length < 7 || ip_length > 15) {
        LOG4CPLUS_WARN(logger(), "invalid ip length: " << ip_length);
        return false;
    }
    if (!in.read_bytes(text, static_cast<int32_t>(ip_length)))
        return underflow(logger(), "m_internal_ip");
    m_internal_ip.assign(text, ip_length);
    m_internal_ip.resize(m_internal_ip.find('\0') == std::string::npos ? ip_length
                                                                       : m_internal_ip.find('\0'));

    if (!in.read_u32(m_port))
        return underflow(logger(), "m_port");
    if (!in.read_u32(m_product_ver))
        return underflow(logger(), "m_product_ver");

    // Older peers end here; a newer one may append its transfer totals.
    if (m_version >= kTransferTotalsVersion && in.remaining() >= 1) {
        // Once any byte follows the product version, all 17 bytes of totals and flag must be
        // present or decoding fails.
        if (!in.read_u64(m_down_total))
            return underflow(logger(), "m_down_total");
        if (!in.read_u64(m_upload_total))
            return underflow(logger(), "m_upload_total");
        if (!in.read_u8(m_trailing_flag))
            return underflow(logger(), "trailing flag");
    }
    return true;
}

uint32_t P2PCommandHandShake::client_version() const {
    // Example: 0x00030015 gives 3 * 10000 + 21 = 30021.
    return (m_product_ver >> 16) * 10000 + (m_product_ver & 0xFFFF);
}

std::string P2PCommandHandShake::to_string() const {
    std::ostringstream out;
    out << "[" << name() << ", m_connect_id=" << m_connect_id
        << ", m_by_what=" << static_cast<unsigned>(m_by_what) << ", m_gcid=";
    out << std::hex << std::uppercase << std::setfill('0');
    for (uint8_t b : m_gcid)
        out << std::setw(2) << static_cast<unsigned>(b);
    out << std::dec << ", m_filesize=" << m_filesize
        << ", m_file_status=" << static_cast<unsigned>(m_file_status) << ", m_peerid=" << m_peerid
        << ", m_internal_ip=" << m_internal_ip << ", m_port=" << m_port
        << ", m_product_ver=" << client_version() << ", ";
    // Totals are printed only for versions that carry them, as in decode.
    if (m_version >= kTransferTotalsVersion) {
        out << "m_down_total=" << m_down_total << ", m_upload_total=" << m_upload_total << ", ";
    }
    out << "]";
    return out.str();
}

}  // namespace tarn
