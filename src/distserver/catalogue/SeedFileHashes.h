#pragma once
// What one read of a seed file gives (its identifiers, VOD piece digests and whole MD5) and how
// the read ended, filled in by whichever thread hashes it: a group of files side by side
// (SeedFileHashGroup) or several threads sharing the file (SeedFileSharedHash).
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "distserver/catalogue/SeedFileInfo.h"
#include "hashing/Hash.h"
#include "split_info/SplitInfo.h"
#include "split_info/VodMd5File.h"

namespace tarn {

class scanstat;

// Size and modification time: the state of a file its hashes belong to.
struct FileStamp {
    uint64_t size = 0;
    int64_t mtime_ns = -1;
    bool operator==(const FileStamp& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};
FileStamp stamp_of(const std::string& path);
FileStamp stamp_of_stat(const struct stat& st);

// What one read of a seed file gives, and what was asked of it.
struct SeedFileHashes {
    enum class Read { ok, open_failed, read_error, shrank, stopped };

    SeedFileHashes(std::string file, bool ids, bool whole_md5, bool media)
        : path(std::move(file)), want_ids(ids), want_md5(whole_md5), film(media) {}

    const std::string path;
    const bool want_ids;  // GCID, BCIDs, and for a film the digests of its VOD pieces
    const bool want_md5;  // MD5 of the whole file
    const bool film;      // a media file, whose header may split into VOD pieces
    // Where the blocks hashed are counted as they go (BCID blocks and VOD pieces): the scan
    // progress record when hashed by the loader's own thread; null when hashed ahead by a
    // worker, which counts them in `blocks` instead. Not owned.
    scanstat* progress = nullptr;
    std::atomic<int32_t> blocks{0};

    FileStamp stamp;
    Read read = Read::ok;
    int error = 0;  // errno of a failed open or read
    bool gcid_ok = false;
    ContentId gcid{};
    std::vector<uint8_t> bcids;
    uint32_t block_num = 0;
    bool vod_parsed = false;  // the film's header split into regions
    SplitInfo info;
    std::unique_ptr<VodMd5Builder> vod;  // when the header split
    bool md5_ok = false;
    uint8_t md5[kMd5Size] = {};
    bool reported = false;  // the read's failure was logged
};

// Counts a BCID block or a VOD piece hashed, where the file's progress is shown.
void count_block(SeedFileHashes& file);

}  // namespace tarn
