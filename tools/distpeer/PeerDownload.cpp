/*
 * Downloads one file from a peer's upload port over a single blocking connection, using one of two
 * protocols chosen by `p2p40`. The p2p50 path hand-shakes, asks which ranges the server offers,
 * queues the offered bytes not yet queued, splits them into REQUESTs kept `pipeline` deep, and
 * takes REQUESTRESP data strictly in request order. The p2p40 path needs no negotiation: it GETs
 * the file front to back in pieces of at most 64 KiB and matches each answer to its GET by
 * sequence number. Both paths check each piece against `expected`, write it at its offset to
 * `out_fd` and report progress, and stop at the first error with `ok` left false.
 */
#include "distpeer/PeerDownload.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "distpeer/PeerConnection.h"
#include "distpeer/PeerWire.h"

namespace tarn::peer {

namespace {

// Upper bound for one p2p40 GET: `packet` is clamped to it, and a GETRESP longer than the clamped
// piece is refused.
constexpr uint32_t kMaxGetLength = 65536;

// Byte intervals [start, end) kept merged.
class IntervalSet {
public:
    // Adds [a, b) and folds in every stored interval that overlaps or touches it, so the map stays
    // disjoint and sorted by start. With {[0,10), [20,30)}, inserting [10,20) starts at [0,10)
    // because its end 10 reaches a, merges it and then [20,30), and leaves the single interval
    // [0,30).
    void insert(uint64_t a, uint64_t b) {
        auto it = m_map.upper_bound(a);
        // upper_bound finds the first interval starting after a, but the one before it may still
        // reach a and must be merged too.
        if (it != m_map.begin() && std::prev(it)->second >= a) {
            --it;
        }
        while (it != m_map.end() && it->first <= b) {
            a = std::min(a, it->first);
            b = std::max(b, it->second);
            it = m_map.erase(it);
        }
        m_map.emplace(a, b);
    }
    // The parts of [a, b) not in the set.
    std::vector<Range> missing(uint64_t a, uint64_t b) const {
        std::vector<Range> out;
        // Starts at the last interval beginning at or before a, which may cover a's start. With
        // {[10,20)}, missing(0,30) gives offset 0 length 10 and offset 20 length 10.
        auto it = m_map.upper_bound(a);
        if (it != m_map.begin()) {
            --it;
        }
        for (; it != m_map.end() && it->first < b && a < b; ++it) {
            // An interval ending at or before a covers nothing that is still wanted.
            if (it->second <= a) {
                continue;
            }
            if (it->first > a) {
                out.push_back(Range{a, it->first - a});
            }
            // a moves past each covered stretch, and the loop stops once a reaches b. An empty or
            // reversed span yields no ranges.
            a = std::max(a, it->second);
        }
        if (a < b) {
            out.push_back(Range{a, b - a});
        }
        return out;
    }
    // Each stored interval as offset and length, in ascending order.
    std::vector<Range> ranges() const {
        std::vector<Range> out;
        for (const auto& [a, b] : m_map) {
            out.push_back(Range{a, b - a});
        }
        return out;
    }

private:
    std::map<uint64_t, uint64_t> m_map;
};

// Empty when the piece is as `o` expects it, else what differs.
std::string compare_piece(const DownloadOptions& o, const uint8_t* data, uint64_t n,
                          uint64_t offset) {
    // With no expected bytes, every piece passes.
    if (o.expected == nullptr) {
        return std::string();
    }
    // Written so it cannot overflow: with size 100, offset 90 and n 20, the check sees 20 > 100 -
    // 90 and reports the piece.
    if (offset > o.size || n > o.size - offset) {
        return "data beyond the end of the file at offset " + std::to_string(offset);
    }
    if (std::memcmp(data, o.expected + offset, n) != 0) {
        // Reports the absolute file offset of the first differing byte, not the piece's start.
        const auto at = std::mismatch(data, data + n, o.expected + offset).first - data;
        return "data differs from the file at offset " + std::to_string(offset + at);
    }
    return std::string();
}

// pwrite may write fewer bytes than asked, so the loop advances data and offset until all n are
// written. A return of 0 counts as failure, so the loop cannot spin without progress.
bool write_at(int fd, const uint8_t* data, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

// Holds the state of one p2p50 download. The options and the result are held by reference and must
// outlive run().
class P2P50Download {
public:
    P2P50Download(const DownloadOptions& o, DownloadResult& r)
        : m_o(o), m_r(r), m_version(o.version != 0 ? o.version : 54) {}

    // Connects, sends HANDSHAKE, waits for a HANDSHAKERESP with result 0 and sends INTERESTED. It
    // then alternates between filling the request pipeline and handling one frame until the byte
    // count reaches the file size. Nothing is requested until an INTERESTEDRESP offers ranges,
    // because m_todo starts empty. With a size of 0 the loop never runs and the download succeeds
    // right after INTERESTED.
    void run() {
        std::string error;
        if (!m_conn.connect(m_o.host, m_o.port, m_o.timeout_ms, error)) {
            m_r.error = error;
            return;
        }
        HandshakeParams hs;
        std::copy(m_o.id, m_o.id + 20, hs.gcid);
        hs.file_size = m_o.size;
        hs.peer_id = m_o.peer_id;
        hs.internal_ip = m_o.internal_ip;
        hs.client_version = m_o.client_version;
        if (!send(kHandshakeId, handshake_params(hs, m_version)) || !await_handshake() ||
            !send(kInterestedId, interested_params(1, 1024, 2147483646))) {
            return;
        }
        while (m_r.bytes < m_o.size) {
            if (!issue_requests() || !handle_next_frame()) {
                return;
            }
        }
        m_r.ok = true;
    }

private:
    bool send(uint8_t id, const std::string& params) {
        // Each frame gets the next seed, starting at 1, so tmp protocol headers carry different
        // random words.
        if (m_conn.send_all(frame_p2p50(m_version, id, params, m_o.tmp_protocol, ++m_seed))) {
            return true;
        }
        m_r.error = m_conn.error();
        return false;
    }

    bool read(Frame& f) {
        const int r = m_conn.read_frame(f);
        if (r == 1) {
            return true;
        }
        // A return of 0 means the server closed the connection, which sets no error text of its
        // own.
        m_r.error = r == 0 ? "connection closed by the server" : m_conn.error();
        return false;
    }

    // Skips any frame other than HANDSHAKERESP or UNKNOWN that arrives first. The result byte is
    // recorded even when it is nonzero.
    bool await_handshake() {
        Frame f;
        for (;;) {
            if (!read(f)) {
                return false;
            }
            if (f.id == kUnknownId) {
                m_r.got_unknown = true;
                m_r.error = "the server answered UNKNOWN";
                return false;
            }
            if (f.id != kHandshakeRespId) {
                continue;
            }
            HandshakeResp resp;
            if (!parse_handshakeresp(f, resp)) {
                m_r.error = "malformed HANDSHAKERESP";
                return false;
            }
            m_r.handshake_result = resp.result;
            if (resp.result != 0) {
                m_r.error = "HANDSHAKERESP result " + std::to_string(resp.result);
                return false;
            }
            return true;
        }
    }

    // Keeps up to `pipeline` requests in flight over the offered, not yet requested bytes.
    bool issue_requests() {
        // Cuts the front of m_todo into requests of at most `packet` bytes. With [0, 600000)
        // queued and `packet` 262144, the requests are 262144, 262144 and 75712 bytes long. A
        // `pipeline` below 1 still allows one request in flight.
        while (static_cast<int>(m_in_flight.size()) < std::max(1, m_o.pipeline) &&
               !m_todo.empty()) {
            Range& next = m_todo.front();
            const uint64_t n = std::min<uint64_t>(next.length, m_o.packet);
            const Range piece{next.offset, n};
            next.offset += n;
            next.length -= n;
            if (next.length == 0) {
                m_todo.pop_front();
            }
            if (!send(kRequestId,
                      request_params(piece.offset, piece.length,
                                     m_o.max_packet < 0 ? m_o.packet : uint32_t(m_o.max_packet)))) {
                return false;
            }
            m_requested.insert(piece.offset, piece.offset + piece.length);
            // on_data matches answers against this queue in the order the requests went out.
            m_in_flight.push_back(piece);
        }
        return true;
    }

    bool handle_next_frame() {
        if (!read(m_frame)) {
            return false;
        }
        switch (m_frame.id) {
            case kRequestRespId:
                return on_data();
            case kInterestedRespId: {
                uint8_t ratio = 0;
                std::vector<Range> offered;
                if (!parse_interestedresp(m_frame, ratio, offered)) {
                    m_r.error = "malformed INTERESTEDRESP";
                    return false;
                }
                for (const Range& r : offered) {
                    // Offers are clipped to the file size. An offer that starts past the end
                    // leaves an empty span and queues nothing.
                    const uint64_t end = std::min(r.offset + r.length, m_o.size);
                    // Only bytes not already queued or requested are queued, so repeated or
                    // overlapping offers never lead to a second request for the same bytes.
                    for (const Range& gap : m_requested.missing(r.offset, end)) {
                        m_todo.push_back(gap);
                        m_requested.insert(gap.offset, gap.offset + gap.length);
                    }
                }
                return true;
            }
            case kInterestedId:
                // The server asks how far we are: the ranges we already have.
                return send(kInterestedRespId, interestedresp_params(ratio(), m_have.ranges()));
            case kUnknownId:
                m_r.got_unknown = true;
                m_r.error = "the server answered UNKNOWN";
                return false;
            default:
                return true;  // NOTINTERESTED, CANCELRESP, KEEPALIVE: nothing to do
        }
    }

    uint8_t ratio() const {
        // Percentage of the file received: 3 MiB of a 4 MiB file gives 75, and an empty file
        // counts as 100.
        return m_o.size == 0 ? 100 : static_cast<uint8_t>(m_r.bytes * 100 / m_o.size);
    }

    // Accepts one REQUESTRESP for the oldest request in flight. A request may be answered by
    // several packets, and each one shrinks the front range from its start until the range is used
    // up and popped.
    bool on_data() {
        RequestResp resp;
        if (!parse_requestresp(m_frame, resp)) {
            m_r.error = "malformed REQUESTRESP";
            return false;
        }
        if (resp.result != 0) {
            m_r.error = "REQUESTRESP result " + std::to_string(resp.result);
            return false;
        }
        if (m_in_flight.empty()) {
            m_r.error = "REQUESTRESP without a request";
            return false;
        }
        Range& front = m_in_flight.front();
        // Before version 54 an answer carries no offset and is taken to continue the oldest
        // request.
        const uint64_t offset = resp.has_offset ? resp.offset : front.offset;
        if (offset != front.offset || resp.data_length > front.length) {
            m_r.error = "REQUESTRESP for offset " + std::to_string(offset) + ", expected " +
                        std::to_string(front.offset);
            return false;
        }
        // Data is checked before it is written or counted, so a mismatching piece never reaches
        // the output file.
        const std::string differs =
            compare_piece(m_o, m_frame.params.data() + resp.data_offset, resp.data_length, offset);
        if (!differs.empty()) {
            m_r.error = differs;
            return false;
        }
        if (m_o.out_fd >= 0 && !write_at(m_o.out_fd, m_frame.params.data() + resp.data_offset,
                                         resp.data_length, offset)) {
            m_r.error = "cannot write the output file";
            return false;
        }
        // m_have supplies the ranges reported when the server sends INTERESTED.
        m_have.insert(offset, offset + resp.data_length);
        m_r.bytes += resp.data_length;
        front.offset += resp.data_length;
        front.length -= resp.data_length;
        if (front.length == 0) {
            m_in_flight.pop_front();
        }
        if (m_o.progress) {
            m_o.progress(m_r.bytes, m_o.size);
        }
        return true;
    }

    const DownloadOptions& m_o;
    DownloadResult& m_r;
    const uint32_t m_version;
    uint32_t m_seed = 0;
    PeerConnection m_conn;
    Frame m_frame;
    IntervalSet m_requested;  // offered bytes taken into m_todo or requested
    // Bytes received so far, reported to the server as the ranges held.
    IntervalSet m_have;
    // Offered bytes waiting to be requested, in the order they were offered.
    std::deque<Range> m_todo;
    // Requests sent and not yet fully answered, oldest first.
    std::deque<Range> m_in_flight;
};

// GETs pieces from offset 0 upward, keeping up to `pipeline` GETs in flight. Each GETRESP must
// carry the sequence number of the oldest GET, and its data is read off the stream right after the
// frame.
void p2p40_download(const DownloadOptions& o, DownloadResult& r) {
    PeerConnection conn;
    std::string error;
    if (!conn.connect(o.host, o.port, o.timeout_ms, error)) {
        r.error = error;
        return;
    }
    const uint32_t version = o.version != 0 ? o.version : 40;
    // A packet of 0 becomes 1, and the default 262144 becomes 65536.
    const uint32_t piece = std::min(kMaxGetLength, std::max<uint32_t>(o.packet, 1));
    std::vector<uint8_t> data;
    Frame f;
    uint32_t sequence = 0;
    uint64_t sent = 0;                                    // bytes asked for so far
    std::deque<std::pair<uint32_t, uint64_t>> in_flight;  // (sequence, offset)
    while (r.bytes < o.size) {
        while (sent < o.size && static_cast<int>(in_flight.size()) < std::max(1, o.pipeline)) {
            // The last GET asks only for what is left: with a size of 100000 and a piece of 65536,
            // the second GET asks for 34464 bytes.
            const uint64_t n = std::min<uint64_t>(piece, o.size - sent);
            // Sequence numbers start at 1 and rise by one for each GET.
            if (!conn.send_all(frame_get(version, ++sequence, sent, n, o.size, o.id))) {
                r.error = conn.error();
                return;
            }
            in_flight.emplace_back(sequence, sent);
            sent += n;
        }
        const int got = conn.read_frame(f);
        if (got != 1) {
            r.error = got == 0 ? "connection closed by the server" : conn.error();
            return;
        }
        uint8_t result = 0;
        uint64_t length = 0;
        if (f.id != kGetRespId || !parse_getresp(f, result, length)) {
            r.error = "unexpected answer '" + f.name + "'";
            return;
        }
        if (result != 0) {
            r.error = "GETRESP result " + std::to_string(result);
            return;
        }
        // The length check comes before the resize, so a reply cannot make the buffer grow beyond
        // one piece.
        if (in_flight.empty() || f.sequence != in_flight.front().first || length > piece) {
            r.error = "GETRESP out of order";
            return;
        }
        data.resize(length);
        if (length > 0 && !conn.read_exact(data.data(), length)) {
            r.error = conn.error();
            return;
        }
        const uint64_t offset = in_flight.front().second;
        in_flight.pop_front();
        const std::string differs = compare_piece(o, data.data(), length, offset);
        if (!differs.empty()) {
            r.error = differs;
            return;
        }
        if (o.out_fd >= 0 && !write_at(o.out_fd, data.data(), length, offset)) {
            r.error = "cannot write the output file";
            return;
        }
        r.bytes += length;
        if (o.progress) {
            o.progress(r.bytes, o.size);
        }
        if (length == 0) {
            r.error = "GETRESP without data";
            return;
        }
    }
    r.ok = true;
}

}  // namespace

// Runs the protocol selected by `p2p40`. The outcome, including any error text, is in the returned
// result.
DownloadResult download(const DownloadOptions& options) {
    DownloadResult result;
    if (options.p2p40) {
        p2p40_download(options, result);
    } else {
        P2P50Download(options, result).run();
    }
    return result;
}

}  // namespace tarn::peer
