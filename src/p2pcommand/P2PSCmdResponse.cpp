/*
 * Decodes the hub's one-byte success answer to a peer-protocol command. Encoding is refused with a
 * warning: the length reports 0, and encode fails with length cleared.
 */
#include "p2pcommand/P2PSCmdResponse.h"

#include <utility>

#include "common/Logging.h"

TARN_CLASS_LOGGER(P2PSCmdResponse)

namespace tarn {

P2PSCmdResponse::P2PSCmdResponse(std::string name, uint8_t id)
    : m_name(std::move(name)), m_id(id) {}

bool P2PSCmdResponse::decode_parameters(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length < 1) {
        LOG4CPLUS_WARN(logger(),
                       "buffer underflow: expected length is 1, but buffer remain length is 0");
        return false;
    }
    // Only the first byte is read; anything after it is ignored.
    m_is_succ = buffer[0];
    return true;
}

uint32_t P2PSCmdResponse::encoded_length() const {
    LOG4CPLUS_WARN(logger(), "P2PSCmdResponse::encoded_length() not implemented!");
    return 0;
}

bool P2PSCmdResponse::encode(uint8_t*, uint32_t& length) const {
    LOG4CPLUS_WARN(logger(), "P2PSCmdResponse::encode() not implemented!");
    length = 0;
    return false;
}

}  // namespace tarn
