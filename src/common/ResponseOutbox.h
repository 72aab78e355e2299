#pragma once
// An answer on its way to a client over a non-blocking socket: encoded into a buffer that grows
// to the largest answer, sent at once as far as the socket takes it, and the rest when the
// socket is writable again. The lines it logs name the port through the texts it is given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Logging.h"

namespace tarn {

class ResponseOutbox {
public:
    // `port` names the answers in the encoding error ("failed to encode <port> response");
    // `first_error` and `rest_error` begin the error lines of a failed send of a new answer
    // and of its rest ("<text> on fd N, errno=E").
    ResponseOutbox(log4cplus::Logger& logger, const char* port, const char* first_error,
                   const char* rest_error)
        : m_logger(logger), m_port(port), m_first_error(first_error), m_rest_error(rest_error) {}

    // Encodes `command` and sends it: -1 failure, 0 part of it waits for the socket, 1 all sent.
    template <typename Command>
    int send(int fd, const Command& command) {
        uint32_t length = command.encoded_length();
        if (m_buffer.size() < length) {
            m_buffer.resize(length);
        }
        if (!command.encode(m_buffer.data(), length)) {
            encode_failed(command.name());
            return -1;
        }
        return send_new(fd, length, command.name());
    }
    // The rest of the answer: -1 failure, 0 still not all of it, 1 all sent (or none pending).
    int send_remainder(int fd);
    bool has_unsent() const { return m_sent < m_length; }

private:
    void encode_failed(const std::string& name);
    int send_new(int fd, size_t length, const std::string& name);

    log4cplus::Logger& m_logger;
    const char* m_port;
    const char* m_first_error;
    const char* m_rest_error;
    std::vector<uint8_t> m_buffer;
    size_t m_length = 0;
    size_t m_sent = 0;
};

}  // namespace tarn
