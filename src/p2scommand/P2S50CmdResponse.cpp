/*
 * Decodes the one-byte success flag of a type-identified hub answer and adds it to describe().
 * Encoding is logged as not implemented and fails with length 0.
 */
#include "p2scommand/P2S50CmdResponse.h"

#include <utility>

#include "common/Logging.h"

TARN_CLASS_LOGGER(P2S50CmdResponse)

namespace tarn {

P2S50CmdResponse::P2S50CmdResponse(std::string name, int type_id)
    : m_name(std::move(name)), m_type_id(type_id) {}

bool P2S50CmdResponse::decode_parameters(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length < 1) {
        LOG4CPLUS_WARN(logger(), "expected length is 1, but remain length is 0");
        return false;
    }
    // Bytes past the first are ignored; a null or empty body fails before the flag is touched.
    m_is_succ = bytes[0];
    return true;
}

uint32_t P2S50CmdResponse::encoded_length() const {
    LOG4CPLUS_WARN(logger(), "P2S50CmdResponse::encoded_length() not implemented!");
    return 0;
}

bool P2S50CmdResponse::encode(uint8_t*, uint32_t& length) const {
    LOG4CPLUS_WARN(logger(), "P2S50CmdResponse::encode() not implemented!");
    length = 0;
    return false;
}

void P2S50CmdResponse::describe_fields(std::ostream& out) const {
    out << "m_is_succ=" << static_cast<unsigned>(m_is_succ) << ", ";
}

}  // namespace tarn
