/*
 * Packs a file's online peer count into the fixed 36-byte record sent through the notification
 * pipe, unpacks it on the reading side, and builds the record kind whose handler decodes, logs and
 * forwards each one.
 */
#include "distserver/hub/PeerCountResult.h"

#include "common/ByteBuffer.h"
#include "common/LittleEndian.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(QueryPeerRcCountHandler)

namespace tarn {

std::string encode_pipe_record(const PeerCountResult& r) {
    // Type 4 + CID 20 + size 8 + count 4 fill exactly these 36 zeroed bytes.
    std::string buf(kPeerCountResultSize, '\0');
    ByteBuffer out(buf.data(), static_cast<int32_t>(buf.size()));
    out.write_u32(kPipePeerCountResult);
    out.write_bytes(r.m_cid, kIdSize);
    out.write_u64(r.m_file_size);
    out.write_u32(static_cast<uint32_t>(r.m_count));
    return buf;
}

bool decode_pipe_record(const uint8_t* data, size_t len, PeerCountResult& r) {
    // Any other length or type word is refused; reading then starts past the type word.
    if (len != kPeerCountResultSize || load_le32(data) != kPipePeerCountResult) {
        return false;
    }
    ByteBuffer in(data + kPipeTypeSize, static_cast<int32_t>(len - kPipeTypeSize));
    in.read_bytes(r.m_cid, kIdSize);
    r.m_file_size = in.read_u64();
    r.m_count = static_cast<int32_t>(in.read_u32());
    return !in.overrun();
}

PipeRecordKind peer_count_kind(std::function<void(const PeerCountResult&)> handle) {
    PipeRecordKind kind;
    kind.type = kPipePeerCountResult;
    kind.name = "online peerrc count result";
    // Fixed-size record: the reader is told 36 whatever the bytes hold.
    kind.measure = [](const uint8_t*, size_t) { return kPeerCountResultSize; };
    if (handle) {
        kind.handle = [handle = std::move(handle)](const uint8_t* record, size_t size) {
            PeerCountResult r;
            // A record that fails to decode is dropped unlogged.
            if (!decode_pipe_record(record, size, r)) {
                return;
            }
            LOG4CPLUS_INFO(logger(), "got online peerrc count result: online_num="
                                         << r.m_count << " for file of size=" << r.m_file_size);
            handle(r);
        };
    }
    return kind;
}

}  // namespace tarn
