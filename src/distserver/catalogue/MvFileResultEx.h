#pragma once
// The record the file mover writes into the notification pipe when a move ends:
//
//   8 + L bytes: type 5 (u32), body length L (u32), body: result i32, source (u32 length +
//   bytes), destination (u32 length + bytes), file size u64, u32 20 + CID, u32 20 + GCID;
//   integers little-endian. L is the two paths' lengths + 68.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "distserver/event/PipeRecordKind.h"

namespace tarn {

constexpr uint32_t kPipeMvFileResult = 5;
// Type word and body length in front of the body.
constexpr size_t kMvFileHeaderSize = 8;
// Largest whole record a writer produces, and largest body the reader takes.
constexpr size_t kMvFileRecordMax = 2048;
constexpr size_t kMvFileBodyMax = 2048;

struct MvFileResultEx {
    int32_t m_result = 0;  // 0 success, -1 failure
    std::string m_source;
    std::string m_destination;
    uint64_t m_file_size = 0;
    std::string m_cid;   // 20 bytes
    std::string m_gcid;  // 20 bytes
};

// The exact bytes to write in one call; empty when the record cannot be written (larger than
// kMvFileRecordMax, or an identifier that is not 20 bytes long).
std::string encode_pipe_record(const MvFileResultEx& r);
// Takes the whole record, type word and length included; false when the bytes do not hold a
// well-formed one.
bool decode_pipe_record(const uint8_t* data, size_t len, MvFileResultEx& r);

// The record's kind for the pipe's reader; `handle` (the catalogue's result handler) may be
// empty. A body longer than kMvFileBodyMax is stepped over.
PipeRecordKind mvfile_result_kind(std::function<void(const MvFileResultEx&)> handle);

}  // namespace tarn
