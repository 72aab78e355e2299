/*
 * Encodes HANDSHAKERESP with the result, the server's peer id and its product version. From
 * kTransferTotalsVersion on, it also writes two kAdvertisedTotal values and a flag byte of 1 where
 * the peer sent its own totals.
 */
#include "p2pcommand/P2PCommandHandShakeResp.h"

#include "common/ByteBuffer.h"
#include "p2pcommand/P2PProtocol.h"

namespace tarn {

uint32_t P2PCommandHandShakeResp::encoded_length() const {
    // The body is one result byte, the length-prefixed peer id and the product version; versions
    // with totals add 17 bytes.
    uint32_t n = p2p50_framing_length() + 1 + 4 + static_cast<uint32_t>(m_peerid.size()) + 4;
    if (m_version >= kTransferTotalsVersion)
        n += 8 + 8 + 1;
    return n;
}

bool P2PCommandHandShakeResp::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t total) {
        bool ok = write_p2p50_framing(out, m_version, total, 0) && out.write_u8(m_result) &&
                  out.write_string(m_peerid) && out.write_u32(m_product_version);
        if (ok && m_version >= kTransferTotalsVersion) {
            ok = out.write_u64(kAdvertisedTotal) && out.write_u64(kAdvertisedTotal) &&
                 out.write_u8(1);
        }
        return ok;
    });
}

}  // namespace tarn
