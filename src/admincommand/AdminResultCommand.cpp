/*
 * Reads and writes an admin answer that carries only a u32 result, using ByteBuffer, and formats
 * it for logs.
 */
#include "admincommand/AdminResultCommand.h"

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminResultCommand)

namespace tarn {

bool AdminResultCommand::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    return read_admin_u32(in, m_result, "result", logger());
}

bool AdminResultCommand::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    return begin_encode(buffer, length, out) && out.write_u32(m_result) &&
           finish_encode(out, length);
}

std::string AdminResultCommand::describe() const {
    // The result is printed as a signed number, so a stored 0xFFFFFFFF shows as -1.
    return "[" + name() + ", result=" + std::to_string(static_cast<int32_t>(m_result)) + "]";
}

}  // namespace tarn
