/*
 * Collects a connection's bytes and releases one complete command at a time: a 4-byte
 * little-endian length word, then a body of that length, decoded by the factory. An oversized
 * length or a body that does not decode sets a failed flag, which stays set until reset.
 * bytes_wanted tells a reader how much to read next, so that it never reads beyond the current
 * command.
 */
#include "monitorcommand/C2SStreamSplitter.h"

#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "monitorcommand/C2SCommandFactory.h"

TARN_CLASS_LOGGER(C2SStreamSplitter)

namespace tarn {

void C2SStreamSplitter::append(const void* data, size_t length) {
    if (data == nullptr || length == 0)
        return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_buffer.insert(m_buffer.end(), bytes, bytes + length);
}

uint32_t C2SStreamSplitter::announced_length() const {
    return load_le32(m_buffer.data());
}

size_t C2SStreamSplitter::bytes_wanted() const {
    if (m_failed)
        return 0;
    // Until the length word is whole, only its missing bytes are asked for: with 1 byte held, 3.
    if (m_buffer.size() < C2SCommand::kHeaderLength)
        return C2SCommand::kHeaderLength - m_buffer.size();
    const uint32_t body_length = announced_length();
    // An oversized length asks for nothing; next() then reports the stream as broken.
    if (body_length > m_max_body_length)
        return 0;
    const size_t total = C2SCommand::kHeaderLength + body_length;
    // For example, a body length of 10 with 6 bytes held gives a total of 14 and 8 bytes wanted.
    return m_buffer.size() < total ? total - m_buffer.size() : 0;
}

int C2SStreamSplitter::next(C2SCommandPtr& command) {
    command.reset();
    if (m_failed)
        return -1;
    if (m_buffer.size() < C2SCommand::kHeaderLength)
        return 0;
    const uint32_t body_length = announced_length();
    if (body_length > m_max_body_length) {
        LOG4CPLUS_WARN(logger(), "recv wrong bodylen :" << body_length);
        m_failed = true;
        return -1;
    }
    const size_t total = C2SCommand::kHeaderLength + body_length;
    if (m_buffer.size() < total)
        return 0;
    LOG4CPLUS_DEBUG(logger(), "successfully recv a complete command.");
    LOG4CPLUS_DEBUG(logger(), "begin decod cmd");
    command = C2SCommandFactory::decode_command(m_buffer.data() + C2SCommand::kHeaderLength,
                                                static_cast<int32_t>(body_length));
    // The command's bytes are dropped whether or not it decoded, so the next command's length word
    // is always at the front.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(total));
    if (!command) {
        m_failed = true;
        return -1;
    }
    LOG4CPLUS_DEBUG(logger(), "success decod cmd");
    return 1;
}

void C2SStreamSplitter::reset() {
    m_buffer.clear();
    m_failed = false;
}

}  // namespace tarn
