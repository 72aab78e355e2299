/*
 * Encodes and decodes the fixed-size pipe record through which the updater passes the addresses of
 * two lists to the main thread. It also builds the pipe reader's kind for that record. Both the
 * handle and the discard path go through `take_lists`, which turns the addresses back into owned
 * pointers, so a record that is read frees its lists whether it is applied or dropped.
 */
#include "distserver/catalogue/FileListUpdateResult.h"

#include "common/ByteBuffer.h"
#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "distserver/catalogue/SeedFileList.h"

TARN_CLASS_LOGGER(FileListUpdateHandler)

namespace tarn {

namespace {

struct HandedLists {
    std::unique_ptr<SeedFileList> seeds;
    std::unique_ptr<SeedFileList> candidates;
};

// The addresses are the updater's own allocations, whose ownership came with the record.
HandedLists take_lists(const uint8_t* record, size_t size) {
    HandedLists lists;
    FileListUpdateResult r;
    if (decode_pipe_record(record, size, r)) {
        lists.seeds.reset(
            reinterpret_cast<SeedFileList*>(static_cast<uintptr_t>(r.m_seed_file_list)));
        lists.candidates.reset(
            reinterpret_cast<SeedFileList*>(static_cast<uintptr_t>(r.m_candidate_list)));
    }
    return lists;
}

}  // namespace

std::string encode_pipe_record(const FileListUpdateResult& r) {
    // The buffer is exactly `kFileListUpdateResultSize` bytes: a 4-byte type word followed by two
    // 8-byte addresses, 4 + 8 + 8 = 20.
    std::string buf(kFileListUpdateResultSize, '\0');
    ByteBuffer out(buf.data(), static_cast<int32_t>(buf.size()));
    out.write_u32(kPipeFileListUpdateResult);
    out.write_u64(r.m_seed_file_list);
    out.write_u64(r.m_candidate_list);
    return buf;
}

bool decode_pipe_record(const uint8_t* data, size_t len, FileListUpdateResult& r) {
    // Length and type are both checked before anything else is read. A record of any other size or
    // type is rejected without touching `r`.
    if (len != kFileListUpdateResultSize || load_le32(data) != kPipeFileListUpdateResult) {
        return false;
    }
    // Reading starts past the type word. `overrun()` reports a read beyond the remaining bytes,
    // and in that case the decode fails.
    ByteBuffer in(data + kPipeTypeSize, static_cast<int32_t>(len - kPipeTypeSize));
    r.m_seed_file_list = in.read_u64();
    r.m_candidate_list = in.read_u64();
    return !in.overrun();
}

PipeRecordKind filelist_update_kind(FileListUpdateApply apply) {
    PipeRecordKind kind;
    kind.type = kPipeFileListUpdateResult;
    kind.name = "filelist update result";
    // Every record of this kind has the same length, so the reader can split the pipe's bytes
    // without looking inside.
    kind.measure = [](const uint8_t*, size_t) { return kFileListUpdateResultSize; };
    // Without `apply`, only `discard` is installed, so any record read is freed and never merged.
    if (apply) {
        kind.handle = [apply = std::move(apply)](const uint8_t* record, size_t size) {
            HandedLists lists = take_lists(record, size);
            // When only one list is null, the other is still destroyed as `lists` goes out of
            // scope.
            if (!lists.seeds || !lists.candidates) {
                LOG4CPLUS_WARN(logger(), "filelist update result with a null list, dropped.");
                return;
            }
            LOG4CPLUS_INFO(logger(), "successfully read filelist updater result from pipe.");
            apply(std::move(lists.seeds), std::move(lists.candidates));
        };
    }
    kind.discard = [](const uint8_t* record, size_t size) { take_lists(record, size); };
    return kind;
}

}  // namespace tarn
