/*
 * Client for the loopback monitor port, built on a non-blocking socket. connect and exchange each
 * compute one deadline from m_timeout_ms and hand it to every wait they make. Errors during I/O go
 * through fail, which records a message and a Failure kind and closes the socket, so a later
 * exchange reports "not connected" until connect succeeds again. Answers are read through a
 * splitter that is reset together with the socket.
 */
#include "monitorcommand/MonitorClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "monitorcommand/C2SCommandFactory.h"
#include "monitorcommand/GetScanRate.h"
#include "monitorcommand/GetScanRateResp.h"
#include "monitorcommand/ScanDir.h"
#include "monitorcommand/ScanDirResp.h"

namespace tarn {

namespace {

// A steady clock keeps deadlines unaffected by changes to the wall clock.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

MonitorClient::~MonitorClient() {
    close();
}

void MonitorClient::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Resetting the splitter here keeps the bytes of a half-read answer out of the next
    // connection.
    m_splitter.reset();
}

bool MonitorClient::fail(const std::string& error, Failure failure) {
    m_error = error;
    m_failure = failure;
    close();
    return false;
}

bool MonitorClient::connect(uint16_t port) {
    close();
    // One deadline covers both the connect call and the wait for it to complete.
    const int64_t deadline = steady_ms() + m_timeout_ms;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return fail(errno_text("socket"), Failure::other);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    // On loopback a non-blocking connect can complete at once.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (errno != EINPROGRESS)
        return fail(errno_text(("connect to " + where).c_str()), Failure::refused);
    // The wait's own message and kind (timed out, or a poll error) are kept, prefixed with the
    // address.
    if (!wait_for(POLLOUT, deadline))
        return fail("connect to " + where + ": " + m_error, m_failure);
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only means the attempt has ended; SO_ERROR tells whether it succeeded, for
    // example ECONNREFUSED when nothing listens on the port.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        errno = error;
        return fail(errno_text(("connect to " + where).c_str()), Failure::refused);
    }
    return true;
}

bool MonitorClient::wait_for(short events, int64_t deadline_ms) {
    for (;;) {
        // Time left is recomputed on each pass, so wakeups on EINTR never stretch the total wait.
        const int64_t left = deadline_ms - steady_ms();
        if (left <= 0) {
            m_error = "timed out waiting for the server";
            m_failure = Failure::timed_out;
            return false;
        }
        pollfd p{m_fd, events, 0};
        // Any readiness, including POLLERR or POLLHUP, ends the wait; the following send, recv or
        // getsockopt then reports the actual error.
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR) {
            m_error = errno_text("poll");
            m_failure = Failure::other;
            return false;
        }
    }
}

bool MonitorClient::send_all(const std::vector<uint8_t>& bytes, int64_t deadline_ms) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // fail is called again to close the socket while keeping the message and kind that
            // wait_for set.
            if (!wait_for(POLLOUT, deadline_ms))
                return fail(m_error, m_failure);
        } else if (n < 0 && errno != EINTR) {
            return fail(errno_text("send"), Failure::closed);
        }
    }
    return true;
}

C2SCommandPtr MonitorClient::read_command(int64_t deadline_ms) {
    C2SCommandPtr command;
    for (;;) {
        // A command already held is returned before anything more is read.
        const int state = m_splitter.next(command);
        if (state > 0)
            return command;
        if (state < 0) {
            fail("malformed answer from the server", Failure::invalid_answer);
            return nullptr;
        }
        uint8_t chunk[8192];
        // bytes_wanted is above 0 here because next returned 0 on an unbroken stream, and reading
        // no more than that keeps bytes of a later message in the socket.
        const ssize_t n = ::recv(m_fd, chunk, std::min(sizeof chunk, m_splitter.bytes_wanted()), 0);
        if (n > 0) {
            m_splitter.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            fail("connection closed by the server", Failure::closed);
            return nullptr;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(POLLIN, deadline_ms)) {
                fail(m_error, m_failure);
                return nullptr;
            }
        } else if (errno != EINTR) {
            fail(errno_text("recv"), Failure::closed);
            return nullptr;
        }
    }
}

C2SCommandPtr MonitorClient::exchange(const C2SCommand& request, uint16_t expected) {
    if (m_fd < 0) {
        m_error = "not connected";
        m_failure = Failure::closed;
        return nullptr;
    }
    const int64_t deadline = steady_ms() + m_timeout_ms;
    // The buffer is sized from encoded_length, so encode can fail only while writing the fields.
    std::vector<uint8_t> bytes(request.encoded_length());
    uint32_t length = static_cast<uint32_t>(bytes.size());
    if (!request.encode(bytes.data(), length)) {
        m_error = "cannot encode " + request.name();
        m_failure = Failure::other;
        return nullptr;
    }
    if (!send_all(bytes, deadline))
        return nullptr;
    C2SCommandPtr answer = read_command(deadline);
    // An answer of another type counts as a broken exchange and closes the connection.
    if (answer && answer->type_id() != expected) {
        fail("unexpected answer " + answer->name() + " to " + request.name(),
             Failure::invalid_answer);
        return nullptr;
    }
    return answer;
}

bool MonitorClient::make_dir_list(const std::vector<std::string>& dirs, std::string& text,
                                  std::string& error) {
    text.clear();
    for (const std::string& dir : dirs) {
        // Names are joined with ';', so an empty name or a name holding ';' would not come out of
        // the list as one name.
        if (dir.empty()) {
            error = "empty directory name";
            return false;
        }
        if (dir.find(';') != std::string::npos) {
            error = "directory name holds ';', the list separator: " + dir;
            return false;
        }
        if (!text.empty())
            text += ';';
        text += dir;
    }
    // The list may take whatever remains of the body limit after the fixed bytes of an empty
    // ScanDir; encoded_length includes the length word, which is not body, so kHeaderLength is
    // added back.
    const size_t limit =
        C2SCommand::kMaxBodyLength - ScanDir().encoded_length() + C2SCommand::kHeaderLength;
    if (text.size() > limit) {
        error = "directory list of " + std::to_string(text.size()) + " bytes, at most " +
                std::to_string(limit) + " fit in one command";
        return false;
    }
    return true;
}

bool MonitorClient::scan_dir(const std::vector<std::string>& dirs, uint16_t& result) {
    std::string text;
    if (!make_dir_list(dirs, text, m_error)) {
        m_failure = Failure::other;
        return false;
    }
    C2SCommandPtr answer = exchange(ScanDir(text), ScanDirResp::kTypeId);
    if (!answer)
        return false;
    // The static_cast relies on exchange having checked the answer's type id, as in get_scan_rate
    // below.
    result = static_cast<ScanDirResp&>(*answer).m_result;
    return true;
}

bool MonitorClient::get_scan_rate(ScanStatRecord& record) {
    C2SCommandPtr answer = exchange(GetScanRate(), GetScanRateResp::kTypeId);
    if (!answer)
        return false;
    record = static_cast<GetScanRateResp&>(*answer).m_record;
    return true;
}

}  // namespace tarn
