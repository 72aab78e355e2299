/*
 * Generates and drives a library load. run_library_load builds a LibraryWorkload from the films'
 * sizes, then starts one thread per peer, each with its own seeded generator and numbered peer id.
 * A peer loops over sessions; each session draws one film and a batch of aligned ranges and hands
 * them to P2PRangeSession or http_range_session. Both keep up to `pipeline` requests outstanding
 * on one connection and match answers to requests in send order. Every session writes into the
 * peer's PeerTally, and once its error is set the peer stops; the tallies are merged under a mutex
 * and the latencies sorted for latency_quantile_ms.
 */
#include "distpeer/LibraryLoad.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "common/Text.h"
#include "distpeer/LoadRunner.h"
#include "distpeer/PeerConnection.h"

namespace tarn::peer {

LibraryWorkload::LibraryWorkload(std::vector<uint64_t> sizes, uint64_t request, double skew)
    : m_sizes(std::move(sizes)), m_request(request) {
    // Running sum of the Zipf weights: with three films and skew 1, the weights 1, 0.5 and 0.333
    // give m_cumulative 1, 1.5 and 1.833. pick_film reads its last element, which is why `sizes`
    // must not be empty.
    double sum = 0;
    for (size_t k = 0; k < m_sizes.size(); ++k) {
        sum += 1.0 / std::pow(static_cast<double>(k + 1), skew);
        m_cumulative.push_back(sum);
    }
}

size_t LibraryWorkload::pick_film(Rng& rng) const {
    // 53 random bits make a double in [0, 1) the same way everywhere.
    const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53 * m_cumulative.back();
    const auto it = std::upper_bound(m_cumulative.begin(), m_cumulative.end(), u);
    // The clamp keeps the index inside the list should rounding make u reach the last sum.
    return std::min<size_t>(static_cast<size_t>(it - m_cumulative.begin()), m_sizes.size() - 1);
}

Range LibraryWorkload::pick_range(size_t film, Rng& rng) const {
    const uint64_t size = m_sizes[film];
    // Number of aligned ranges, rounded up: size 10 with request 4 gives 3, at offsets 0, 4 and 8,
    // and the last is min(4, 10 - 8) = 2 bytes long.
    const uint64_t count = (size + m_request - 1) / m_request;
    const uint64_t offset = rng() % count * m_request;
    return Range{offset, std::min(m_request, size - offset)};
}

LibraryWorkload::Rng LibraryWorkload::peer_rng(uint64_t seed, int peer) {
    // Seeds from both halves of the 64-bit seed and the peer index, so each peer gets its own
    // stream while the same seed replays the whole run.
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                      static_cast<uint32_t>(peer)};
    return Rng(seq);
}

bool read_film_list(const std::string& file, std::vector<LibraryFilm>& films, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        std::string gcid;
        LibraryFilm film;
        // Appends to `films` without clearing it, and line numbers count from 1 for the message. A
        // line fails when a field is missing (a blank line too), the GCID is not 40 hex digits for
        // its 20 bytes, or the size is 0; fields past the third are ignored.
        if (!(fields >> gcid >> film.size >> film.path) || gcid.size() != 40 ||
            !hex_decode(gcid, film.gcid, sizeof film.gcid) || film.size == 0) {
            error = file + ":" + std::to_string(number) + ": not \"GCID SIZE URL-PATH\"";
            return false;
        }
        films.push_back(film);
    }
    if (films.empty()) {
        error = file + " names no film";
        return false;
    }
    return true;
}

double LibraryLoadResult::latency_quantile_ms(double fraction) const {
    if (latencies_ms.empty()) {
        return 0;
    }
    // Nearest rank on the sorted latencies: with 10 of them, 0.95 gives rank ceil(9.5) = 10, the
    // largest. A fraction of 0 clamps to rank 1, the smallest. The vector must already be sorted,
    // as run_library_load leaves it.
    const size_t rank = static_cast<size_t>(std::ceil(fraction * latencies_ms.size()));
    return latencies_ms[std::clamp<size_t>(rank, 1, latencies_ms.size()) - 1];
}

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// What one peer got: the bytes and latencies of the requests answered whole, and the first
// error that ended it.
struct PeerTally {
    uint64_t bytes = 0;
    std::vector<double> latencies_ms;
    std::string error;
};

// A request on its way: the range still to come and when it was sent.
struct Pending {
    Range left;
    Clock::time_point sent;
};

// One connection over the peer protocol for one film: hand-shake, INTERESTED, then REQUESTs of
// the given ranges, each answered in one packet (or more, if the server cuts it).
class P2PRangeSession {
public:
    // The session keeps references to the options, film, id and tally, so all must outlive it;
    // run_library_load makes it a temporary inside the peer's thread. A version of 0 in the
    // options means 54.
    P2PRangeSession(const LibraryLoadOptions& o, const LibraryFilm& film, const std::string& id,
                    PeerTally& tally)
        : m_o(o.peer),
          m_film(film),
          m_peer_id(id),
          m_tally(tally),
          m_version(o.peer.version != 0 ? o.peer.version : 54) {}

    // Returns false with m_tally.error set on any failure; run_library_load ignores the return
    // value and stops the peer on the error instead. Each handshake step must finish before the
    // next, and requests go out only after INTERESTEDRESP.
    bool run(const std::vector<Range>& ranges) {
        if (!m_conn.connect(m_o.host, m_o.port, m_o.timeout_ms, m_tally.error)) {
            return false;
        }
        HandshakeParams hs;
        std::copy(m_film.gcid, m_film.gcid + 20, hs.gcid);
        hs.file_size = m_film.size;
        hs.peer_id = m_peer_id;
        hs.internal_ip = m_o.internal_ip;
        hs.client_version = m_o.client_version;
        if (!send(kHandshakeId, handshake_params(hs, m_version)) ||
            !await(kHandshakeRespId, "HANDSHAKERESP") ||
            !send(kInterestedId, interested_params(1, 1024, 2147483646)) ||
            !await(kInterestedRespId, "INTERESTEDRESP")) {
            return false;
        }
        size_t next = 0;
        // Tops the queue up to max(1, pipeline) outstanding requests, then reads one frame.
        // REQUESTRESP goes to on_data, the server's INTERESTED is answered, and any other frame is
        // read and dropped. The loop ends once every range is sent and every answer is complete.
        while (next < ranges.size() || !m_in_flight.empty()) {
            while (next < ranges.size() &&
                   static_cast<int>(m_in_flight.size()) < std::max(1, m_o.pipeline)) {
                const Range& r = ranges[next++];
                m_in_flight.push_back(Pending{r, Clock::now()});
                if (!send(kRequestId,
                          request_params(r.offset, r.length, static_cast<uint32_t>(r.length)))) {
                    return false;
                }
            }
            if (!read() || (m_frame.id == kRequestRespId && !on_data()) ||
                (m_frame.id == kInterestedId &&
                 !send(kInterestedRespId, interestedresp_params(0, {})))) {
                return false;
            }
        }
        return true;
    }

private:
    bool send(uint8_t id, const std::string& params) {
        // The sequence seed grows with every frame, so the handshake goes out with 1.
        if (m_conn.send_all(frame_p2p50(m_version, id, params, m_o.tmp_protocol, ++m_seed))) {
            return true;
        }
        m_tally.error = m_conn.error();
        return false;
    }

    // read_frame gives 1 for a frame, 0 for a close before one, and a negative value on error. An
    // UNKNOWN frame also fails, so callers only see frames they can act on.
    bool read() {
        const int r = m_conn.read_frame(m_frame);
        if (r == 1) {
            if (m_frame.id != kUnknownId) {
                return true;
            }
            m_tally.error = "the server answered UNKNOWN";
        } else {
            m_tally.error = r == 0 ? "connection closed by the server" : m_conn.error();
        }
        return false;
    }

    // Reads until a frame `id` comes (answering the server's INTERESTED on the way).
    bool await(uint8_t id, const char* name) {
        while (read()) {
            if (m_frame.id == id) {
                if (id != kHandshakeRespId) {
                    return true;
                }
                HandshakeResp resp;
                if (!parse_handshakeresp(m_frame, resp)) {
                    m_tally.error = "malformed HANDSHAKERESP";
                    return false;
                }
                // A non-zero result means the server refused the film. The message carries the
                // size because the handshake names the film by GCID and size.
                if (resp.result != 0) {
                    m_tally.error = "HANDSHAKERESP result " + std::to_string(resp.result) +
                                    " for the film of " + std::to_string(m_film.size) + " bytes";
                    return false;
                }
                return true;
            }
            if (m_frame.id == kInterestedId &&
                !send(kInterestedRespId, interestedresp_params(0, {}))) {
                return false;
            }
        }
        // read already left the reason in the error; this adds which answer was awaited, as in
        // "connection closed by the server (waiting for HANDSHAKERESP)".
        m_tally.error += std::string(" (waiting for ") + name + ")";
        return false;
    }

    // Answers are matched to the oldest outstanding request, so the server must answer in order.
    // An answer may come in several packets: a 262144-byte range at offset 0 answered first with
    // 100000 bytes moves to offset 100000 with 162144 left. The offset is checked only when the
    // packet carries one, and only a fully answered range records its latency.
    bool on_data() {
        RequestResp resp;
        if (!parse_requestresp(m_frame, resp) || resp.result != 0) {
            m_tally.error = "REQUESTRESP malformed or refused";
            return false;
        }
        if (m_in_flight.empty()) {
            m_tally.error = "REQUESTRESP without a request";
            return false;
        }
        Pending& front = m_in_flight.front();
        if ((resp.has_offset && resp.offset != front.left.offset) ||
            resp.data_length > front.left.length) {
            m_tally.error = "REQUESTRESP for another range than asked";
            return false;
        }
        front.left.offset += resp.data_length;
        front.left.length -= resp.data_length;
        m_tally.bytes += resp.data_length;
        if (front.left.length == 0) {
            m_tally.latencies_ms.push_back(ms_since(front.sent));
            m_in_flight.pop_front();
        }
        return true;
    }

    const DownloadOptions& m_o;
    const LibraryFilm& m_film;
    const std::string& m_peer_id;
    PeerTally& m_tally;
    const uint32_t m_version;
    uint32_t m_seed = 0;
    PeerConnection m_conn;
    Frame m_frame;
    std::deque<Pending> m_in_flight;
};

// The same ranges of the same film as HTTP/1.1 range requests over one keep-alive connection.
bool http_range_session(const LibraryLoadOptions& o, const LibraryFilm& film,
                        const std::vector<Range>& ranges, PeerTally& tally) {
    // Same pipeline as P2PRangeSession::run, without a handshake: up to max(1, pipeline) GETs are
    // outstanding and the responses are read in send order. `pending` carries bytes read past one
    // response into the next; `body` is overwritten by each response and not examined.
    PeerConnection conn;
    if (!conn.connect(o.peer.host, o.peer.port, o.peer.timeout_ms, tally.error)) {
        return false;
    }
    std::string pending;
    std::vector<char> body;
    std::deque<Pending> in_flight;
    size_t next = 0;
    while (next < ranges.size() || !in_flight.empty()) {
        while (next < ranges.size() &&
               static_cast<int>(in_flight.size()) < std::max(1, o.peer.pipeline)) {
            const Range& r = ranges[next++];
            in_flight.push_back(Pending{r, Clock::now()});
            // Range ends are inclusive: offset 8 with length 2 asks for bytes=8-9.
            const std::string req = "GET " + film.path + " HTTP/1.1\r\nHost: " + o.peer.host +
                                    "\r\nRange: bytes=" + std::to_string(r.offset) + "-" +
                                    std::to_string(r.offset + r.length - 1) + "\r\n\r\n";
            if (!conn.send_all(req)) {
                tally.error = conn.error();
                return false;
            }
        }
        // The expected body length is the asked length, so the bytes and latency counted below are
        // those of the request; read_http_response checks only for a 206 status.
        if (!read_http_response(conn.fd(), pending, body, in_flight.front().left.length,
                                tally.error)) {
            return false;
        }
        tally.bytes += in_flight.front().left.length;
        tally.latencies_ms.push_back(ms_since(in_flight.front().sent));
        in_flight.pop_front();
    }
    return true;
}

}  // namespace

LibraryLoadResult run_library_load(const LibraryLoadOptions& o) {
    std::vector<uint64_t> sizes;
    for (const LibraryFilm& f : o.films) {
        sizes.push_back(f.size);
    }
    // The request size of the workload is the options' packet size.
    const LibraryWorkload workload(sizes, o.peer.packet, o.skew);
    LibraryLoadResult total;
    total.peers = o.peers;
    std::mutex lock;  // guards total
    std::vector<std::thread> threads;
    // The clock starts before the threads are created and stops after all have joined, so
    // `seconds` includes thread start-up and every session's connect.
    const auto start = Clock::now();
    for (int i = 0; i < o.peers; ++i) {
        threads.emplace_back([&, i] {
            LibraryWorkload::Rng rng = LibraryWorkload::peer_rng(o.seed, i);
            const std::string id = numbered_peer_id(o.peer.peer_id, i);
            PeerTally tally;
            std::vector<Range> ranges;
            // `done` counts requests drawn, not answered, so a peer stops after o.requests draws
            // or at its first error. A batch holds up to requests_per_session ranges of one film,
            // or fewer at the end.
            for (int done = 0; done < o.requests && tally.error.empty();) {
                const size_t film = workload.pick_film(rng);
                ranges.clear();
                for (int k = 0; k < o.requests_per_session && done < o.requests; ++k, ++done) {
                    ranges.push_back(workload.pick_range(film, rng));
                }
                if (o.http) {
                    http_range_session(o, o.films[film], ranges, tally);
                } else {
                    P2PRangeSession(o, o.films[film], id, tally).run(ranges);
                }
            }
            // failed counts the peers that ended with an error. first_error is that of the first
            // such peer to reach the lock, not necessarily peer 0. requests counts only whole
            // answers.
            std::lock_guard<std::mutex> g(lock);
            total.bytes += tally.bytes;
            total.requests += tally.latencies_ms.size();
            total.latencies_ms.insert(total.latencies_ms.end(), tally.latencies_ms.begin(),
                                      tally.latencies_ms.end());
            if (!tally.error.empty()) {
                ++total.failed;
                if (total.first_error.empty()) {
                    total.first_error = tally.error;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Sorted once here so latency_quantile_ms can index by rank.
    std::sort(total.latencies_ms.begin(), total.latencies_ms.end());
    return total;
}

}  // namespace tarn::peer
