#pragma once
// Side files and settings files are input from whoever can write where they lie: a FIFO in
// their place would block the open (and with it the start or a stop), a device or a huge file
// would be read for ever or into all memory. These open such a file only when it is a regular
// file no larger than a limit that fits its kind, without blocking on anything else.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/UniqueFd.h"

namespace tarn {

// The largest file of each kind that is read (docs/configuration.md lists them).
struct RegularFileLimit {
    // key=value files: the main settings files, distfiles.conf, <film>.conf, .idx.
    static constexpr uint64_t kSettings = 1 << 20;
    // <film>.md5: one digest line, perhaps with a file name.
    static constexpr uint64_t kMd5 = 64 << 10;
    // <film>.xcid: 20 bytes per block of at most 2 MiB, so films up to about 3 TiB.
    static constexpr uint64_t kXcid = 32 << 20;
    // <film>.vodmd5: one line of about 70 bytes per 2 MiB piece, so films up to about 1.8 TiB.
    static constexpr uint64_t kVodMd5 = 64 << 20;
    // Lists of files: the seed file list sheet, seedfiles.dat, the cleaning's del_cidinfo.dat
    // and del_file.dat, nopub_cid_list.dat, the journal of pending moves.
    static constexpr uint64_t kFileList = 256 << 20;
    // The films themselves, of any size: only what is not a regular file is refused.
    static constexpr uint64_t kContent = UINT64_MAX;
};

// Opens `path` for reading when it is a regular file of at most `limit` bytes. Anything else
// (a FIFO, a device, a directory, a socket, a larger file) is refused: the result is invalid,
// errno is EINVAL (not a regular file) or EFBIG (too large), and the refusal is logged once
// per path as a warning that names the path and the reason. A file that does not exist is
// not logged (errno as the open left it). Links are followed; the file they lead to is
// judged.
UniqueFd open_regular_file(const std::string& path, uint64_t limit);

// Reads a whole regular file of at most `limit` bytes into `text`: 1 when read, 0 when it is
// absent or cannot be read (errno says why), -1 when it is refused as above (also when it grew
// past the limit while being read). `text` is empty unless the result is 1.
int read_regular_file(const std::string& path, uint64_t limit, std::string& text);

// Opens (creating it with `mode` when missing) a file the server appends to: its logs and its
// statistics files. A link planted in its place is not followed (ELOOP), and anything that is
// not a regular file is refused (EINVAL) without blocking on a FIFO.
UniqueFd open_append_file(const std::string& path, mode_t mode = 0640);

}  // namespace tarn
