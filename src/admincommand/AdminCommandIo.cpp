/*
 * Runs one admin exchange on a connected socket. send_command encodes a command into a fixed
 * buffer, writes all of it, then reads one answer; receive_command only reads. Both use a single
 * Deadline, so a time-out bounds the whole exchange rather than each call. Reading takes the
 * 16-byte header, checks it, reads exactly the announced body, and passes both to
 * AdminCommandFactory::decode_command. Each low-level outcome maps to an AdminIoError, which the
 * caller receives through an optional pointer.
 */
#include "admincommand/AdminCommandIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "admincommand/AdminCommandFactory.h"
#include "admincommand/AdminFrameHeader.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCommandIo)

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

// The end of an exchange, or none.
class Deadline {
public:
    // A time-out of 0 or less means no limit; the end point is still computed but is only read
    // when limited.
    explicit Deadline(int timeout_ms)
        : m_limited(timeout_ms > 0), m_end(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}

    bool limited() const { return m_limited; }
    // Milliseconds left for poll(): -1 without limit, 0 once passed.
    int poll_ms() const {
        if (!m_limited)
            return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        // Clamped so that a passed deadline gives 0, which wait_ready treats as a time-out without
        // calling poll.
        return left > 0 ? static_cast<int>(left) : 0;
    }

private:
    bool m_limited;
    Clock::time_point m_end;
};

enum class Transfer { done, closed, timed_out, failed };

// Waits until the socket is ready for `events`; false when the deadline passed (errno EAGAIN,
// as a socket time-out reports it) or poll failed.
bool wait_ready(int fd, short events, const Deadline& deadline, Transfer& outcome) {
    // Without a deadline the blocking send or recv does the waiting itself.
    if (!deadline.limited())
        return true;
    for (;;) {
        const int ms = deadline.poll_ms();
        struct pollfd pfd = {fd, events, 0};
        const int rc = ms > 0 ? ::poll(&pfd, 1, ms) : 0;
        if (rc > 0)
            return true;
        // An interrupted poll is retried with the time left recomputed, so signals do not stretch
        // the deadline.
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0) {
            // Setting EAGAIN makes the caller's log line show the same code a socket time-out
            // would give.
            errno = EAGAIN;
            outcome = Transfer::timed_out;
        } else {
            outcome = Transfer::failed;
        }
        return false;
    }
}

// The socket stays blocking; with a deadline each call is made only once poll() said it can
// go ahead, and MSG_DONTWAIT covers a readiness that vanished in between.
Transfer send_exact(int fd, const uint8_t* data, size_t len, const Deadline& deadline) {
    size_t sent = 0;
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    const int flags = MSG_NOSIGNAL | (deadline.limited() ? MSG_DONTWAIT : 0);
    while (sent < len) {
        Transfer outcome = Transfer::failed;
        if (!wait_ready(fd, POLLOUT, deadline, outcome))
            return outcome;
        const ssize_t n = ::send(fd, data + sent, len - sent, flags);
        if (n < 0) {
            // With a deadline, EAGAIN only means the readiness was lost, so the loop goes back to
            // poll and lets the deadline decide.
            if (errno == EINTR || (deadline.limited() && (errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            // Without a deadline, EAGAIN comes from a send time-out set on the socket.
            return errno == EAGAIN || errno == EWOULDBLOCK ? Transfer::timed_out : Transfer::failed;
        }
        sent += static_cast<size_t>(n);
    }
    return Transfer::done;
}

Transfer recv_exact_by(int fd, uint8_t* data, size_t len, const Deadline& deadline) {
    size_t got = 0;
    const int flags = deadline.limited() ? MSG_DONTWAIT : 0;
    while (got < len) {
        Transfer outcome = Transfer::failed;
        if (!wait_ready(fd, POLLIN, deadline, outcome))
            return outcome;
        const ssize_t n = ::recv(fd, data + got, len - got, flags);
        if (n < 0) {
            if (errno == EINTR || (deadline.limited() && (errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            // Without a deadline of our own, EAGAIN is the socket's receive time-out.
            return errno == EAGAIN || errno == EWOULDBLOCK ? Transfer::timed_out : Transfer::failed;
        }
        // A return of 0 is an orderly close; errno is cleared so the log line shows no stale code.
        if (n == 0) {
            errno = 0;
            return Transfer::closed;
        }
        got += static_cast<size_t>(n);
    }
    return Transfer::done;
}

// done is never passed in. closed and timed_out keep their meaning, and everything else becomes
// receive_failed, so send_command maps send outcomes itself.
AdminIoError error_of(Transfer outcome) {
    switch (outcome) {
        case Transfer::closed:
            return AdminIoError::closed;
        case Transfer::timed_out:
            return AdminIoError::timed_out;
        default:
            return AdminIoError::receive_failed;
    }
}

// error may be null, so every failure path writes it only when it is given.
AdminCommandPtr fail(AdminIoError* out, AdminIoError error) {
    if (out != nullptr)
        *out = error;
    return nullptr;
}

AdminCommandPtr receive(int fd, const Deadline& deadline, AdminIoError* error,
                        uint32_t max_body_length) {
    uint8_t header[kAdminHeaderLength];
    Transfer outcome = recv_exact_by(fd, header, sizeof header, deadline);
    if (outcome != Transfer::done) {
        // errno is saved first because the logging call may change it.
        const int saved = errno;
        LOG4CPLUS_WARN(logger(), "failed to receive admin command header, ret="
                                     << (outcome == Transfer::closed ? 0 : -1)
                                     << ", errno=" << saved);
        return fail(error, error_of(outcome));
    }
    AdminFrameHeader frame;
    // parse cannot fail here, since the array is exactly 16 bytes long.
    frame.parse(header, sizeof header);
    switch (frame.check(max_body_length)) {
        case AdminFrameHeader::Check::ok:
            break;
        case AdminFrameHeader::Check::bad_version:
            LOG4CPLUS_WARN(logger(), "invalid admin protocol version: " << frame.version);
            return fail(error, AdminIoError::bad_header);
        case AdminFrameHeader::Check::bad_magic:
            LOG4CPLUS_WARN(logger(), "invalid admin cmd magic number: " << frame.magic);
            return fail(error, AdminIoError::bad_header);
        case AdminFrameHeader::Check::bad_body_length:
            LOG4CPLUS_WARN(logger(), "invalid admin command body length: " << frame.body_length);
            return fail(error, AdminIoError::bad_header);
    }
    // check has bounded body_length to 1 through max_body_length, so this allocation is at most
    // that size: 49151 bytes with the default.
    std::vector<uint8_t> body(frame.body_length);
    outcome = recv_exact_by(fd, body.data(), body.size(), deadline);
    if (outcome != Transfer::done) {
        const int saved = errno;
        LOG4CPLUS_WARN(logger(), "failed to receive admin command body, ret="
                                     << (outcome == Transfer::closed ? 0 : -1)
                                     << ", errno=" << saved);
        return fail(error, error_of(outcome));
    }
    LOG4CPLUS_DEBUG(logger(),
                    "successfully receive admin-cmd response, body-length=" << frame.body_length);
    // decode_command parses the header again, checks the version once more and takes the time from
    // it.
    AdminCommandPtr command = AdminCommandFactory::decode_command(
        header, sizeof header, body.data(), static_cast<int32_t>(body.size()));
    if (!command)
        return fail(error, AdminIoError::bad_command);
    // error is reset only on success, so one variable can be reused across calls.
    if (error != nullptr)
        *error = AdminIoError::none;
    return command;
}

}  // namespace

const char* admin_io_error_text(AdminIoError error) {
    switch (error) {
        case AdminIoError::none:
            return "no error";
        case AdminIoError::encode_failed:
            return "the command could not be encoded";
        case AdminIoError::send_failed:
            return "the command could not be sent";
        case AdminIoError::closed:
            return "the connection was closed";
        case AdminIoError::timed_out:
            return "timed out";
        case AdminIoError::receive_failed:
            return "the answer could not be read";
        case AdminIoError::bad_header:
            return "the answer's frame header is invalid";
        case AdminIoError::bad_command:
            return "the answer is not a valid command";
    }
    return "unknown error";
}

// The deadline starts before encoding, so with a 5000 ms time-out and a send that took 1200 ms,
// about 3800 ms are left for the answer.
AdminCommandPtr AdminCommandIo::send_command(int socket, const AdminCommand& command,
                                             int timeout_ms, AdminIoError* error,
                                             uint32_t max_body_length) {
    const Deadline deadline(timeout_ms);
    // A command longer than 49152 bytes fails in begin_encode and is reported as encode_failed.
    std::vector<uint8_t> buffer(kAdminClientBufferSize);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    if (!command.encode(buffer.data(), length)) {
        LOG4CPLUS_WARN(logger(), "failed to encode admin command " << command.name() << " ("
                                                                   << command.encoded_length()
                                                                   << " bytes)");
        return fail(error, AdminIoError::encode_failed);
    }
    const Transfer outcome = send_exact(socket, buffer.data(), length, deadline);
    if (outcome != Transfer::done) {
        LOG4CPLUS_WARN(logger(),
                       "failed to send " << length << " bytes of admin command " << command.name());
        return fail(error, outcome == Transfer::timed_out ? AdminIoError::timed_out
                                                          : AdminIoError::send_failed);
    }
    LOG4CPLUS_DEBUG(logger(), "send admin command '" << command.name() << "' of " << length
                                                     << " bytes successfully.");
    return receive(socket, deadline, error, max_body_length);
}

// Reads one command without sending first, under a fresh deadline of its own.
AdminCommandPtr AdminCommandIo::receive_command(int socket, int timeout_ms, AdminIoError* error,
                                                uint32_t max_body_length) {
    return receive(socket, Deadline(timeout_ms), error, max_body_length);
}

}  // namespace tarn
