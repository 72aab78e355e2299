/*
 * Turns the four worker-result structures into the byte records of the notification pipe and back.
 * Each encoder sizes a string for the record, writes the type word and fields through a ByteBuffer
 * over it, and trims it to the bytes written. Each decoder gets the bytes after the type word,
 * checks the length first, and reads the fields in the same order the encoder wrote them.
 */
#include "distserver/event/PipeRecords.h"

#include <cstring>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(PipeResultEvent)

namespace tarn {

namespace {

// Strict length-prefixed field: the length must fit in what is left.
bool read_field(ByteBuffer& in, std::string& out) {
    uint32_t n = 0;
    // The length is checked against what is left before resizing, so a corrupt length cannot make
    // the string grow beyond the record.
    if (!in.read_u32(n) || n > static_cast<uint32_t>(in.remaining())) {
        return false;
    }
    out.resize(n);
    return in.read_bytes(out.data(), static_cast<int32_t>(n));
}

std::string encoded(std::string& buf, const ByteBuffer& out) {
    // Trims to what was written; for the fixed-size records that is the whole buffer.
    buf.resize(static_cast<size_t>(out.position()));
    return buf;
}

}  // namespace

std::string encode_pipe_record(const SendFileResult& r) {
    std::string buf(kSendFileResultSize, '\0');
    ByteBuffer out(buf.data(), static_cast<int32_t>(buf.size()));
    out.write_u32(kPipeSendFileResult);
    out.write_u32(r.m_socket);
    // The address is copied as raw bytes, so it keeps the byte order it has in memory rather than
    // going through the u32 writer.
    out.write_bytes(&r.m_peer_ip, 4);
    out.write_u32(static_cast<uint32_t>(r.m_result));
    out.write_u32(static_cast<uint32_t>(r.m_error));
    out.write_u32(r.m_envelope_sent);
    out.write_u32(r.m_data_sent);
    return encoded(buf, out);
}

std::string encode_pipe_record(const FileListUpdateResult& r) {
    std::string buf(kFileListUpdateResultSize, '\0');
    ByteBuffer out(buf.data(), static_cast<int32_t>(buf.size()));
    out.write_u32(kPipeFileListUpdateResult);
    out.write_u64(r.m_seed_file_list);
    out.write_u64(r.m_candidate_list);
    return encoded(buf, out);
}

std::string encode_pipe_record(const PeerCountResult& r) {
    std::string buf(kPeerCountResultSize, '\0');
    ByteBuffer out(buf.data(), static_cast<int32_t>(buf.size()));
    out.write_u32(kPipePeerCountResult);
    out.write_bytes(r.m_cid, kPipeIdSize);
    out.write_u64(r.m_file_size);
    out.write_u32(static_cast<uint32_t>(r.m_count));
    return encoded(buf, out);
}

std::string encode_pipe_record(const MvFileResultEx& r) {
    // 68 is the fixed part of the body: result 4, the two string length words 8, file size 8, and
    // the two 20-byte identifiers with their length words 48. A 100-byte source and a 120-byte
    // destination give a body of 288 and a record of 296.
    const size_t body = r.m_source.size() + r.m_destination.size() + 68;
    if (r.m_cid.size() != kPipeIdSize || r.m_gcid.size() != kPipeIdSize ||
        body + kMvFileHeaderSize > kMvFileRecordMax) {
        LOG4CPLUS_ERROR(logger(),
                        "file move result for '" << r.m_source << "' does not fit a pipe record");
        return std::string();
    }
    std::string buf(body + kMvFileHeaderSize, '\0');
    ByteBuffer out(buf.data(), static_cast<int32_t>(buf.size()));
    out.write_u32(kPipeMvFileResult);
    // The length word counts the body only, not the 8 header bytes, matching what the decoder is
    // handed.
    out.write_u32(static_cast<uint32_t>(body));
    out.write_u32(static_cast<uint32_t>(r.m_result));
    out.write_string(r.m_source);
    out.write_string(r.m_destination);
    out.write_u64(r.m_file_size);
    out.write_string(r.m_cid);
    out.write_string(r.m_gcid);
    return encoded(buf, out);
}

bool decode_pipe_record(const uint8_t* data, size_t len, SendFileResult& r) {
    // Only an exact length passes: 28 minus the 4-byte type word is 24.
    if (len != kSendFileResultSize - kPipeTypeSize) {
        return false;
    }
    ByteBuffer in(data, static_cast<int32_t>(len));
    r.m_socket = in.read_u32();
    in.read_bytes(&r.m_peer_ip, 4);
    r.m_result = static_cast<int32_t>(in.read_u32());
    r.m_error = static_cast<int32_t>(in.read_u32());
    r.m_envelope_sent = in.read_u32();
    r.m_data_sent = in.read_u32();
    return !in.overrun();
}

bool decode_pipe_record(const uint8_t* data, size_t len, FileListUpdateResult& r) {
    if (len != kFileListUpdateResultSize - kPipeTypeSize) {
        return false;
    }
    ByteBuffer in(data, static_cast<int32_t>(len));
    r.m_seed_file_list = in.read_u64();
    r.m_candidate_list = in.read_u64();
    return !in.overrun();
}

bool decode_pipe_record(const uint8_t* data, size_t len, PeerCountResult& r) {
    if (len != kPeerCountResultSize - kPipeTypeSize) {
        return false;
    }
    ByteBuffer in(data, static_cast<int32_t>(len));
    in.read_bytes(r.m_cid, kPipeIdSize);
    r.m_file_size = in.read_u64();
    r.m_count = static_cast<int32_t>(in.read_u32());
    return !in.overrun();
}

bool decode_pipe_record(const uint8_t* data, size_t len, MvFileResultEx& r) {
    if (len > kMvFileBodyMax) {
        return false;
    }
    ByteBuffer in(data, static_cast<int32_t>(len));
    uint32_t result = 0;
    // On false, r may already hold the fields read before the failure.
    if (!in.read_u32(result) || !read_field(in, r.m_source) || !read_field(in, r.m_destination) ||
        !in.read_u64(r.m_file_size) || !read_field(in, r.m_cid) || !read_field(in, r.m_gcid)) {
        return false;
    }
    r.m_result = static_cast<int32_t>(result);
    if (r.m_cid.size() != kPipeIdSize) {
        LOG4CPLUS_WARN(logger(), "error cidlen = " << r.m_cid.size());
        return false;
    }
    if (r.m_gcid.size() != kPipeIdSize) {
        LOG4CPLUS_WARN(logger(), "error gcidlen = " << r.m_gcid.size());
        return false;
    }
    // Trailing bytes after the GCID make the record malformed.
    return in.remaining() == 0;
}

}  // namespace tarn
