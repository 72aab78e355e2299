/*
 * Decodes and encodes INTERESTED, whose body is exactly kParametersLength bytes: a by-what byte, a
 * minimum block size and a maximum block count.
 */
#include "p2pcommand/P2PCommandInterested.h"

#include <sstream>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(P2PCommandInterested)

namespace tarn {

bool P2PCommandInterested::decode_parameters(const uint8_t* buffer, uint32_t length) {
    // The length is checked up front, so the unchecked reads below cannot run short.
    if (buffer == nullptr || length < kParametersLength) {
        LOG4CPLUS_WARN(logger(), "buffer underflow: expected length is "
                                     << kParametersLength << ", but buffer remain length is "
                                     << (buffer == nullptr ? 0 : length));
        return false;
    }
    // The reader is limited to the 9 bytes of 1 + 4 + 4, so any longer body has its extra bytes
    // ignored.
    ByteBuffer in(buffer, static_cast<int32_t>(kParametersLength));
    m_by_what = in.read_u8();
    m_min_block_size = in.read_u32();
    m_max_block_count = in.read_u32();
    return true;
}

bool P2PCommandInterested::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t total) {
        // The framing carries m_version, so the receiver sees whatever version this object was
        // given.
        return write_p2p50_framing(out, m_version, total, 0) && out.write_u8(m_by_what) &&
               out.write_u32(m_min_block_size) && out.write_u32(m_max_block_count);
    });
}

std::string P2PCommandInterested::to_string() const {
    std::ostringstream out;
    out << "[" << name() << ", m_by_what=" << static_cast<unsigned>(m_by_what)
        << ", m_min_block_size=" << m_min_block_size << ", m_max_block_count=" << m_max_block_count
        << ", ]";
    return out.str();
}

}  // namespace tarn
