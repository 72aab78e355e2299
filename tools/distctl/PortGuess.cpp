#include "distctl/PortGuess.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include "distctl/AdminConnection.h"
#include "distctl/DistctlOptions.h"
#include "distpeer/PeerWire.h"

namespace tarn::distctl {

namespace {

constexpr uint16_t kDefaultUploadPort = 8000;
const char kUploadPort[] = "the upload port (distserver.upload.server.port, default 8000)";

// The first bytes (at most `wanted`) of the port's answer to `request` on a connection of its
// own; empty when it says nothing.
std::string answer_to(const std::string& host, uint16_t port, int timeout_ms,
                      const std::string& request, size_t wanted) {
    AdminConnection connection;
    if (!connection.open(host, port, timeout_ms))
        return std::string();
    const int fd = connection.socket();
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return std::string();
    std::string answer;
    char buffer[512];
    while (answer.size() < wanted) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, wanted - answer.size()), 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

}  // namespace

std::string guess_port_kind(const std::string& host, uint16_t port, int timeout_ms) {
    const std::string http =
        answer_to(host, port, timeout_ms, "HEAD /metrics HTTP/1.0\r\n\r\n", 512);
    // The metrics port names the exposition format it serves.
    if (http.compare(0, 5, "HTTP/") == 0 && http.find("version=0.0.4") != std::string::npos)
        return "the metrics port (distserver.metrics.port)";
    // A peer's handshake for a file no one has: the upload port answers with its own (the
    // command id follows the 8-byte header of the version and the length).
    constexpr uint32_t kPeerVersion = 54;
    const std::string handshake = answer_to(
        host, port, timeout_ms,
        peer::frame_p2p50(kPeerVersion, peer::kHandshakeId,
                          peer::handshake_params(peer::HandshakeParams(), kPeerVersion), false),
        9);
    if (handshake.size() == 9 && static_cast<uint8_t>(handshake[8]) == peer::kHandshakeRespId)
        return kUploadPort;
    if (port == kMonitorPort)
        return "the monitor port of scan and scan-rate (--monitor-port)";
    if (port == kDefaultUploadPort)
        return kUploadPort;
    return std::string();
}

}  // namespace tarn::distctl
