/*
 * Writes the length word, the type id and then the subclass's fields for every command, and reads
 * length-prefixed text.
 */
#include "monitorcommand/C2SCommand.h"

#include "common/ByteBuffer.h"

namespace tarn {

bool C2SCommand::encode(uint8_t* buffer, uint32_t& length) const {
    const uint32_t total = encoded_length();
    if (buffer == nullptr || length < total)
        return false;
    ByteBuffer out(buffer, static_cast<int32_t>(total));
    // The length word counts only the body: a bare type id gives a total of 6 and a word of 2.
    if (!out.write_u32(total - kHeaderLength) || !out.write_u16(type_id()) || !encode_fields(out))
        return false;
    length = static_cast<uint32_t>(out.position());
    return true;
}

bool C2SCommand::read_text(ByteBuffer& in, std::string& text) {
    uint32_t length = 0;
    // Checking against the remaining bytes keeps a forged length from sizing the string beyond the
    // body.
    if (!in.read_u32(length) || length > static_cast<uint32_t>(in.remaining()))
        return false;
    text.resize(length);
    return in.read_bytes(text.data(), static_cast<int32_t>(length));
}

}  // namespace tarn
