/*
 * Writes CANCELRESP as framing alone, echoing the stored version and declaring no trailing file
 * data.
 */
#include "p2pcommand/P2PCommandCancelResp.h"

#include "common/ByteBuffer.h"

namespace tarn {

bool P2PCommandCancelResp::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t total) {
        return write_p2p50_framing(out, m_version, total, 0);
    });
}

}  // namespace tarn
