// The main thread's reader of the notification pipe, fed what the input holds and then the end
// of the stream. Every record the reader hands on must be one the writers could have written.
#include <cstdint>

#include "distserver/event/PipeResultEvent.h"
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
    // The list pointers of a file-list record are only passed on; a real handler owns them.
    reader.set_filelist_update_handler([](const FileListUpdateResult&) {});
    reader.set_sendfile_handler([](const SendFileResult&) {});
    reader.set_peer_count_handler([](const PeerCountResult&) {});
    reader.set_mvfile_handler([](const MvFileResultEx& r) {
        if (r.m_cid.size() != kPipeIdSize || r.m_gcid.size() != kPipeIdSize)
            __builtin_trap();
        if (encode_pipe_record(r).size() > kMvFileRecordMax)
            __builtin_trap();
    });
    UniqueFd fd = fuzz::socket_with_bytes(data, size, true);
    event_info info;
    // The reader stops after a bounded number of reads per event, as the loop would call it again.
    for (int i = 0; i < 64 && reader.handle_read(fd.get(), &info) >= 0; ++i) {
    }
    return 0;
}
