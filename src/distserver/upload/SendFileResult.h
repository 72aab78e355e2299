#pragma once
// The send-file result record a send-file worker writes into the notification pipe:
//
//   28 bytes: type 1 (u32), socket u32, peer IPv4 u32 (network byte order, as stored), result
//   i32, error i32, envelope bytes u32, data bytes u32; integers little-endian.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "distserver/event/PipeRecordKind.h"

namespace tarn {

constexpr uint32_t kPipeSendFileResult = 1;
constexpr size_t kSendFileResultSize = 28;

struct SendFileResult {
    uint32_t m_socket = 0;
    uint32_t m_peer_ip = 0;  // network byte order
    int32_t m_result = 0;    // 1 all sent, 0 would block, -1 failure
    int32_t m_error = 0;
    uint32_t m_envelope_sent = 0;
    uint32_t m_data_sent = 0;
};

// The exact bytes to write in one call.
std::string encode_pipe_record(const SendFileResult& r);
// Takes the whole record, type word included; false when it is not one.
bool decode_pipe_record(const uint8_t* data, size_t len, SendFileResult& r);

// The record's kind for the pipe's reader; `handle` (the peer event handler's) may be empty.
PipeRecordKind sendfile_result_kind(std::function<void(const SendFileResult&)> handle);

}  // namespace tarn
