/*
 * Gives the default behaviour for hub answers that hold a single success byte. Decoding takes the
 * first byte and encoding is refused. Every log line goes to the logger named by the class name
 * the constructor was given.
 */
#include "p2scommand/P2SCommandResponse.h"

#include "common/Logging.h"

namespace tarn {

bool P2SCommandResponse::decode_parameters(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length < 1) {
        LOG4CPLUS_WARN(class_logger(m_class_name), "expected length is 1, but remain length is 0");
        return false;
    }
    // Any bytes after the first are ignored here; subclasses such as the count answer read
    // further.
    m_is_succ = bytes[0];
    return true;
}

uint32_t P2SCommandResponse::encoded_length() const {
    LOG4CPLUS_WARN(class_logger(m_class_name),
                   m_class_name << "::encoded_length() not implemented!");
    return 0;
}

bool P2SCommandResponse::encode(uint8_t*, uint32_t& length) const {
    LOG4CPLUS_WARN(class_logger(m_class_name), m_class_name << "::encode() not implemented!");
    length = 0;
    return false;
}

void P2SCommandResponse::describe_fields(std::ostream& out) const {
    out << "m_is_succ=" << static_cast<unsigned>(m_is_succ) << ", ";
}

}  // namespace tarn
