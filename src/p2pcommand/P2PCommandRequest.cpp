/*
 * Parses a received REQUEST body into its four fields and renders them as one log line. The
 * printed values mean something only after decoding has succeeded.
 */
#include "p2pcommand/P2PCommandRequest.h"

#include <sstream>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(P2PCommandRequest)

namespace tarn {

// Fields are read straight into the members in wire order, 1 + 8 + 8 + 4 = 21 bytes. A short body
// fails at the first missing field and passes that field's name to underflow(); fields read before
// it stay overwritten.
bool P2PCommandRequest::decode_parameters(const uint8_t* buffer, uint32_t length) {
    ByteBuffer in;
    if (!open_parameters(logger(), buffer, length, "m_by_what", in))
        return false;
    if (!in.read_u8(m_by_what))
        return underflow(logger(), "m_by_what");
    if (!in.read_u64(m_file_pos))
        return underflow(logger(), "m_file_pos");
    if (!in.read_u64(m_file_len))
        return underflow(logger(), "m_file_len");
    if (!in.read_u32(m_max_packet_size))
        return underflow(logger(), "m_max_packet_size");
    return true;
}

std::string P2PCommandRequest::to_string() const {
    std::ostringstream out;
    out << "[" << name() << ", m_by_what=" << static_cast<unsigned>(m_by_what)
        << ", m_file_pos=" << m_file_pos << ", m_file_len=" << m_file_len
        << ", m_max_packet_size=" << m_max_packet_size << ", ]";
    return out.str();
}

}  // namespace tarn
