#include "p2scommand/P2SCommandResponse.h"

#include <utility>

#include "common/Logging.h"

TARN_CLASS_LOGGER(P2SCommandResponse)

namespace tarn {

P2SCommandResponse::P2SCommandResponse(std::string name, int type_id)
    : m_name(std::move(name)), m_type_id(type_id) {}

bool P2SCommandResponse::decode_parameters(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length < 1) {
        LOG4CPLUS_WARN(logger(), "expected length is 1, but remain length is 0");
        return false;
    }
    m_is_succ = bytes[0];
    return true;
}

uint32_t P2SCommandResponse::encoded_length() const {
    LOG4CPLUS_WARN(logger(), "P2SCommandResponse::encoded_length() not implemented!");
    return 0;
}

bool P2SCommandResponse::encode(uint8_t*, uint32_t& length) const {
    LOG4CPLUS_WARN(logger(), "P2SCommandResponse::encode() not implemented!");
    length = 0;
    return false;
}

void P2SCommandResponse::describe_fields(std::ostream& out) const {
    out << "m_is_succ=" << static_cast<unsigned>(m_is_succ) << ", ";
}

}  // namespace tarn
