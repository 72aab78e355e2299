/*
 * Acts as a blocking TCP client of the peer protocol. connect resolves the host and connects with
 * send and receive time-outs, send_all writes whole buffers, and read_frame decodes the three
 * frame layouts into a Frame. Reads go through read_fully, which serves small reads from a
 * read-ahead buffer (m_ahead between m_ahead_pos and m_ahead_end) and sends large ones straight to
 * the caller. close empties that buffer, so nothing read on one connection reaches the next.
 */
#include "distpeer/PeerConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/LittleEndian.h"

namespace tarn::peer {

bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
    // The last colon splits, and both sides must be non-empty. The port must parse wholly as a
    // number from 1 to 65535, so "host:80x" and "host:0" fail.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    char* end = nullptr;
    const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || p < 1 || p > 65535)
        return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(p);
    return true;
}

PeerConnection::~PeerConnection() {
    close();
}

void PeerConnection::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_ahead_pos = m_ahead_end = 0;
}

void PeerConnection::set_timeout(int timeout_ms) {
    // 1500 ms gives 1 s and 500000 µs. Both directions get the time-out, so a stalled server makes
    // recv or send fail with EAGAIN instead of blocking.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool PeerConnection::connect(const std::string& host, uint16_t port, int timeout_ms,
                             std::string& error) {
    close();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A numeric address is used as it is; any other name takes the first IPv4 result of
    // getaddrinfo.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            error = "cannot resolve " + host;
            return false;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    set_timeout(timeout_ms);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close();
        return false;
    }
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool PeerConnection::send_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of
        // SIGPIPE. Partial writes and EINTR loop.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_error = std::string("send: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t PeerConnection::receive_some(void* buffer, size_t n) {
    for (;;) {
        const ssize_t r = ::recv(m_fd, buffer, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            m_error = "connection closed by the server";
        // EAGAIN here means the SO_RCVTIMEO time-out from set_timeout expired.
        if (r < 0)
            m_error = errno == EAGAIN || errno == EWOULDBLOCK
                          ? std::string("timed out waiting for the server")
                          : std::string("recv: ") + std::strerror(errno);
        return r;
    }
}

// Returns 1 once all n bytes are in, 0 when the connection closes before any byte of this call,
// and -1 on any other failure with m_error set. Buffered bytes are used first. If they do not
// cover n, the buffer is now empty, so refilling it from its start loses nothing.
int PeerConnection::read_fully(void* buffer, size_t n) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = std::min(n, m_ahead_end - m_ahead_pos);
    if (done > 0) {
        std::memcpy(p, m_ahead.data() + m_ahead_pos, done);
        m_ahead_pos += done;
    }
    while (done < n) {
        const size_t want = n - done;
        if (want >= kReceiveAhead) {
            // A large body goes straight where it belongs.
            const ssize_t r = receive_some(p + done, want);
            if (r <= 0)
                return r == 0 && done == 0 ? 0 : -1;
            done += static_cast<size_t>(r);
            continue;
        }
        // Smaller reads fill the read-ahead buffer with one recv and keep what they do not take
        // for the next call.
        if (m_ahead.empty())
            m_ahead.resize(kReceiveAhead);
        const ssize_t r = receive_some(m_ahead.data(), m_ahead.size());
        if (r <= 0)
            return r == 0 && done == 0 ? 0 : -1;
        const size_t take = std::min(want, static_cast<size_t>(r));
        std::memcpy(p + done, m_ahead.data(), take);
        done += take;
        m_ahead_pos = take;
        m_ahead_end = static_cast<size_t>(r);
    }
    return 1;
}

bool PeerConnection::read_exact(void* buffer, size_t n) {
    return read_fully(buffer, n) == 1;
}

int PeerConnection::read_frame(Frame& f) {
    // Big enough for the longest header, the 21 bytes of a tmp frame.
    uint8_t head[21];
    const int first = read_fully(head, 4);
    if (first <= 0)
        return first;
    const uint32_t word = load_le32(head);
    uint32_t body = 0;
    // The parameter buffer keeps its capacity from frame to frame.
    f.version = 0;
    f.id = 0;
    f.tmp = false;
    f.sequence = 0;
    f.name.clear();
    // The first little-endian word picks the layout. Negative or above 256 means a tmp frame: 17
    // more bytes, with the id at byte 4, the version at 9 and the body length at 17. 40 or 41
    // means a p2p40 frame: sequence, then body length. 50 to 99 means a p2p50 frame whose length
    // counts the id byte.
    if (static_cast<int32_t>(word) < 0 || word > 256) {
        if (read_fully(head + 4, 17) != 1)
            return -1;
        f.tmp = true;
        f.id = head[4];
        f.version = load_le32(head + 9);
        body = load_le32(head + 17);
    } else if (word == 40 || word == 41) {
        if (read_fully(head + 4, 8) != 1)
            return -1;
        f.version = word;
        f.sequence = load_le32(head + 4);
        body = load_le32(head + 8);
    } else if (word >= 50 && word <= 99) {
        if (read_fully(head + 4, 5) != 1)
            return -1;
        f.version = word;
        body = load_le32(head + 4);
        // A length of 10 with version 54 means one id byte and 9 parameter bytes; a length of 0
        // cannot hold the id.
        if (body < 1) {
            m_error = "empty p2p50 body";
            return -1;
        }
        f.id = head[8];
        --body;
    } else {
        m_error = "invalid protocol version " + std::to_string(word);
        return -1;
    }
    // Checked before the resize, so a bad length cannot cause a huge allocation.
    if (body > kMaxFrameBody) {
        m_error = "frame body of " + std::to_string(body) + " bytes";
        return -1;
    }
    std::vector<uint8_t>& p = f.params;
    p.resize(body);
    if (body > 0 && read_fully(p.data(), body) != 1)
        return -1;
    if (f.version == 40 || f.version == 41) {
        // A p2p40 body starts with a 4-byte name length and then the name. The name moves into
        // f.name and is stripped from the parameters, and only GETRESP gets an id.
        if (body < 4 || load_le32(p.data()) > body - 4) {
            m_error = "bad p2p40 name";
            return -1;
        }
        const uint32_t name_len = load_le32(p.data());
        f.name.assign(reinterpret_cast<const char*>(p.data() + 4), name_len);
        f.id = f.name == "GETRESP" ? kGetRespId : 0;
        p.erase(p.begin(), p.begin() + 4 + name_len);
    }
    return 1;
}

}  // namespace tarn::peer
