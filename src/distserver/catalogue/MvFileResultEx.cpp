/*
 * Encodes and decodes the file move result record described in MvFileResultEx.h, and builds the
 * PipeRecordKind that lets the pipe reader cut whole records out of the byte stream and give each
 * decoded one to a handler. encode_pipe_record writes through ByteBuffer into a string of exactly
 * the record's size. decode_pipe_record checks the header, every field length and that no bytes
 * are left over, so writer and reader must keep the same field order.
 */
#include "distserver/catalogue/MvFileResultEx.h"

#include "common/ByteBuffer.h"
#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "distserver/catalogue/SeedFileInfo.h"

TARN_CLASS_LOGGER(MvFileResultHandler)

namespace tarn {

namespace {

// Strict length-prefixed field: the length must fit in what is left.
bool read_field(ByteBuffer& in, std::string& out) {
    uint32_t n = 0;
    // Checking n against the bytes left before the resize keeps a corrupt length word from
    // allocating more than the record holds.
    if (!in.read_u32(n) || n > static_cast<uint32_t>(in.remaining())) {
        return false;
    }
    out.resize(n);
    return in.read_bytes(out.data(), static_cast<int32_t>(n));
}

}  // namespace

std::string encode_pipe_record(const MvFileResultEx& r) {
    // 68 = result 4 + two path length words 8 + file size 8 + two identifier fields of 4 + 20
    // each. Example: 10- and 20-byte paths give a body of 98 and a record of 106.
    const size_t body = r.m_source.size() + r.m_destination.size() + 68;
    if (r.m_cid.size() != kIdSize || r.m_gcid.size() != kIdSize ||
        body + kMvFileHeaderSize > kMvFileRecordMax) {
        LOG4CPLUS_ERROR(logger(),
                        "file move result for '" << r.m_source << "' does not fit a pipe record");
        return std::string();
    }
    std::string buf(body + kMvFileHeaderSize, '\0');
    ByteBuffer out(buf.data(), static_cast<int32_t>(buf.size()));
    out.write_u32(kPipeMvFileResult);
    out.write_u32(static_cast<uint32_t>(body));
    out.write_u32(static_cast<uint32_t>(r.m_result));
    // Each write_string field is a u32 length and then the bytes, the form read_field takes back.
    out.write_string(r.m_source);
    out.write_string(r.m_destination);
    out.write_u64(r.m_file_size);
    out.write_string(r.m_cid);
    out.write_string(r.m_gcid);
    return buf;
}

bool decode_pipe_record(const uint8_t* data, size_t len, MvFileResultEx& r) {
    // The length word must equal the bytes given exactly, so a record is never decoded from a
    // partial or padded buffer.
    if (len < kMvFileHeaderSize || len - kMvFileHeaderSize > kMvFileBodyMax ||
        load_le32(data) != kPipeMvFileResult ||
        load_le32(data + kPipeTypeSize) != len - kMvFileHeaderSize) {
        return false;
    }
    ByteBuffer in(data + kMvFileHeaderSize, static_cast<int32_t>(len - kMvFileHeaderSize));
    uint32_t result = 0;
    if (!in.read_u32(result) || !read_field(in, r.m_source) || !read_field(in, r.m_destination) ||
        !in.read_u64(r.m_file_size) || !read_field(in, r.m_cid) || !read_field(in, r.m_gcid)) {
        return false;
    }
    // The result travels as a u32, so -1 goes out as 0xFFFFFFFF and comes back as -1 through this
    // cast.
    r.m_result = static_cast<int32_t>(result);
    if (r.m_cid.size() != kIdSize) {
        LOG4CPLUS_WARN(logger(), "error cidlen = " << r.m_cid.size());
        return false;
    }
    if (r.m_gcid.size() != kIdSize) {
        LOG4CPLUS_WARN(logger(), "error gcidlen = " << r.m_gcid.size());
        return false;
    }
    // Trailing bytes after the GCID make the record malformed.
    return in.remaining() == 0;
}

PipeRecordKind mvfile_result_kind(std::function<void(const MvFileResultEx&)> handle) {
    PipeRecordKind kind;
    kind.type = kPipeMvFileResult;
    kind.name = "file move result";
    // Returning 0 asks the reader for more bytes; once the header is in, the full size is known
    // from the length word alone, e.g. 98 gives 106.
    kind.measure = [](const uint8_t* data, size_t available) -> size_t {
        if (available < kMvFileHeaderSize) {
            return 0;
        }
        return kMvFileHeaderSize + size_t{load_le32(data + kPipeTypeSize)};
    };
    kind.max_size = kMvFileHeaderSize + kMvFileBodyMax;
    kind.oversized = [](size_t size) {
        LOG4CPLUS_WARN(logger(),
                       "read length error length = " << size - kMvFileHeaderSize << " ret = " << 0);
    };
    if (handle) {
        // The handler is moved into the closure; with an empty handle, kind.handle keeps its
        // default value.
        kind.handle = [handle = std::move(handle)](const uint8_t* record, size_t size) {
            MvFileResultEx r;
            // A record that does not decode is logged and dropped, and the handler is not called
            // for it.
            if (!decode_pipe_record(record, size, r)) {
                LOG4CPLUS_WARN(logger(), "read MVFILE_RESULT from pipe failed, only read "
                                             << size << " bytes!!");
                return;
            }
            handle(r);
        };
    }
    return kind;
}

}  // namespace tarn
