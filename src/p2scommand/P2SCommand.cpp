/*
 * Holds what every hub command shares. It provides a process-wide sequence counter and the
 * describe() log line, which subclasses extend through describe_fields(). It also provides the
 * header, name and type writers and the string reader that subclass encode() and
 * decode_parameters() build on. write_header() calls encoded_length(), so a subclass must know its
 * full size before it writes anything.
 */
#include "p2scommand/P2SCommand.h"

#include <atomic>
#include <sstream>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "common/Text.h"
#include "p2scommand/P2SProtocol.h"

namespace tarn {

namespace {

std::atomic<uint32_t> g_sequence{0};  // process-wide; wraps at 2^32 like the wire field

}  // namespace

P2SCommand::P2SCommand(int32_t version, uint32_t sequence)
    : m_version(version), m_sequence(sequence) {}

uint32_t P2SCommand::next_sequence() {
    // fetch_add returns the value before the increment, so numbering starts at 0 and each caller
    // gets a distinct number until the counter wraps.
    return g_sequence.fetch_add(1, std::memory_order_relaxed);
}

std::string P2SCommand::describe() const {
    std::ostringstream out;
    out << "[" << cmd_name() << ", m_version=" << m_version << ", m_sequence=" << m_sequence
        << ", ";
    describe_fields(out);
    out << "]";
    return out.str();
}

void P2SCommand::describe_fields(std::ostream&) const {}

bool P2SCommand::decode_not_supported(const log4cplus::Logger& logger) const {
    LOG4CPLUS_WARN(logger, "method decode_parameters() not implemented in cmd " << cmd_name());
    return false;
}

bool P2SCommand::can_encode(const log4cplus::Logger& logger, const uint8_t* buffer,
                            uint32_t capacity) const {
    if (buffer == nullptr) {
        LOG4CPLUS_ERROR(logger, "buffer=NULL when encode cmd " << cmd_name());
        return false;
    }
    if (capacity < encoded_length()) {
        LOG4CPLUS_ERROR(logger, "buffer is not large enough when encode cmd "
                                    << cmd_name() << ": " << capacity << " < " << encoded_length());
        return false;
    }
    return true;
}

bool P2SCommand::write_header(ByteBuffer& out) const {
    return out.write_u32(static_cast<uint32_t>(m_version)) && out.write_u32(m_sequence) &&
           out.write_u32(encoded_length() - kP2SHeaderLength);
}

bool P2SCommand::write_name(ByteBuffer& out) const {
    return out.write_string(cmd_name());
}

bool P2SCommand::write_type(ByteBuffer& out, uint32_t tag) const {
    return out.write_u32(tag) && out.write_u16(0) &&
           out.write_u16(static_cast<uint16_t>(cmd_typeid()));
}

bool P2SCommand::read_string(ByteBuffer& in, std::string& value) {
    uint32_t length = 0;
    // The length is checked against what remains before resize, so a bogus length never allocates
    // or reads past the body.
    if (!in.read_u32(length) || length > static_cast<uint32_t>(in.remaining()))
        return false;
    value.resize(length);
    return in.read_bytes(value.data(), static_cast<int32_t>(length));
}

std::string p2s_id_hex(const uint8_t* id) {
    return hex_encode(id, P2SCommand::kIdLength);
}

}  // namespace tarn
