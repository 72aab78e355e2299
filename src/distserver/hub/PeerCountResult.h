#pragma once
// The record the peer count handler writes into the notification pipe with a file's count of
// online peers:
//
//   36 bytes: type 3 (u32), CID (20 bytes), file size u64, count i32; integers little-endian.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/event/PipeRecordKind.h"

namespace tarn {

constexpr uint32_t kPipePeerCountResult = 3;
constexpr size_t kPeerCountResultSize = 36;

struct PeerCountResult {
    uint8_t m_cid[kIdSize] = {};
    uint64_t m_file_size = 0;
    int32_t m_count = 0;
};

// The exact bytes to write in one call.
std::string encode_pipe_record(const PeerCountResult& r);
// Takes the whole record, type word included; false when it is not one.
bool decode_pipe_record(const uint8_t* data, size_t len, PeerCountResult& r);

// The record's kind for the pipe's reader; `handle` (storing the count in the catalogue) may be
// empty.
PipeRecordKind peer_count_kind(std::function<void(const PeerCountResult&)> handle);

}  // namespace tarn
