/*
 * Decodes a hub answer made of a success byte followed by a 32-bit count, which is present only
 * when that byte is nonzero; describe_fields prints both for the log. The name and type id come
 * from the constructor, so one class serves several answers.
 */
#include "p2scommand/P2SCommandIntResp.h"

#include <utility>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(P2SCommandIntResp)

namespace tarn {

P2SCommandIntResp::P2SCommandIntResp(std::string name, int type_id)
    : P2SCommandResponse(std::move(name), type_id, "P2SCommandIntResp") {}

bool P2SCommandIntResp::decode_parameters(const uint8_t* bytes, uint32_t length) {
    ByteBuffer in(bytes, static_cast<int32_t>(length));
    if (!in.read_u8(m_is_succ)) {
        LOG4CPLUS_WARN(logger(),
                       "expected length is " << 1 << ", but remain length is " << in.remaining());
        return false;
    }
    // A zero byte ends the decode here, so m_value is not read and keeps whatever it already held.
    if (m_is_succ == 0)
        return true;
    if (!in.read_u32(m_value)) {
        LOG4CPLUS_WARN(logger(),
                       "expected length is " << 4 << ", but remain length is " << in.remaining());
        return false;
    }
    return true;
}

void P2SCommandIntResp::describe_fields(std::ostream& out) const {
    out << "m_is_succ=" << static_cast<unsigned>(m_is_succ) << ", m_value=" << m_value << ", ";
}

}  // namespace tarn
