#include "distserver/event/NotifyPipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/Logging.h"
#include "common/SocketIo.h"

// The pipe belongs to the application; operators find its lines under the application's logger.
TARN_CLASS_LOGGER(DistServerApp)

namespace tarn {

bool NotifyPipe::create() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        LOG4CPLUS_ERROR(logger(), "create list socket failed.");
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot bind to port 0 and errno is " << errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    LOG4CPLUS_INFO(logger(), "succeed to bind port " << port);
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot listen on port " << port << " and errno is " << errno);
        return false;
    }

    // Listening first and connecting afterwards on the same thread leaves no window in which
    // the connection could be attempted before the listener exists.
    UniqueFd reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!reader) {
        LOG4CPLUS_ERROR(logger(), "create m_notify_pipe_fds[0] socket failed.");
        return false;
    }
    if (::connect(reader.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG4CPLUS_ERROR(logger(), " m_notify_pipe_fds[0] connect failed.");
        return false;
    }
    sockaddr_in reader_addr{};
    len = sizeof reader_addr;
    ::getsockname(reader.get(), reinterpret_cast<sockaddr*>(&reader_addr), &len);

    // Any local process may connect to the port meanwhile; the write end carries records that
    // hand over pointers, so only our own connection may become it.
    UniqueFd writer;
    for (int attempt = 0; attempt < 16 && !writer; ++attempt) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        UniqueFd fd(
            ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            LOG4CPLUS_ERROR(logger(), "Cannot accept socket from  " << listener.get()
                                                                    << " and errno is " << errno);
            break;
        }
        if (peer.sin_port == reader_addr.sin_port &&
            peer.sin_addr.s_addr == reader_addr.sin_addr.s_addr) {
            writer = std::move(fd);
        } else {
            LOG4CPLUS_WARN(logger(), "notification pipe: refused a connection from "
                                         << ip_to_string(peer.sin_addr.s_addr) << ":"
                                         << ntohs(peer.sin_port));
        }
    }
    if (!writer) {
        LOG4CPLUS_ERROR(logger(), " m_notify_pipe_fds[1] return socket false.");
        return false;
    }
    // Records are small and written whole; send each one at once.
    const int one = 1;
    ::setsockopt(writer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(m_write_lock);
    m_read = std::move(reader);
    m_write = std::move(writer);
    return true;
}

int64_t NotifyPipe::write_record(const void* data, size_t len) {
    std::lock_guard<std::mutex> lock(m_write_lock);
    if (!m_write) {
        return -1;
    }
    const int64_t sent = send_all(m_write.get(), data, len);
    if (sent > 0) {
        m_written += static_cast<uint64_t>(sent);
    }
    return sent;
}

}  // namespace tarn
