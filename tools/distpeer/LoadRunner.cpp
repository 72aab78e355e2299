/*
 * Runs whole-file loads: run_p2p_load and run_http_load each hand run_peers a per-peer job, which
 * it runs on one thread per peer, summing the bytes and errors under a mutex. numbered_peer_id
 * gives peer i its own id. read_http_response reads one pipelined range response and serves the
 * library load as well.
 */
#include "distpeer/LoadRunner.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "distpeer/PeerConnection.h"

namespace tarn::peer {

namespace {

template <typename Work>
LoadResult run_peers(int peers, Work work) {
    LoadResult total;
    total.peers = peers;
    std::mutex lock;  // guards total
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < peers; ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            const uint64_t bytes = work(i, error);
            std::lock_guard<std::mutex> g(lock);
            total.bytes += bytes;
            if (!error.empty()) {
                ++total.failed;
                if (total.first_error.empty()) {
                    total.first_error = error;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    total.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return total;
}

}  // namespace

std::string numbered_peer_id(const std::string& base, int i) {
    std::string id = base;
    const std::string n = std::to_string(i);
    // Overwrites the tail with i's decimal digits: base "ABCDEF0000" with i = 42 gives
    // "ABCDEF0042", and with i = 7 gives "ABCDEF0007". A base shorter than the digits comes back
    // unchanged, so those peers share its id.
    if (id.size() >= n.size()) {
        id.replace(id.size() - n.size(), n.size(), n);
    }
    return id;
}

bool read_http_response(int fd, std::string& pending, std::vector<char>& body, uint64_t expected,
                        std::string& error) {
    size_t header_end;
    // Headers accumulate in `pending`, which may already hold the start of this response from an
    // earlier read.
    while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            error = "http: connection ended in a header";
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
    const std::string head = pending.substr(0, header_end);
    pending.erase(0, header_end + 4);
    // Only a 206 status is accepted, and the error quotes the status line. Content-Length is not
    // read: the caller's `expected` decides how much body follows, and bytes past it stay in
    // `pending` for the next pipelined response.
    if (head.compare(0, 12, "HTTP/1.1 206") != 0) {
        error = "http: " + head.substr(0, head.find("\r\n"));
        return false;
    }
    // Body: what is already buffered, then straight from the socket.
    body.resize(expected);
    size_t have = std::min<size_t>(pending.size(), expected);
    std::memcpy(body.data(), pending.data(), have);
    pending.erase(0, have);
    // A recv that returns 0 or fails ends the read; this includes the receive time-out that
    // PeerConnection::connect sets on the socket.
    while (have < expected) {
        const ssize_t n = ::recv(fd, body.data() + have, expected - have, 0);
        if (n <= 0) {
            error = "http: connection ended in a body";
            return false;
        }
        have += static_cast<size_t>(n);
    }
    return true;
}

LoadResult run_p2p_load(const DownloadOptions& options, int peers, int rounds) {
    return run_peers(peers, [&](int i, std::string& error) {
        // Each peer works on its own copy, with no output descriptor, no progress callback and its
        // own numbered id.
        DownloadOptions mine = options;
        mine.out_fd = -1;
        mine.progress = nullptr;
        mine.peer_id = numbered_peer_id(options.peer_id, i);
        uint64_t bytes = 0;
        // A failed round ends the peer, but the bytes it did receive still count.
        for (int round = 0; round < rounds; ++round) {
            const DownloadResult r = download(mine);
            bytes += r.bytes;
            if (!r.ok) {
                error = r.error;
                break;
            }
        }
        return bytes;
    });
}

LoadResult run_http_load(const HttpLoadOptions& o, int peers, int rounds) {
    return run_peers(peers, [&](int, std::string& error) {
        // One connection per peer serves every round; a failed connect returns 0 bytes with the
        // error set.
        PeerConnection conn;
        if (!conn.connect(o.host, o.port, o.timeout_ms, error)) {
            return uint64_t{0};
        }
        std::string pending;
        std::vector<char> body;
        uint64_t bytes = 0;
        for (int round = 0; round < rounds; ++round) {
            uint64_t sent = 0;
            std::deque<uint64_t> in_flight;  // lengths asked for
            uint64_t received = 0;
            // Each round asks for the whole file from offset 0 in packet-sized ranges, keeping up
            // to max(1, pipeline) outstanding: size 10 with packet 4 asks 0-3, 4-7 and 8-9. A size
            // of 0 sends nothing.
            while (received < o.size) {
                while (sent < o.size &&
                       static_cast<int>(in_flight.size()) < std::max(1, o.pipeline)) {
                    const uint64_t n = std::min<uint64_t>(o.packet, o.size - sent);
                    const std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host +
                                            "\r\nRange: bytes=" + std::to_string(sent) + "-" +
                                            std::to_string(sent + n - 1) + "\r\n\r\n";
                    if (!conn.send_all(req)) {
                        error = conn.error();
                        return bytes;
                    }
                    in_flight.push_back(n);
                    sent += n;
                }
                if (!read_http_response(conn.fd(), pending, body, in_flight.front(), error)) {
                    return bytes;
                }
                received += in_flight.front();
                bytes += in_flight.front();
                in_flight.pop_front();
            }
        }
        return bytes;
    });
}

}  // namespace tarn::peer
