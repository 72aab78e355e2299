/*
 * Runs a scripted server for one client on a kernel-chosen loopback port. The constructor binds
 * and listens, then starts a thread that accepts a single connection and goes through the script
 * step by step. Each step reads one request, which is a 16-byte header plus a body, and records
 * the whole frame. It then answers with the step's frame, closes the connection, or waits for the
 * client to close. requests() joins that thread, so it returns only once the session is over. The
 * destructor shuts the listener down to wake an accept() that never got a client.
 */
#include "FakeAdminServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/LittleEndian.h"
#include "common/SocketIo.h"

namespace tarn::test {

namespace {

// Binding port 0 lets the kernel choose a free port, and getsockname reads it back. On any failure
// the descriptor is closed before the throw.
int bound_socket(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot bind 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

FakeAdminServer::FakeAdminServer(std::vector<Step> script) : m_script(std::move(script)) {
    m_listener = bound_socket(m_port);
    if (::listen(m_listener, 4) != 0) {
        ::close(m_listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // The thread starts last, once m_listener and m_script are set. The lambda holds this, so the
    // object must stay in place until the thread is joined.
    m_thread = std::thread([this] { serve(); });
}

FakeAdminServer::~FakeAdminServer() {
    // A test that never connected leaves the thread in accept(); shutting the listener down
    // wakes it.
    ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listener);
}

const std::vector<Bytes>& FakeAdminServer::requests() {
    // The join is what makes m_requests complete. A later call finds the thread already joined and
    // returns at once.
    if (m_thread.joinable())
        m_thread.join();
    return m_requests;
}

void FakeAdminServer::serve() {
    // This fails after the destructor's shutdown(), and the thread then ends with no requests.
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    for (const Step& step : m_script) {
        Bytes request(16);
        if (recv_exact(fd, request.data(), 16) != 1)
            break;
        // The body length sits in header bytes 12..15, little-endian. For example, a value of 16
        // grows the frame to 32 bytes.
        const uint32_t body = load_le32(request.data() + 12);
        request.resize(16 + body);
        // A body over 1 MiB, or a short read, ends the session and leaves that frame unrecorded.
        if (body > 1 << 20 || recv_exact(fd, request.data() + 16, body) != 1)
            break;
        // The request is recorded before the step's action, so close and stall steps still keep
        // the request they reacted to.
        m_requests.push_back(request);
        if (step.action == Step::Action::close)
            break;
        if (step.action == Step::Action::stall) {
            char byte;
            // This drains until recv returns 0 or an error, meaning the client closed or the
            // connection failed.
            while (::recv(fd, &byte, 1, 0) > 0) {
            }
            break;
        }
        if (step.effect)
            step.effect();
        send_all(fd, step.frame.data(), step.frame.size());
    }
    ::close(fd);
}

RefusingPort::RefusingPort() {
    m_fd = bound_socket(m_port);
}

RefusingPort::~RefusingPort() {
    ::close(m_fd);
}

}  // namespace tarn::test
