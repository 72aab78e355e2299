/*
 * Builds the byte strings a downloading peer sends and decodes the frames it receives. The
 * *_params functions assemble command parameters from little-endian integers and length-prefixed
 * strings, and frame_p2p50 wraps them in either the plain header or the tmp protocol header;
 * frame_get builds a p2p40 GET whole. On the receiving side, take_p2p50_frame cuts one frame off a
 * byte stream and tells the two framings apart by its first word, and the parse_* functions decode
 * a frame's params through ByteBuffer.
 */
#include "distpeer/PeerWire.h"

#include <cstring>

#include "common/ByteBuffer.h"
#include "common/LittleEndian.h"
#include "p2pcommand/BlockRange.h"

namespace tarn::peer {

namespace {

void put_u8(std::string& s, uint8_t v) {
    s.push_back(static_cast<char>(v));
}
// Least significant byte first.
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}
void put_u64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}
// A u32 byte count followed by the bytes, with no terminator.
void put_string(std::string& s, const std::string& text) {
    put_u32(s, static_cast<uint32_t>(text.size()));
    s += text;
}

// One linear congruential step. The returned value drops the state's lowest bit, so it is below
// 2^31.
uint32_t next_random(uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return state >> 1;
}

}  // namespace

std::string handshake_params(const HandshakeParams& p, uint32_t version) {
    std::string s;
    put_u32(s, p.connect_id);
    put_u8(s, p.by_what);
    // The GCID goes out with its length, 20, in front.
    put_u32(s, 20);
    s.append(reinterpret_cast<const char*>(p.gcid), 20);
    put_u64(s, p.file_size);
    put_u8(s, p.file_status);
    put_string(s, p.peer_id);
    put_string(s, p.internal_ip);
    put_u32(s, p.port);
    // Packs major and minor into the high and low 16 bits: 51234 becomes 5 << 16 | 1234.
    put_u32(s, ((p.client_version / 10000) << 16) | (p.client_version % 10000));
    // Versions 52 and later append 17 zero bytes: two u64 fields and one u8.
    if (version >= 52) {
        put_u64(s, 0);
        put_u64(s, 0);
        put_u8(s, 0);
    }
    return s;
}

std::string interested_params(uint8_t by_what, uint32_t min_block_size, uint32_t max_block_count) {
    std::string s;
    put_u8(s, by_what);
    put_u32(s, min_block_size);
    put_u32(s, max_block_count);
    return s;
}

std::string interestedresp_params(uint8_t down_ratio, const std::vector<Range>& ranges) {
    std::string s;
    put_u8(s, down_ratio);
    put_u32(s, static_cast<uint32_t>(ranges.size()));
    for (const Range& r : ranges) {
        BlockRange b;
        b.position = r.offset;
        b.length = r.length;
        uint8_t buf[17];
        ByteBuffer out(buf, sizeof buf);
        // Only the bytes the encoder wrote, out.position() of them, are appended.
        b.encode(out);
        s.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(out.position()));
    }
    return s;
}

std::string request_params(uint64_t offset, uint64_t length, uint32_t max_packet_size) {
    std::string s;
    put_u8(s, 1);
    put_u64(s, offset);
    put_u64(s, length);
    put_u32(s, max_packet_size);
    return s;
}

std::string frame_p2p50(uint32_t version, uint8_t id, const std::string& params, bool tmp,
                        uint32_t seed) {
    std::string s;
    if (tmp) {
        uint32_t state = seed;
        // Masking to 30 bits and adding 257 keeps the first word between 257 and 2^30 + 256. It is
        // therefore non-negative and above 256, which is how take_p2p50_frame recognises a tmp
        // frame.
        put_u32(s, (next_random(state) & 0x3FFFFFFF) + 257);
        put_u8(s, id);
        put_u32(s, next_random(state));
        put_u32(s, version);
        put_u32(s, next_random(state));
        // Unlike the plain header, this count excludes the id byte, which sits at offset 4 of the
        // 21-byte header.
        put_u32(s, static_cast<uint32_t>(params.size()));
    } else {
        put_u32(s, version);
        // The plain body length counts the id byte as well.
        put_u32(s, static_cast<uint32_t>(params.size() + 1));
        put_u8(s, id);
    }
    return s + params;
}

std::string frame_get(uint32_t version, uint32_t sequence, uint64_t offset, uint64_t length,
                      uint64_t file_size, const uint8_t* cid) {
    std::string body;
    put_string(body, "GET");
    put_string(body, "");  // full path: not used by the server
    put_u64(body, offset);
    put_u64(body, length);
    put_u64(body, file_size);
    put_u32(body, 20);
    body.append(reinterpret_cast<const char*>(cid), 20);
    std::string s;
    // A 12-byte header of version, sequence and body length precedes the body.
    put_u32(s, version);
    put_u32(s, sequence);
    put_u32(s, static_cast<uint32_t>(body.size()));
    return s + body;
}

long take_p2p50_frame(const uint8_t* data, size_t size, Frame& f, std::string& error) {
    // The largest body a server sends: a REQUESTRESP of 64 KiB of data and its fields.
    constexpr uint32_t kMaxBody = 1u << 20;
    // A return of 0 means more bytes are needed, and the caller calls again once it has collected
    // them.
    if (size < 4) {
        return 0;
    }
    const uint32_t word = load_le32(data);
    size_t head = 0;
    uint32_t params = 0;
    // A negative word or one above 256 means tmp framing, and 50 to 99 is a plain version.
    // Anything else is refused.
    if (static_cast<int32_t>(word) < 0 || word > 256) {
        head = 21;
        if (size < head) {
            return 0;
        }
        f.tmp = true;
        f.id = data[4];
        // Tmp header layout: first word, id at 4, a random word, version at 9, another random
        // word, params count at 17.
        f.version = load_le32(data + 9);
        params = load_le32(data + 17);
    } else if (word >= 50 && word <= 99) {
        head = 9;
        if (size < head) {
            return 0;
        }
        const uint32_t body = load_le32(data + 4);
        if (body < 1) {
            error = "empty p2p50 body";
            return -1;
        }
        f.tmp = false;
        f.id = data[8];
        f.version = word;
        params = body - 1;
    } else {
        error = "no p2p50 frame: version " + std::to_string(word);
        return -1;
    }
    // Checked before waiting for the body, so an oversized length fails at once instead of being
    // buffered.
    if (params > kMaxBody) {
        error = "frame body of " + std::to_string(params) + " bytes";
        return -1;
    }
    // size is at least head here, so the subtraction cannot wrap. A plain version 54 frame with
    // body length 5 takes 9 + 4 = 13 bytes.
    if (size - head < params) {
        return 0;
    }
    f.sequence = 0;
    f.name.clear();
    f.params.assign(data + head, data + head + params);
    return static_cast<long>(head + params);
}

bool parse_handshakeresp(const Frame& f, HandshakeResp& out) {
    ByteBuffer in(f.params.data(), static_cast<int32_t>(f.params.size()));
    uint32_t len = 0;
    // The peer id length is checked against the bytes left before the id is copied.
    if (!in.read_u8(out.result) || !in.read_u32(len) || len > static_cast<uint32_t>(in.remaining()))
        return false;
    out.peer_id.assign(reinterpret_cast<const char*>(in.current()), len);
    in.skip(static_cast<int32_t>(len));
    return in.read_u32(out.product_version);
}

bool parse_interestedresp(const Frame& f, uint8_t& ratio, std::vector<Range>& ranges) {
    ByteBuffer in(f.params.data(), static_cast<int32_t>(f.params.size()));
    uint32_t count = 0;
    // The count is capped before any range is decoded, and ranges is cleared only after this
    // check.
    if (!in.read_u8(ratio) || !in.read_u32(count) || count > 65536)
        return false;
    ranges.clear();
    for (uint32_t i = 0; i < count; ++i) {
        BlockRange b;
        if (!b.decode(in))
            return false;
        ranges.push_back(Range{b.position, b.length});
    }
    return true;
}

bool parse_requestresp(const Frame& f, RequestResp& out) {
    ByteBuffer in(f.params.data(), static_cast<int32_t>(f.params.size()));
    if (!in.read_u8(out.result))
        return false;
    // From version 54 a REQUESTRESP carries an offset and a length ahead of the data, so the data
    // starts at 13 instead of 1.
    out.has_offset = f.version >= 54;
    if (out.has_offset && (!in.read_u64(out.offset) || !in.read_u32(out.length)))
        return false;
    out.data_offset = static_cast<size_t>(in.position());
    out.data_length = f.params.size() - out.data_offset;
    // A successful answer must declare exactly the data it carries. A failed answer, or one from
    // an older version, passes without this check.
    return !out.has_offset || out.result != 0 || out.length == out.data_length;
}

bool parse_getresp(const Frame& f, uint8_t& result, uint64_t& data_length) {
    ByteBuffer in(f.params.data(), static_cast<int32_t>(f.params.size()));
    // GETRESP data is not in params; it follows the frame on the stream.
    return in.read_u8(result) && in.read_u64(data_length);
}

}  // namespace tarn::peer
