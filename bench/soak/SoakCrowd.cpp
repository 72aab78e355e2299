// A crowd of peers for a soak run: each asks for random ranges of random films, compares every
// byte it gets with the film on disk, and ends its session in one of the ways real peers do.
//
//   soak_crowd PORT FILM_LIST PEERS SECONDS
//
// FILM_LIST holds one film a line: "PATH GCID SIZE". Each peer, until SECONDS have passed,
// connects to 127.0.0.1:PORT, hand-shakes for a film, asks which ranges it may have, requests
// 1 to 20 ranges of random offset, length (up to 256 KiB) and packet size inside them with a
// pause of up to 300 ms between, and then goes: a clean close, a reset, vanishing with a
// response on its way (the server's answer meets a closed socket), or vanishing in the middle of
// a command of its own. The peers start spread over the first tenth of the run, so the crowd
// grows rather than arriving at once. At the end one line of counts on standard output; every
// byte that differs from the film is reported on standard error and makes the exit status 1.
// Sessions cut short (a server killed on purpose, a refused hand-shake) are counted, not faults.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Text.h"
#include "distpeer/PeerConnection.h"
#include "distpeer/PeerWire.h"

using namespace tarn;
using namespace tarn::peer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kVersion = 54;
constexpr int kTimeoutMs = 20000;

struct Film {
    std::string path;
    uint8_t gcid[20] = {};
    uint64_t size = 0;
    int fd = -1;
};

struct Counts {
    std::atomic<uint64_t> sessions{0}, ranges{0}, bytes{0}, refused{0}, cut{0}, mismatched{0};
    std::atomic<uint64_t> ends[4] = {};
};

enum End { kClean, kReset, kVanishAwaitingData, kVanishMidCommand };

class CrowdPeer {
public:
    CrowdPeer(const std::vector<Film>& films, uint16_t port, int number, Counts& counts)
        : m_films(films), m_port(port), m_counts(counts), m_random(number * 7919u + ::getpid()) {
        m_peer_id = "SOAKCROWD0000000";
        const std::string n = std::to_string(number);
        m_peer_id.replace(m_peer_id.size() - n.size(), n.size(), n);
    }

    void run(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            m_counts.sessions++;
            const bool whole = session(m_films[pick(m_films.size())], deadline);
            m_conn.close();
            if (!whole) {
                m_counts.cut++;
                // A server that is down (killed on purpose) refuses at once: no busy loop.
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + pick(300)));
            }
        }
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }

    bool send(uint8_t id, const std::string& params) {
        return m_conn.send_all(frame_p2p50(kVersion, id, params, false, ++m_seed));
    }

    // The next frame with `id`, answering the server's own INTERESTED on the way.
    bool await(uint8_t id, Frame& f) {
        for (;;) {
            if (m_conn.read_frame(f) != 1)
                return false;
            if (f.id == id)
                return true;
            if (f.id == kInterestedId && !send(kInterestedRespId, interestedresp_params(0, {})))
                return false;
            if (f.id == kUnknownId)
                return false;
        }
    }

    bool session(const Film& film, Clock::time_point deadline) {
        std::string error;
        if (!m_conn.connect("127.0.0.1", m_port, kTimeoutMs, error))
            return false;
        HandshakeParams hs;
        std::copy(film.gcid, film.gcid + 20, hs.gcid);
        hs.file_size = film.size;
        hs.peer_id = m_peer_id;
        Frame f;
        HandshakeResp resp;
        if (!send(kHandshakeId, handshake_params(hs, kVersion)) || !await(kHandshakeRespId, f) ||
            !parse_handshakeresp(f, resp))
            return false;
        if (resp.result != 0) {
            m_counts.refused++;
            return true;
        }
        uint8_t ratio = 0;
        std::vector<Range> offered;
        if (!send(kInterestedId, interested_params(1, 1024, 2147483646)) ||
            !await(kInterestedRespId, f) || !parse_interestedresp(f, ratio, offered))
            return false;
        offered.erase(
            std::remove_if(offered.begin(), offered.end(),
                           [&](const Range& r) { return r.length == 0 || r.offset >= film.size; }),
            offered.end());
        if (offered.empty())
            return false;
        const int requests = 1 + static_cast<int>(pick(20));
        for (int i = 0; i < requests && Clock::now() < deadline; ++i) {
            const Range& r = offered[pick(offered.size())];
            const uint64_t end = std::min(r.offset + r.length, film.size);
            const uint64_t offset = r.offset + pick(end - r.offset);
            const uint64_t length = 1 + pick(std::min<uint64_t>(end - offset, 262144));
            static const uint32_t kPackets[] = {4096, 16384, 65536, 262144};
            if (!send(kRequestId, request_params(offset, length, kPackets[pick(4)])))
                return false;
            if (!receive_and_compare(film, offset, length))
                return false;
            m_counts.ranges++;
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(300)));
        }
        return leave(film, offered.front());
    }

    bool receive_and_compare(const Film& film, uint64_t offset, uint64_t length) {
        Frame f;
        std::vector<uint8_t> expected;
        while (length > 0) {
            RequestResp resp;
            if (!await(kRequestRespId, f) || !parse_requestresp(f, resp) || resp.result != 0 ||
                resp.data_length == 0 || resp.data_length > length ||
                (resp.has_offset && resp.offset != offset))
                return false;
            expected.resize(resp.data_length);
            if (::pread(film.fd, expected.data(), expected.size(), static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(expected.size()))
                return false;
            if (std::memcmp(expected.data(), f.params.data() + resp.data_offset,
                            resp.data_length) != 0) {
                m_counts.mismatched++;
                std::fprintf(stderr, "soak_crowd: %s: %zu bytes at %llu differ from the film\n",
                             film.path.c_str(), resp.data_length,
                             static_cast<unsigned long long>(offset));
            }
            m_counts.bytes += resp.data_length;
            offset += resp.data_length;
            length -= resp.data_length;
        }
        return true;
    }

    bool leave(const Film& film, const Range& r) {
        const End how = static_cast<End>(pick(4));
        m_counts.ends[how]++;
        switch (how) {
            case kClean:
                ::shutdown(m_conn.fd(), SHUT_WR);
                break;
            case kReset: {
                const linger now{1, 0};
                ::setsockopt(m_conn.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
                break;
            }
            case kVanishAwaitingData: {
                const uint64_t length = std::min<uint64_t>(r.length, 262144);
                send(kRequestId, request_params(r.offset, length, 262144));
                // Long enough for part of the answer to arrive unread, so the close resets.
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(50)));
                break;
            }
            case kVanishMidCommand: {
                const std::string request = frame_p2p50(
                    kVersion, kRequestId,
                    request_params(0, std::min<uint64_t>(film.size, 4096), 4096), false, ++m_seed);
                m_conn.send_all(request.substr(0, 1 + pick(request.size() - 1)));
                break;
            }
        }
        return true;
    }

    const std::vector<Film>& m_films;
    const uint16_t m_port;
    Counts& m_counts;
    std::mt19937_64 m_random;
    std::string m_peer_id;
    uint32_t m_seed = 0;
    PeerConnection m_conn;
};

bool read_films(const char* list, std::vector<Film>& films) {
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Film film;
        std::string gcid;
        if (!(fields >> film.path >> gcid >> film.size) || gcid.size() != 40 ||
            !hex_decode(gcid, film.gcid, sizeof film.gcid)) {
            std::fprintf(stderr, "soak_crowd: bad line in %s: %s\n", list, line.c_str());
            return false;
        }
        film.fd = ::open(film.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (film.fd < 0 || film.size == 0) {
            std::fprintf(stderr, "soak_crowd: cannot read %s\n", film.path.c_str());
            return false;
        }
        films.push_back(film);
    }
    return !films.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: soak_crowd PORT FILM_LIST PEERS SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int peers = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    std::vector<Film> films;
    if (port <= 0 || port > 65535 || peers < 1 || seconds < 1 || !read_films(argv[2], films))
        return 2;

    Counts counts;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(seconds);
    const auto spread = std::chrono::milliseconds(seconds * 100) / peers;
    std::vector<std::thread> threads;
    for (int i = 0; i < peers; ++i) {
        threads.emplace_back([&, i] {
            std::this_thread::sleep_until(start + spread * i);
            CrowdPeer(films, static_cast<uint16_t>(port), i, counts).run(deadline);
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::printf(
        "crowd peers=%d sessions=%llu ranges=%llu bytes=%llu refused=%llu cut=%llu "
        "mismatched=%llu ends: clean=%llu reset=%llu vanished-awaiting-data=%llu "
        "vanished-mid-command=%llu\n",
        peers, static_cast<unsigned long long>(counts.sessions.load()),
        static_cast<unsigned long long>(counts.ranges.load()),
        static_cast<unsigned long long>(counts.bytes.load()),
        static_cast<unsigned long long>(counts.refused.load()),
        static_cast<unsigned long long>(counts.cut.load()),
        static_cast<unsigned long long>(counts.mismatched.load()),
        static_cast<unsigned long long>(counts.ends[kClean].load()),
        static_cast<unsigned long long>(counts.ends[kReset].load()),
        static_cast<unsigned long long>(counts.ends[kVanishAwaitingData].load()),
        static_cast<unsigned long long>(counts.ends[kVanishMidCommand].load()));
    return counts.mismatched == 0 ? 0 : 1;
}
