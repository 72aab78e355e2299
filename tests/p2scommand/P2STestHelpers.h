#pragma once
// Helpers for the hub protocol tests: the shared byte helpers under the hub namespace, and a
// connected loopback TCP pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/WireHelpers.h"

namespace tarn::test::hub {

using test::Bytes;
using test::from_hex;
using test::Wire;

// A client socket connected to a server socket over 127.0.0.1; both closed on destruction.
class LoopbackPair {
public:
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) == 0)
                server = ::accept(listener, nullptr, nullptr);
        }
        if (listener >= 0)
            ::close(listener);
    }
    ~LoopbackPair() {
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return client >= 0 && server >= 0; }
    // Writes raw bytes from the server end.
    bool serve(const Bytes& b) const {
        return ::send(server, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    void close_server() {
        ::close(server);
        server = -1;
    }

    int client = -1;
    int server = -1;
};

}  // namespace tarn::test::hub
