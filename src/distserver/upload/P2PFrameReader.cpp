/*
 * Reassembles one peer command at a time from a non-blocking socket and builds it with
 * P2PCommandFactory. The first four bytes decide the framing. A temporary-framing marker switches
 * the reader to recv_tmp_protocol_cmd for the rest of the connection; otherwise the version
 * selects the p2p40 or p2p50 header, whose last word is the body length. Partial progress is kept
 * in the header and body counters, so each call resumes where the socket ran dry. read_command
 * returns 0 until a whole command is in, 1 with the built command, and -1 on a closed connection
 * or a bad frame.
 */
#include "distserver/upload/P2PFrameReader.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "distserver/upload/P2PSessionError.h"
#include "p2pcommand/P2PProtocol.h"

// Part of the session: it logs under the session's name, which is what operators filter on.
TARN_CLASS_LOGGER(P2PSession)

namespace tarn {

P2PFrameReader::ReadFunction P2PFrameReader::socket_reader(int fd) {
    return [fd](uint8_t* buffer, size_t length) { return ::recv(fd, buffer, length, 0); };
}

P2PFrameReader::P2PFrameReader(int fd, P2PSessionError& error) : m_fd(fd), m_error(error) {}

// Reads until `want` bytes are in `buf`, advancing `have` across calls. It returns 1 when
// complete, 0 when the socket would block (the caller stores `have` and resumes later), and -1 on
// a peer close or socket error. `stage` goes into the error log just before the errno.
int P2PFrameReader::recv_bytes(const ReadFunction& read, uint8_t* buf, int32_t want, int32_t& have,
                               const char* stage) {
    while (have < want) {
        const ssize_t r = read(buf + have, static_cast<size_t>(want - have));
        if (r > 0) {
            have += static_cast<int32_t>(r);
            continue;
        }
        if (r == 0) {
            LOG4CPLUS_DEBUG(logger(), "connection closed by remote peer gracefully on fd " << m_fd);
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        m_error.set_socket_error(errno);
        LOG4CPLUS_ERROR(logger(), "recv() returns " << r << " on fd " << m_fd << stage << errno);
        return -1;
    }
    return 1;
}

// Accepts 1 to kMaxBodyLength bytes and allocates a zeroed body of that size. A zero or oversized
// length is a decode error.
int P2PFrameReader::check_body_length(int64_t length) {
    if (length < 1 || length > int64_t(kMaxBodyLength)) {
        LOG4CPLUS_WARN(logger(), "!! invalid command body length: " << length);
        m_error.m_code = P2PSessionError::kDecode;
        return -1;
    }
    m_body.assign(static_cast<size_t>(length), 0);
    m_body_len = static_cast<int32_t>(length);
    m_body_recved = 0;
    return 1;
}

int P2PFrameReader::recv_current_cmd(const ReadFunction& read) {
    if (m_tmp_protocol) {
        return recv_tmp_protocol_cmd(read);
    }
    int32_t have = m_header_recved;
    // A negative header length means the version word is not complete yet.
    if (m_header_len < 0) {
        const int r = recv_bytes(read, m_header, 4, have, " (protocol ver), errno=");
        m_header_recved = static_cast<int16_t>(have);
        if (r != 1) {
            return r;
        }
        const uint32_t version = load_le32(m_header);
        // The four marker bytes already count in m_header_recved. Copying them lets the tmp reader
        // continue at the id byte instead of reading the marker again.
        if (is_tmp_protocol_marker(version)) {
            m_tmp_protocol = 1;
            std::memcpy(m_tmp_header, m_header, 4);
            m_header_len = static_cast<int16_t>(kTmpHeaderLength);
            return recv_tmp_protocol_cmd(read);
        }
        if (!is_valid_version(version)) {
            LOG4CPLUS_WARN(logger(), "!! invalid protocol version: " << version);
            m_error.m_code = P2PSessionError::kDecode;
            return -1;
        }
        m_header_len = static_cast<int16_t>(is_p2p40_version(version) ? kP2P40HeaderLength
                                                                      : kP2P50HeaderLength);
    }
    if (m_header_recved > m_header_len) {
        LOG4CPLUS_ERROR(logger(), "?? impossible! received header bytes is"
                                      << m_header_recved << ", total header len is"
                                      << m_header_len);
        return -1;
    }
    if (m_header_recved < m_header_len) {
        const int r = recv_bytes(read, m_header, m_header_len, have, " (header remain), errno=");
        m_header_recved = static_cast<int16_t>(have);
        if (r != 1) {
            return r;
        }
        // p2p40: version, sequence, body length; p2p50: version, body length.
        const uint32_t words = m_header_len == int16_t(kP2P40HeaderLength) ? 2 : 1;
        // The body length is the header's last word: byte 8 for p2p40, byte 4 for p2p50.
        if (check_body_length(load_le32(m_header + 4 * words)) < 0) {
            return -1;
        }
    }
    // m_body_len is positive only after check_body_length passed. A body already complete makes
    // recv_bytes return 1 at once.
    if (m_body_len > 0 && m_body_recved <= m_body_len) {
        const int r = recv_bytes(read, m_body.data(), m_body_len, m_body_recved, " (body), errno=");
        if (r != 1) {
            return r;
        }
        LOG4CPLUS_DEBUG(logger(), "successfully recv a complete command.");
        return 1;
    }
    LOG4CPLUS_ERROR(logger(), "!! unexpected branch in recv_current_cmd.");
    return -1;
}

// The tmp framing: marker word, id byte, random word, version, random word, body length that
// leaves out the id byte.
int P2PFrameReader::recv_tmp_protocol_cmd(const ReadFunction& read) {
    // After the first command, each later command of a tmp connection starts here after
    // reset_recv_state and reads the whole tmp header from its first byte.
    if (m_header_len < 0) {
        m_header_len = static_cast<int16_t>(kTmpHeaderLength);
        m_header_recved = 0;
    }
    if (m_header_recved > m_header_len) {
        LOG4CPLUS_ERROR(logger(), "?? impossible! received header bytes is"
                                      << m_header_recved << ", total header len is"
                                      << m_header_len);
        return -1;
    }
    if (m_header_recved < m_header_len) {
        int32_t have = m_header_recved;
        const int r = recv_bytes(read, m_tmp_header, m_header_len, have, " (tmp protocol), errno=");
        m_header_recved = static_cast<int16_t>(have);
        if (r != 1) {
            return r;
        }
        // The version sits at byte 9 and the body length at byte 17, after the marker, the id byte
        // and the first random word.
        const uint32_t version = load_le32(m_tmp_header + 9);
        if (!is_valid_version(version)) {
            LOG4CPLUS_WARN(logger(), "!! invalid protocol version: " << version);
            m_error.m_code = P2PSessionError::kDecode;
            return -1;
        }
        // The version is copied to where the regular framing keeps it, because read_command hands
        // the factory m_header.
        std::memcpy(m_header, m_tmp_header + 9, 4);
        // The id byte counts as the first body byte, hence the + 1. For example, a length field of
        // 10 gives an 11-byte body with the id byte at index 0 and 10 bytes still to read.
        if (check_body_length(int64_t(load_le32(m_tmp_header + 17)) + 1) < 0) {
            return -1;
        }
        m_body[0] = m_tmp_header[4];
        m_body_recved = 1;
    }
    if (m_body_len > 0 && m_body_recved <= m_body_len) {
        const int r =
            recv_bytes(read, m_body.data(), m_body_len, m_body_recved, " (tmp protocol), errno=");
        if (r != 1) {
            return r;
        }
        LOG4CPLUS_DEBUG(logger(), "successfully recv a complete command.");
        return 1;
    }
    LOG4CPLUS_ERROR(logger(), "!! unexpected branch in recv_tmp_protocol_cmd.");
    return -1;
}

void P2PFrameReader::reset_recv_state() {
    // m_tmp_protocol is left set, so the framing chosen by the first command holds for the rest of
    // the connection.
    m_header_len = -1;
    m_header_recved = 0;
    m_body_len = -1;
    m_body_recved = 0;
    // Freed, not kept: a connection waits far longer between commands than it takes one in.
    std::vector<uint8_t>().swap(m_body);
}

int P2PFrameReader::read_command(const ReadFunction& read, P2PCommandPtr& cmd) {
    const int r = recv_current_cmd(read);
    if (r <= 0) {
        return r;
    }
    // The factory reads the version first and, for p2p40, the sequence second.
    uint8_t header[kP2P40HeaderLength] = {};
    // Tmp frames give only the version, as a 4-byte header with no sequence.
    int32_t header_len = m_header_len;
    if (m_tmp_protocol) {
        std::memcpy(header, m_header, 4);
        header_len = 4;
    } else {
        std::memcpy(header, m_header, static_cast<size_t>(m_header_len));
    }
    // The command is built before reset_recv_state, which frees the body the factory reads from.
    // The state is reset even when decoding fails.
    cmd = P2PCommandFactory::create(header, header_len, m_body.data(), m_body_len);
    reset_recv_state();
    if (!cmd) {
        m_error.m_code = P2PSessionError::kDecode;
        return -1;
    }
    return 1;
}

}  // namespace tarn
