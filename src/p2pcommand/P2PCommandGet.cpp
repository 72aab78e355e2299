/*
 * Decodes and encodes GET, the p2p40 request that names a file by its CID and total size and asks
 * for a byte range. decode_parameters reads the body fields in wire order and refuses short input,
 * a path longer than the bytes left, a range outside a known size or a CID of the wrong length.
 * set_header supplies the version and sequence that encode writes in front. encode_with sizes its
 * output from encoded_length, so the two must list the same fields.
 */
#include "p2pcommand/P2PCommandGet.h"

#include <iomanip>
#include <sstream>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2pcommand/P2PProtocol.h"

TARN_CLASS_LOGGER(P2PCommandGet)

namespace tarn {

void P2PCommandGet::set_header(uint32_t version, uint32_t sequence) {
    m_version = version;
    m_sequence = sequence;
}

bool P2PCommandGet::decode_parameters(const uint8_t* buffer, uint32_t length) {
    ByteBuffer in;
    if (!open_parameters(logger(), buffer, length, "full-path length", in))
        return false;

    // Fields follow in this order: path length and path, start, length, total size, CID length and
    // CID. Any bytes after the CID are not examined.
    uint32_t path_length = 0;
    if (!in.read_u32(path_length))
        return underflow(logger(), "full-path length");
    // Checked against the bytes left before resizing, so a huge length fails here instead of
    // allocating.
    if (path_length > static_cast<uint32_t>(in.remaining()))
        return underflow(logger(), "full-path");
    m_full_path.resize(path_length);
    in.read_bytes(m_full_path.data(), static_cast<int32_t>(path_length));

    if (!in.read_u64(m_request_file_pos))
        return underflow(logger(), "requested file start pos");
    if (!in.read_u64(m_request_file_len))
        return underflow(logger(), "requested file transfer length");
    if (!in.read_u64(m_filesize))
        return underflow(logger(), "requested file total size");

    // A size of 0 means the peer does not know it; the range is then checked by the session.
    // The end test is written as a subtraction so that a huge length cannot wrap past the size.
    if (m_filesize != 0 && (m_request_file_pos >= m_filesize ||
                            m_request_file_len > m_filesize - m_request_file_pos)) {
        // Example: with size 100, start 90 and length 20 the request is refused, since 20 exceeds
        // the 10 bytes left; start 100 is refused outright.
        LOG4CPLUS_WARN(logger(), "!! invalid param: m_request_file_pos="
                                     << m_request_file_pos << ", m_request_file_len="
                                     << m_request_file_len << ", m_filesize=" << m_filesize);
        return false;
    }

    uint32_t cid_length = 0;
    if (!in.read_u32(cid_length))
        return underflow(logger(), "cid length");
    if (cid_length != kCidLength) {
        LOG4CPLUS_WARN(logger(), "invalid cid length: " << cid_length);
        return false;
    }
    if (!in.read_bytes(m_cid, kCidLength))
        return underflow(logger(), "cid");
    return true;
}

uint32_t P2PCommandGet::encoded_length() const {
    // 68 is the fixed part: three header words (12), the name and path length prefixes (8), three
    // u64 range fields (24), the CID length (4) and the CID (20). "GET" with a 10-byte path makes
    // 81.
    return static_cast<uint32_t>(name().size() + m_full_path.size()) + 68;
}

bool P2PCommandGet::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t total) {
        // The third word is the body length: the total minus the p2p40 header.
        return out.write_u32(m_version) && out.write_u32(m_sequence) &&
               out.write_u32(total - kP2P40HeaderLength) && out.write_string(name()) &&
               out.write_u32(static_cast<uint32_t>(m_full_path.size())) &&
               out.write_bytes(m_full_path.data(), static_cast<int32_t>(m_full_path.size())) &&
               out.write_u64(m_request_file_pos) && out.write_u64(m_request_file_len) &&
               out.write_u64(m_filesize) && out.write_u32(kCidLength) &&
               out.write_bytes(m_cid, kCidLength);
    });
}

std::string P2PCommandGet::to_string() const {
    std::ostringstream out;
    out << "[" << name() << ", m_filesize=" << m_filesize << ", m_cid=";
    out << std::hex << std::uppercase << std::setfill('0');
    // Prints the CID as two uppercase hex digits per byte; the path and sequence are left out.
    for (uint8_t b : m_cid)
        out << std::setw(2) << static_cast<unsigned>(b);
    out << std::dec << ", m_request_file_pos=" << m_request_file_pos
        << ", m_request_file_len=" << m_request_file_len << ", ]";
    return out.str();
}

}  // namespace tarn
