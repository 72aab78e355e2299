#pragma once
// The record the file list updater writes into the notification pipe to hand a pass's two new
// lists to the main thread:
//
//   20 bytes: type 2 (u32), seed file list address u64, candidate list address u64; integers
//   little-endian. Ownership of both lists passes to the reader once the record is written
//   whole; a writer whose write fails keeps them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "distserver/event/PipeRecordKind.h"

namespace tarn {

class SeedFileList;

constexpr uint32_t kPipeFileListUpdateResult = 2;
constexpr size_t kFileListUpdateResultSize = 20;

// The two lists are objects of the catalogue, passed by address inside this process.
struct FileListUpdateResult {
    uint64_t m_seed_file_list = 0;
    uint64_t m_candidate_list = 0;
};

// The exact bytes to write in one call.
std::string encode_pipe_record(const FileListUpdateResult& r);
// Takes the whole record, type word included; false when it is not one.
bool decode_pipe_record(const uint8_t* data, size_t len, FileListUpdateResult& r);

// Receives both lists of a record: the main thread's merge.
using FileListUpdateApply = std::function<void(std::unique_ptr<SeedFileList> seeds,
                                               std::unique_ptr<SeedFileList> candidates)>;

// The record's kind for the pipe's reader. The lists of a record are owned from the moment it
// is read: handed to `apply`, or destroyed when the record is dropped (a null list, no
// `apply`) or never handled (left in the pipe at shutdown).
PipeRecordKind filelist_update_kind(FileListUpdateApply apply);

}  // namespace tarn
