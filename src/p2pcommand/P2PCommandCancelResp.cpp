#include "p2pcommand/P2PCommandCancelResp.h"

#include "common/ByteBuffer.h"

namespace tarn {

bool P2PCommandCancelResp::encode(uint8_t* buffer, uint32_t& length) const {
    if (!can_encode(buffer, length))
        return false;
    const uint32_t total = encoded_length();
    ByteBuffer out(buffer, static_cast<int32_t>(total));
    if (!write_p2p50_framing(out, m_version, total, 0))
        return false;
    length = static_cast<uint32_t>(out.position());
    return true;
}

}  // namespace tarn
