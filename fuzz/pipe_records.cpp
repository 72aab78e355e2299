// The main thread's reader of the notification pipe, fed what the input holds and then the end
// of the stream. Every record the reader hands on must be one the writers could have written.
#include <cstdint>

#include "distserver/catalogue/FileListUpdateResult.h"
#include "distserver/catalogue/MvFileResultEx.h"
#include "distserver/event/PipeResultEvent.h"
#include "distserver/hub/PeerCountResult.h"
#include "fuzz/FuzzSupport.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    PipeResultEvent reader;
    // A file-list record's addresses come from the input: only kinds that own nothing are read
    // whole, and the file-list kind is registered for its framing alone, its records dropped.
    PipeRecordKind lists = filelist_update_kind(nullptr);
    lists.discard = nullptr;
    reader.register_kind(std::move(lists));
    reader.register_kind(peer_count_kind([](const PeerCountResult&) {}));
    reader.register_kind(mvfile_result_kind([](const MvFileResultEx& r) {
        if (r.m_cid.size() != kIdSize || r.m_gcid.size() != kIdSize)
            __builtin_trap();
        if (encode_pipe_record(r).size() > kMvFileRecordMax)
            __builtin_trap();
    }));
    UniqueFd fd = fuzz::socket_with_bytes(data, size, true);
    event_info info;
    // The reader stops after a bounded number of reads per event, as the loop would call it again.
    for (int i = 0; i < 64 && reader.handle_read(fd.get(), &info) >= 0; ++i) {
    }
    return 0;
}
