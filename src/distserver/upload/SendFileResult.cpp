/*
 * Turns a send-file result into a fixed-size pipe record led by its type tag, and reads one back;
 * sendfile_result_kind describes that record kind so a pipe reader can size each record and pass
 * decoded results to a handler.
 */
#include "distserver/upload/SendFileResult.h"

#include "common/ByteBuffer.h"
#include "common/LittleEndian.h"

namespace tarn {

std::string encode_pipe_record(const SendFileResult& r) {
    std::string buf(kSendFileResultSize, '\0');
    ByteBuffer out(buf.data(), static_cast<int32_t>(buf.size()));
    out.write_u32(kPipeSendFileResult);
    out.write_u32(r.m_socket);
    out.write_bytes(&r.m_peer_ip, 4);
    out.write_u32(static_cast<uint32_t>(r.m_result));
    out.write_u32(static_cast<uint32_t>(r.m_error));
    out.write_u32(r.m_envelope_sent);
    out.write_u32(r.m_data_sent);
    return buf;
}

bool decode_pipe_record(const uint8_t* data, size_t len, SendFileResult& r) {
    // A record of any other length or type tag is refused before any field is read.
    if (len != kSendFileResultSize || load_le32(data) != kPipeSendFileResult) {
        return false;
    }
    // Reading starts past the type tag already checked.
    ByteBuffer in(data + kPipeTypeSize, static_cast<int32_t>(len - kPipeTypeSize));
    r.m_socket = in.read_u32();
    in.read_bytes(&r.m_peer_ip, 4);
    r.m_result = static_cast<int32_t>(in.read_u32());
    r.m_error = static_cast<int32_t>(in.read_u32());
    r.m_envelope_sent = in.read_u32();
    r.m_data_sent = in.read_u32();
    return !in.overrun();
}

PipeRecordKind sendfile_result_kind(std::function<void(const SendFileResult&)> handle) {
    PipeRecordKind kind;
    kind.type = kPipeSendFileResult;
    kind.name = "sendfile() result";
    kind.measure = [](const uint8_t*, size_t) { return kSendFileResultSize; };
    // Without a handler the kind only measures records, with nothing done for them.
    if (handle) {
        kind.handle = [handle = std::move(handle)](const uint8_t* record, size_t size) {
            SendFileResult r;
            // A record that fails to decode is dropped without calling the handler.
            if (decode_pipe_record(record, size, r)) {
                handle(r);
            }
        };
    }
    return kind;
}

}  // namespace tarn
