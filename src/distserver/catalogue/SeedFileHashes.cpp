/*
 * Makes the size-and-mtime stamp that ties a file's hashes to one state of the file, and counts
 * hashed blocks either on the progress record or in the file's own atomic counter.
 */
#include "distserver/catalogue/SeedFileHashes.h"

#include "common/scanstat.h"

namespace tarn {

FileStamp stamp_of_stat(const struct stat& st) {
    FileStamp stamp;
    stamp.size = static_cast<uint64_t>(st.st_size);
    // E.g. 2 s and 5 ns give 2000000005.
    stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

FileStamp stamp_of(const std::string& path) {
    struct stat st {};
    // A path that cannot be stat'ed gets the default stamp: size 0 and mtime_ns -1.
    return stat(path.c_str(), &st) == 0 ? stamp_of_stat(st) : FileStamp();
}

void count_block(SeedFileHashes& file) {
    if (file.progress != nullptr)
        file.progress->next_block();
    else
        file.blocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tarn
