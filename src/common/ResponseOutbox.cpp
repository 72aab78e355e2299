/*
 * Sends one encoded answer on a non-blocking socket and tracks how much of it is still unsent.
 * m_length and m_sent are both zero whenever nothing is pending.
 */
#include "common/ResponseOutbox.h"

#include <cerrno>

#include "common/SocketIo.h"
#include "common/Text.h"

namespace tarn {

void ResponseOutbox::encode_failed(const std::string& name) {
    LOG4CPLUS_ERROR(m_logger, "failed to encode " << m_port << " response '" << name << "'.");
}

int ResponseOutbox::send_new(int fd, size_t length, const std::string& name) {
    m_length = length;
    m_sent = 0;
    // m_sent is zeroed before the send, so has_unsent measures this answer only.
    const int64_t n = send_nonblocking(fd, m_buffer.data(), m_length);
    if (n < 0) {
        LOG4CPLUS_ERROR(m_logger, m_first_error << " on fd " << fd << ", errno=" << errno);
        // Dropping the length discards the answer, so a later send_remainder reports 1 with
        // nothing pending.
        m_length = 0;
        return -1;
    }
    m_sent = static_cast<size_t>(n);
    if (has_unsent()) {
        LOG4CPLUS_DEBUG(m_logger, "part of response data sent, remain "
                                      << m_length - m_sent << " bytes of data to send.");
        return 0;
    }
    LOG4CPLUS_DEBUG(m_logger,
                    "successfully send response of '" << name << "' (length=" << n << ").");
    LOG4CPLUS_DEBUG(m_logger, "Response data: " << hex_encode(m_buffer.data(), m_length));
    // Clearing both fields makes has_unsent false before the next answer.
    m_length = m_sent = 0;
    return 1;
}

int ResponseOutbox::send_remainder(int fd) {
    if (!has_unsent()) {
        return 1;
    }
    const int64_t n = send_nonblocking(fd, m_buffer.data() + m_sent, m_length - m_sent);
    if (n < 0) {
        LOG4CPLUS_ERROR(m_logger, m_rest_error << " on fd " << fd << ", errno=" << errno);
        return -1;
    }
    m_sent += static_cast<size_t>(n);
    if (has_unsent()) {
        return 0;
    }
    m_length = m_sent = 0;
    return 1;
}

}  // namespace tarn
