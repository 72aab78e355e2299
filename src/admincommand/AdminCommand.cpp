/*
 * Supplies the shared parts of every admin command: a creation time taken from the wall clock, a
 * default log line built from name(), and the two encode helpers each subclass calls around its
 * own fields. begin_encode must come first, since it fixes the buffer span and writes the header
 * and type id; finish_encode comes last and only then sets the caller's length.
 */
#include "admincommand/AdminCommand.h"

#include <ctime>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCommand)

namespace tarn {

// A new command is stamped with the wall clock.
AdminCommand::AdminCommand() : m_time(static_cast<uint32_t>(::time(nullptr))) {}

std::string AdminCommand::describe() const {
    return "[" + name() + "]";
}

// total must cover at least the 18 bytes of header and type id, fit the caller's capacity, and fit
// a signed 32-bit size for ByteBuffer::init. The body-length word is total minus 16, so a 22-byte
// transfer response announces a body of 6.
bool AdminCommand::begin_encode(uint8_t* buffer, uint32_t length, ByteBuffer& out) const {
    const uint32_t total = encoded_length();
    if (buffer == nullptr || total < kAdminHeaderLength + kAdminTypeIdLength || length < total ||
        total > 0x7FFFFFFFu) {
        LOG4CPLUS_WARN(logger(), "cannot encode admin command '" << name() << "': buffer of "
                                                                 << length << " bytes for " << total
                                                                 << " bytes");
        return false;
    }
    out.init(buffer, static_cast<int32_t>(total));
    return out.write_u32(m_version) && out.write_u32(magic()) && out.write_u32(m_time) &&
           out.write_u32(total - kAdminHeaderLength) && out.write_u16(type_id());
}

bool AdminCommand::finish_encode(const ByteBuffer& out, uint32_t& length) const {
    if (static_cast<uint32_t>(out.position()) != encoded_length()) {
        LOG4CPLUS_ERROR(logger(), "admin command '" << name() << "' wrote " << out.position()
                                                    << " of " << encoded_length() << " bytes");
        return false;
    }
    // length changes only on success; on a mismatch the caller's capacity value is left as it was.
    length = static_cast<uint32_t>(out.position());
    return true;
}

}  // namespace tarn
