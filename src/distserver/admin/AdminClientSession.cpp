/*
 * Runs one admin connection's receive and reply loop. recv_cmd assembles a command in three
 * stages: a 4-byte little-endian version, the rest of the fixed header, and a body whose length
 * the header gives. Its progress is kept in members, so a short read resumes where it stopped.
 * on_fd_readable decodes each whole command, has the handler answer it and sends the answer
 * through the outbox, or keeps it as the held answer when it must wait for a side-file check.
 * bounded_read_timeout ties the read time-out to the command in progress.
 */
#include "distserver/admin/AdminClientSession.h"

#include <cerrno>

#include "admincommand/AdminCommand.h"
#include "admincommand/AdminCommandFactory.h"
#include "admincommand/AdminFrameHeader.h"
#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "distserver/admin/AdminCommandHandler.h"

TARN_CLASS_LOGGER(AdminClientSession)

namespace tarn {

namespace {

// The version word at the front of every header.
constexpr size_t kVersionLength = 4;

}  // namespace

AdminClientSession::AdminClientSession(int fd, uint64_t serial, uint32_t peer_ip,
                                       AdminCommandHandler& handler)
    : m_fd(fd),
      m_serial(serial),
      m_peer_ip(peer_ip),
      m_peer(ip_to_string(peer_ip)),
      m_handler(handler),
      m_outbox(logger(), "admin", "send admin response error", "send response error") {}

int AdminClientSession::read_part(uint8_t* buffer, size_t want, size_t& have, const char* stage,
                                  bool quiet_close) {
    size_t got = 0;
    // Appends after the `have` bytes already stored. `have` grows by whatever arrived, even when
    // the call then reports an error.
    const int64_t r = recv_nonblocking(m_fd.get(), buffer + have, want - have, got);
    have += got;
    // A result of 0 is an orderly close. quiet_close only picks debug over info logging and is set
    // for the body stage alone.
    if (r == 0) {
        if (quiet_close) {
            LOG4CPLUS_DEBUG(logger(),
                            "connection closed by admin client gracefully on fd " << m_fd.get());
        } else {
            LOG4CPLUS_INFO(logger(),
                           "connection closed by admin client gracefully on fd " << m_fd.get());
        }
        return kClosedByPeer;
    }
    if (r == -1) {
        LOG4CPLUS_WARN(logger(), "recv() returns " << r << " on fd " << m_fd.get() << " (" << stage
                                                   << "), errno=" << errno);
        return -1;
    }
    // Returns 1 once `want` bytes are stored. For example, want 16 with 10 stored and 4 received
    // leaves have at 14 and returns 0.
    return have == want ? 1 : 0;
}

int AdminClientSession::recv_cmd() {
    // Runs only until the version has been checked. A non-zero m_header_length marks that, so
    // later calls go straight to the header remainder.
    while (m_header_length == 0 && m_header_received < kVersionLength) {
        const size_t before = m_header_received;
        const int r = read_part(m_header, kVersionLength, m_header_received, "protocol ver", false);
        LOG4CPLUS_DEBUG(logger(), "read protocl version returns "
                                      << r << ", and " << m_header_received - before << " readed.");
        if (r != 1)
            return r;
        const uint32_t version = load_le32(m_header);
        // A wrong version is refused before any more bytes are read.
        if (version != kAdminProtocolVersion) {
            LOG4CPLUS_WARN(logger(), "!! invalid admin protocol version: " << version);
            return kProtocolViolation;
        }
        m_header_length = static_cast<int16_t>(kAdminHeaderLength);
    }
    // Keeps filling the same buffer from byte 4 up to the full header length.
    while (m_header_received < kAdminHeaderLength) {
        const size_t before = m_header_received;
        const int r =
            read_part(m_header, kAdminHeaderLength, m_header_received, "header remain", false);
        LOG4CPLUS_DEBUG(logger(), "read header remainder returns "
                                      << r << ", and " << m_header_received - before << " readed.");
        if (r != 1)
            return r;
        LOG4CPLUS_DEBUG(logger(), "successfully receive header remainder part.");
        AdminFrameHeader frame;
        // Parsed only once the whole header is in. The body length is checked against the request
        // maximum before the body buffer is sized, so an oversized length never allocates.
        frame.parse(m_header, kAdminHeaderLength);
        const AdminFrameHeader::Check check = frame.check(kAdminMaxRequestBodyLength);
        if (check == AdminFrameHeader::Check::bad_magic) {
            LOG4CPLUS_WARN(logger(), "invalid magic number: " << frame.magic);
            return kProtocolViolation;
        }
        LOG4CPLUS_DEBUG(logger(), "m_cur_body_len=" << frame.body_length);
        if (check != AdminFrameHeader::Check::ok) {
            LOG4CPLUS_WARN(logger(), "!! invalid command body length: " << frame.body_length);
            return kProtocolViolation;
        }
        // A zero-filled body of the announced size. A body length of 0 skips the next loop, so the
        // command is complete at once.
        m_body.assign(frame.body_length, 0);
        m_body_received = 0;
    }
    while (m_body_received < m_body.size()) {
        const size_t before = m_body_received;
        const int r = read_part(m_body.data(), m_body.size(), m_body_received, "body", true);
        LOG4CPLUS_DEBUG(logger(), "read body returns " << r << ", and " << m_body_received - before
                                                       << " readed.");
        if (r != 1)
            return r;
    }
    LOG4CPLUS_DEBUG(logger(), "successfully recv a complete command.");
    return 1;
}

int AdminClientSession::bounded_read_timeout(int timeout_ms, int64_t now_ms) {
    // Nothing of a command has been received yet, so the full time-out applies and the partial
    // start is cleared.
    if (m_header_received == 0 && m_body_received == 0) {
        m_partial_since_ms = -1;
        return timeout_ms;
    }
    if (m_partial_since_ms < 0)
        m_partial_since_ms = now_ms;
    const int64_t left = m_partial_since_ms + timeout_ms - now_ms;
    // For example, starting at 1000 ms with a 30000 ms time-out, a call at 20000 leaves 11000, and
    // any call at 31000 or later gets -1.
    return left <= 0 ? -1 : static_cast<int>(left);
}

void AdminClientSession::reset_receive_state() {
    m_header_length = 0;
    m_header_received = 0;
    m_body.clear();
    // Asks to give a large body's memory back between commands.
    m_body.shrink_to_fit();
    m_body_received = 0;
}

AdminClientSession::~AdminClientSession() = default;

int AdminClientSession::on_fd_readable() {
    // Returns 0 so the caller keeps the connection, but nothing is read.
    if (m_held)
        return 0;
    int r = 0;
    // Loops while whole commands are available and each answer goes out completely. It stops at a
    // partial command, an error, a held answer or an answer only partly sent.
    for (;;) {
        r = recv_cmd();
        if (r != 1)
            break;
        AdminCommandPtr command = AdminCommandFactory::decode_command(
            m_header, kAdminHeaderLength, m_body.data(), static_cast<int32_t>(m_body.size()));
        // Cleared before handling, so the next command starts fresh whatever becomes of this one.
        reset_receive_state();
        if (!command) {
            r = -1;
            break;
        }
        AdminCommandPtr answer = m_handler.handle(*command, m_peer);
        if (!answer) {
            LOG4CPLUS_WARN(logger(),
                           "unexpected cmd '" << command->name() << "' when handle request.");
            r = -1;
            break;
        }
        // The answer moves from the generic pointer into m_held; releasing it first keeps it from
        // being owned twice.
        if (auto* held = dynamic_cast<AdminHeldQueryListResp*>(answer.get())) {
            answer.release();
            m_held.reset(held);
            r = 0;
            break;
        }
        // A result of 1 goes on to the next command; 0 leaves the rest for the writable event, so
        // reading stops.
        r = send_response(*answer);
        if (r != 1)
            break;
    }
    return r;
}

int AdminClientSession::finish_held_answer(bool holds) {
    // With no held answer there is nothing to send, so it reports 1 as if everything had gone out.
    if (!m_held)
        return 1;
    // Moved out first, so m_held is already null while sending and the next readable event reads
    // again.
    const std::unique_ptr<AdminHeldQueryListResp> answer = std::move(m_held);
    answer->complete(holds);
    return send_response(*answer);
}

int AdminClientSession::send_response(const AdminCommand& command) {
    return m_outbox.send(m_fd.get(), command);
}

int AdminClientSession::send_response_remainder() {
    return m_outbox.send_remainder(m_fd.get());
}

}  // namespace tarn
