/*
 * Identifies seed files and keeps their side files: a CID from three fixed-size samples of a file,
 * and a GCID from the SHA-1 of every block, whose per-block hashes (BCIDs) are kept too.
 * GcidHasher does the block hashing for calc_gcid, fed by one sequential read of the file. The
 * .xcid side file stores, little-endian, a magic, the block count, the CID, the GCID, the BCIDs,
 * the file size and four zero bytes. write_xcid_file produces that layout and read_xcid_info,
 * read_bcid_blocks and verify_xcid_file take it apart by fixed offsets. MD5 helpers hash a whole
 * file or read the digest from a .md5 file, and the path helpers name the side files.
 */
#include "distserver/catalogue/FileUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "common/AtomicFile.h"
#include "common/FileInfo.h"
#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/SequentialReader.h"
#include "common/UniqueFd.h"
#include "common/scanstat.h"
#include "hashing/Hash.h"

TARN_CLASS_LOGGER(FileUtil)

namespace tarn {
namespace {

constexpr uint64_t kMinXcidFileSize = 68;
constexpr uint64_t kXcidBcidOffset = 48;

// A refusal (a FIFO, a device in the film's place) is logged once where it is refused.
int open_for_reading(const std::string& path) {
    // Returns a raw descriptor, -1 on failure, which callers wrap in a UniqueFd again.
    UniqueFd fd = open_regular_file(path, RegularFileLimit::kContent);
    if (!fd && errno != EINVAL)
        LOG4CPLUS_WARN(logger(), "failed to open file '" << path << "', errno=" << errno);
    return fd.release();
}

// A refused .xcid file is logged once where it is refused; a missing one is logged here.
UniqueFd open_xcid(const std::string& path, bool report) {
    UniqueFd fd = open_regular_file(path, RegularFileLimit::kXcid);
    // EFBIG is also left unlogged here, being the refusal of an .xcid file over its size limit.
    if (!fd && report && errno != EINVAL && errno != EFBIG)
        LOG4CPLUS_WARN(logger(), "failed to open file '" << path << "', errno=" << errno);
    return fd;
}

// `got` keeps the raw pread result even on failure, so that callers can log how many bytes
// actually came back.
bool read_u32(int fd, uint64_t offset, uint32_t& value, ssize_t& got) {
    uint8_t b[4];
    got = pread_full(fd, offset, b, 4);
    if (got != 4)
        return false;
    value = load_le32(b);
    return true;
}

// Writes the low `width` bytes of `v`, least significant first; for example 0x0102 at width 4
// gives 02 01 00 00.
void put_le(std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// The steps every .xcid reader shares: open, the 68-byte minimum, the magic and the block count.
// Returns 1 with the fields set; otherwise the reader's result for the failed step: -2 open,
// -1 too small or no magic, 0 no block count.
struct XcidHead {
    uint64_t length = 0;
    uint32_t magic = 0;
    uint32_t block_num = 0;
};

// An unopened descriptor from open_xcid comes in as fd < 0 and is reported as -2 with no message
// of its own. The block count at offset 4 is read only when asked for, so read_xcid_info can check
// the magic first.
int read_xcid_head(const UniqueFd& fd, XcidHead& head, bool need_block_num) {
    if (fd.get() < 0)
        return -2;
    head.length = file_size(fd.get());
    if (head.length < kMinXcidFileSize) {
        LOG4CPLUS_WARN(logger(), "xcid file(size=" << head.length << ") is too small!");
        return -1;
    }
    ssize_t got = 0;
    if (!read_u32(fd.get(), 0, head.magic, got)) {
        LOG4CPLUS_WARN(logger(),
                       "read() returns " << got << " when try to read 4 bytes, errno=" << errno);
        return -1;
    }
    if (!need_block_num)
        return 1;
    if (!read_u32(fd.get(), 4, head.block_num, got)) {
        LOG4CPLUS_WARN(logger(), "bcid block num read from xcid file is " << head.block_num);
        return 0;
    }
    return 1;
}

// Builds the value from byte 7 down to byte 0, so the first byte in the file is the least
// significant.
uint64_t le64_of(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Both magics are accepted by the BCID readers; only read_xcid_info needs the newer one, for its
// file-size field.
bool known_magic(uint32_t magic) {
    if (magic == FileUtil::kXcidMagic || magic == FileUtil::kXcidMagicOld)
        return true;
    LOG4CPLUS_WARN(logger(), "magic num read from xcid file is "
                                 << magic << ", expected magic is [" << FileUtil::kXcidMagicOld
                                 << " or " << FileUtil::kXcidMagic << "].");
    return false;
}

}  // namespace

// Doubles the block size from 262144 until the file fits in 512 blocks or the size reaches
// 2097152. A 1073741824-byte file goes 262144 (4096 blocks), 524288, 1048576, then 2097152 (512
// blocks); a 2147483648-byte file stops at 2097152 with 1024 blocks, and a 100000-byte file takes
// one 262144-byte block. Zero bytes give size 0.
uint32_t FileUtil::calc_bcid_block_size(uint64_t file_size) {
    if (file_size == 0)
        return 0;
    uint32_t block_size = 262144;
    while ((file_size + block_size - 1) / block_size > 512 && block_size < 2097152)
        block_size *= 2;
    return block_size;
}

uint64_t FileUtil::calc_bcid_block_count(uint64_t file_size) {
    uint32_t block_size = calc_bcid_block_size(file_size);
    // Rounds up, so a partial last block counts as a block.
    return block_size == 0 ? 0 : (file_size + block_size - 1) / block_size;
}

// Returns 0 with *cid_len set, -1 on bad arguments, -2 when the file cannot be opened and -3 when
// it is too small or a read fails.
int FileUtil::calc_cid(const std::string& path, uint8_t* cid, uint32_t* cid_len) {
    if (path.empty() || cid == nullptr || cid_len == nullptr || *cid_len < kIdSize)
        return -1;
    UniqueFd fd(open_for_reading(path));
    if (fd.get() < 0)
        return -2;
    const uint64_t size = file_size(fd.get());
    if (size < kMinCidFileSize) {
        LOG4CPLUS_WARN(logger(), "file " << path << " size is " << size << ", could not calc CID.");
        return -3;
    }

    // All three updates hash the whole buffer, as every peer computes it: a short read leaves
    // the tail of the buffer as the previous read left it, and before the first read the buffer
    // is zero so that small files have one well-defined CID.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kCidPartSize]());
    Sha1 sha;
    ssize_t got = pread_full(fd.get(), 0, buf.get(), kCidPartSize);
    if (got < 0) {
        LOG4CPLUS_WARN(logger(), "try to read 1st cid-part, but read() returns " << got);
        return -3;
    }
    sha.update(buf.get(), kCidPartSize);

    // The middle sample starts at a third of the size; for a small file it may overlap the first
    // sample, which is still hashed twice.
    got = pread_full(fd.get(), size / 3, buf.get(), kCidPartSize);
    if (got < 0) {
        LOG4CPLUS_WARN(logger(), "try to read 2nd CID-part, but read() returns " << got);
        return -3;
    }
    sha.update(buf.get(), kCidPartSize);

    // A file shorter than one part has no third part before its start: the read gets nothing.
    got = 0;
    if (size >= kCidPartSize)
        got = pread_full(fd.get(), size - kCidPartSize, buf.get(), kCidPartSize);
    if (got < 0) {
        LOG4CPLUS_WARN(logger(), "try to read 3rd CID-part, but read() returns " << got);
        return -3;
    }
    sha.update(buf.get(), kCidPartSize);

    sha.final(cid);
    *cid_len = kIdSize;
    return 0;
}

// m_block_left starts as the first block's length, which is the whole file when it is shorter than
// a block. A zero-size file has block size 0 and no blocks, and final then gives the hash of no
// input.
GcidHasher::GcidHasher(uint64_t file_size, std::vector<uint8_t>* bcids,
                       std::function<void()> on_block)
    : m_size(file_size),
      m_block_size(FileUtil::calc_bcid_block_size(file_size)),
      m_count(FileUtil::calc_bcid_block_count(file_size)),
      m_bcids(bcids),
      m_on_block(std::move(on_block)),
      m_block_left(std::min(m_block_size, file_size)),
      m_file_left(file_size) {
    if (m_bcids != nullptr)
        m_bcids->assign(m_count * FileUtil::kIdSize, 0);
}

// Each full block's SHA-1 becomes its BCID, is fed into the GCID hash and is stored in its slot.
// For 600000 bytes in 262144-byte blocks the blocks are 262144, 262144 and 75712 bytes. Always
// returns true.
bool GcidHasher::consume(const uint8_t* data, size_t len) {
    // Bytes beyond the size the file had when its identification began belong to no block.
    uint64_t avail = std::min<uint64_t>(len, m_file_left);
    m_file_left -= avail;
    while (avail > 0) {
        const uint64_t take = std::min(avail, m_block_left);
        m_block_sha.update(data, take);
        data += take;
        avail -= take;
        m_block_left -= take;
        if (m_block_left == 0) {
            uint8_t bcid[FileUtil::kIdSize];
            m_block_sha.final(bcid);
            m_block_sha.reset();
            m_gcid_sha.update(bcid, FileUtil::kIdSize);
            if (m_bcids != nullptr)
                memcpy(m_bcids->data() + m_block * FileUtil::kIdSize, bcid, FileUtil::kIdSize);
            if (m_on_block)
                m_on_block();
            ++m_block;
            // After the last block this becomes 0, which is harmless because m_file_left is then 0
            // and no more bytes are taken.
            m_block_left = std::min(m_block_size, m_size - m_block * m_block_size);
        }
    }
    return true;
}

bool GcidHasher::final(uint8_t* gcid) {
    // Fewer bytes than the starting size were consumed, so the GCID would not cover the whole
    // file.
    if (m_file_left != 0)
        return false;
    m_gcid_sha.final(gcid);
    return true;
}

// Returns 0 with *gcid_len set, -1 on bad arguments, -2 when the open fails and -3 when the read
// is stopped, fails or ends short.
int FileUtil::calc_gcid(const std::string& path, uint8_t* gcid, uint32_t* gcid_len,
                        uint32_t* block_num, std::vector<uint8_t>* bcids, scanstat* progress,
                        const StopCheck& stop) {
    if (path.empty() || gcid == nullptr || gcid_len == nullptr || *gcid_len < kIdSize)
        return -1;
    SequentialReader reader;
    if (!reader.open(path)) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << path << "', errno=" << errno);
        return -2;
    }
    const uint64_t size = reader.size();
    // The count comes from the size alone, so it is set even when the read later fails.
    if (block_num != nullptr)
        *block_num = static_cast<uint32_t>(calc_bcid_block_count(size));
    // The progress counter moves on once per finished block.
    GcidHasher hasher(size, bcids, [progress] {
        if (progress != nullptr)
            progress->next_block();
    });
    const FanOutResult result = read_once(reader, size, {&hasher}, stop);
    if (result == FanOutResult::stopped) {
        LOG4CPLUS_INFO(logger(), "stopped reading '" << path << "' before its end.");
        return -3;
    }
    if (result != FanOutResult::ok || !hasher.final(gcid)) {
        // A read error, or the file is shorter than when it was opened.
        LOG4CPLUS_WARN(logger(),
                       "failed to read '"
                           << path << "' to its end ("
                           << (result == FanOutResult::shrank ? "the file shrank" : "read error")
                           << "), errno=" << errno);
        return -3;
    }
    *gcid_len = kIdSize;
    return 0;
}

// Returns 0, -1 on bad arguments or fewer than one block, -2 when the open fails and -3 when a
// write or the commit fails.
int FileUtil::write_xcid_file(const std::string& path, const uint8_t* cid, const uint8_t* gcid,
                              const uint8_t* bcids, int32_t block_num, uint64_t file_size) {
    if (path.empty() || cid == nullptr || gcid == nullptr || bcids == nullptr || block_num < 1)
        return -1;
    AtomicFileWriter out;
    if (!out.open(path)) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << path << "', errno=" << errno);
        return -2;
    }
    std::string head;
    // The magic always goes out as the newer one, so every file written here carries the size
    // field.
    put_le(head, kXcidMagic, 4);
    if (!out.write(head)) {
        LOG4CPLUS_WARN(logger(), "write() returns -1 when try to write 4 bytes, errno=" << errno);
        return -3;
    }
    std::string body;
    const size_t bcid_bytes = static_cast<size_t>(block_num) * kIdSize;
    body.reserve(48 + bcid_bytes + 12);
    put_le(body, static_cast<uint32_t>(block_num), 4);
    body.append(reinterpret_cast<const char*>(cid), kIdSize);
    body.append(reinterpret_cast<const char*>(gcid), kIdSize);
    body.append(reinterpret_cast<const char*>(bcids), bcid_bytes);
    put_le(body, file_size, 8);
    // Four zero bytes close the file after the 8-byte size.
    put_le(body, 0, 4);
    if (!out.write(body) || !out.commit()) {
        LOG4CPLUS_WARN(logger(), "write() returns -1 when try to write "
                                     << body.size() << " bytes, errno=" << errno);
        return -3;
    }
    return 0;
}

// On success, fills the CID, GCID and the stored file size, and a size of 0 is treated as failure.
// When the fast path reads a zero size, cid and gcid have already been overwritten by the time
// false comes back.
bool FileUtil::read_xcid_info(const std::string& path, uint8_t* cid, uint32_t cid_cap,
                              uint8_t* gcid, uint32_t gcid_cap, uint64_t* file_size, bool report) {
    if (path.empty() || cid == nullptr || cid_cap < kIdSize || gcid == nullptr ||
        gcid_cap < kIdSize || file_size == nullptr)
        return false;
    // Every start-up reads the .xcid file of every seed file, and nearly all of them are
    // sound: two reads settle those. Anything else is read again step by step below, for the
    // message that says what is wrong with it.
    UniqueFd fd = open_xcid(path, report);
    if (fd) {
        uint8_t head[kMinXcidFileSize];
        if (pread_full(fd.get(), 0, head, sizeof head) == sizeof head &&
            load_le32(head) == kXcidMagic) {
            // The size field follows the BCIDs. With few enough blocks it already lies within the
            // 68 bytes just read and is copied from them; otherwise a second read fetches it.
            const uint64_t size_at = kXcidBcidOffset + uint64_t(kIdSize) * load_le32(head + 4);
            uint8_t size_bytes[8];
            if (size_at + 8 <= sizeof head)
                memcpy(size_bytes, head + size_at, 8);
            if (size_at + 8 <= sizeof head ||
                pread_full(fd.get(), size_at, size_bytes, 8) == sizeof size_bytes) {
                memcpy(cid, head + 8, kIdSize);
                memcpy(gcid, head + 28, kIdSize);
                *file_size = le64_of(size_bytes);
                if (*file_size != 0)
                    return true;
            }
        }
    }
    // Without reporting the step-by-step pass would only produce messages, so it is skipped.
    if (!report)
        return false;
    XcidHead head;
    if (read_xcid_head(fd, head, false) != 1)
        return false;
    if (head.magic == kXcidMagicOld) {
        LOG4CPLUS_INFO(logger(), "xcid file magic is "
                                     << kXcidMagicOld << ", no filesize field saved in this file.");
        return false;
    }
    if (head.magic != kXcidMagic) {
        LOG4CPLUS_WARN(logger(), "magic num read from xcid file is "
                                     << head.magic << ", expected magic is " << kXcidMagic << ".");
        return false;
    }
    ssize_t got = 0;
    if (!read_u32(fd.get(), 4, head.block_num, got)) {
        LOG4CPLUS_WARN(logger(), "bcid block num read from xcid file is " << head.block_num);
        return false;
    }
    const uint64_t n = head.block_num;
    // 56 is the BCID offset plus the 8-byte size field: the file must reach the end of the size.
    if (head.length < 56 + kIdSize * n) {
        LOG4CPLUS_WARN(logger(), "xcid file(size=" << head.length
                                                   << ") is too small when bcid block num is "
                                                   << n);
        return false;
    }
    got = pread_full(fd.get(), 8, cid, kIdSize);
    if (got != kIdSize) {
        LOG4CPLUS_WARN(logger(), "cid read from xcid file return " << got);
        return false;
    }
    got = pread_full(fd.get(), 28, gcid, kIdSize);
    if (got != kIdSize) {
        LOG4CPLUS_WARN(logger(), "gcid read from xcid file return " << got);
        return false;
    }
    uint8_t size_bytes[8];
    // A short read here returns false without a message.
    if (pread_full(fd.get(), kXcidBcidOffset + kIdSize * n, size_bytes, 8) != 8)
        return false;
    *file_size = le64_of(size_bytes);
    return *file_size != 0;
}

// Copies every BCID into `buf`, which must hold the block count times the id size. Either magic is
// accepted because only the BCIDs are read.
bool FileUtil::read_bcid_blocks(const std::string& path, uint8_t* buf, uint32_t buf_cap) {
    if (path.empty() || buf == nullptr || buf_cap < kIdSize)
        return false;
    UniqueFd fd = open_xcid(path, true);
    XcidHead head;
    if (read_xcid_head(fd, head, true) != 1 || !known_magic(head.magic))
        return false;
    const uint64_t bytes = uint64_t(kIdSize) * head.block_num;
    if (head.length < kXcidBcidOffset + bytes) {
        LOG4CPLUS_WARN(logger(), "xcid file(size=" << head.length
                                                   << ") is too small when bcid block num is "
                                                   << head.block_num);
        return false;
    }
    if (buf_cap < bytes) {
        LOG4CPLUS_WARN(logger(), "buffer length " << buf_cap
                                                  << " is too small when bcid block num is "
                                                  << head.block_num);
        return false;
    }
    // The BCIDs start at kXcidBcidOffset, right after the magic, block count, CID and GCID.
    return pread_full(fd.get(), kXcidBcidOffset, buf, bytes) == static_cast<ssize_t>(bytes);
}

// Returns the block count when the stored GCID equals the SHA-1 of the stored BCIDs, which is how
// GcidHasher derives it. Returns 0 on a bad count, a short file, a failed read or a mismatch, and
// the negative results of read_xcid_head when opening fails or the head is bad.
int FileUtil::verify_xcid_file(const std::string& path) {
    if (path.empty())
        return -1;
    UniqueFd fd = open_xcid(path, true);
    XcidHead head;
    int head_result = read_xcid_head(fd, head, true);
    if (head_result < 0)
        return head_result;
    if (head_result == 0 || !known_magic(head.magic))
        return 0;
    const uint64_t n = head.block_num;
    // The INT_MAX bound keeps the returned count within int.
    if (n > INT_MAX || head.length < kXcidBcidOffset + kIdSize * n) {
        LOG4CPLUS_WARN(logger(), "xcid file(size=" << head.length
                                                   << ") is too small when bcid block num is "
                                                   << n);
        return 0;
    }
    uint8_t stored[kIdSize];
    std::vector<uint8_t> bcids(kIdSize * n);
    if (pread_full(fd.get(), 28, stored, kIdSize) != kIdSize ||
        pread_full(fd.get(), kXcidBcidOffset, bcids.data(), bcids.size()) !=
            static_cast<ssize_t>(bcids.size()))
        return 0;
    uint8_t computed[kIdSize];
    sha1(bcids.data(), bcids.size(), computed);
    if (memcmp(stored, computed, kIdSize) != 0) {
        LOG4CPLUS_WARN(logger(), "readed GCID not match that of calculated from BCID blocks!!");
        return 0;
    }
    LOG4CPLUS_INFO(logger(), "BCID block num is " << n << " by file " << path);
    return static_cast<int>(n);
}

// *digest_len is cleared first, so every false result leaves it at 0; the stop check runs before
// each chunk.
bool FileUtil::calc_md5sum(const std::string& path, uint8_t* digest, uint32_t* digest_len,
                           const StopCheck& stop) {
    if (path.empty() || digest == nullptr || digest_len == nullptr || *digest_len < kMd5Size)
        return false;
    *digest_len = 0;
    SequentialReader reader;
    if (!reader.open(path)) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << path << "', errno=" << errno);
        return false;
    }
    Md5 md5;
    for (;;) {
        if (stop && stop()) {
            LOG4CPLUS_INFO(logger(), "stopped reading '" << path << "' before its end.");
            return false;
        }
        const uint8_t* data = nullptr;
        ssize_t n = reader.next(data);
        if (n == 0)
            break;
        if (n < 0) {
            LOG4CPLUS_WARN(logger(), "read file '"
                                         << path
                                         << "' error when try to calc md5sum, errno=" << errno);
            return false;
        }
        md5.update(data, static_cast<size_t>(n));
    }
    md5.final(digest);
    *digest_len = kMd5Size;
    return true;
}

bool FileUtil::read_md5sum_file(const std::string& path, char* out, uint32_t out_cap) {
    // The output needs 33 bytes: 32 digest characters and a terminating NUL.
    if (path.empty() || out == nullptr || out_cap < 33)
        return false;
    std::string text;
    if (read_regular_file(path, RegularFileLimit::kMd5, text) <= 0)
        return false;
    // The first line that holds more than white space gives the digest. A NUL byte is no white
    // space: a file of them holds no digest.
    const char* ws = " \t\r\n";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // The search may run past this line's newline, so begin < end is what shows that this line
        // holds a non-blank character.
        const size_t begin = text.find_first_not_of(ws, start);
        if (begin != std::string::npos && begin < end) {
            const size_t last = text.find_last_not_of(ws, end - 1);
            // Only the span from the first to the last non-blank character is measured, so text
            // after the digest on the same line, such as a file name, is allowed; only the first
            // 32 characters are kept.
            if (last + 1 - begin < 32)
                return false;
            memcpy(out, text.data() + begin, 32);
            out[32] = '\0';
            // A NUL within the copied 32 characters makes strlen shorter, which rejects the line.
            if (strlen(out) != 32)
                return false;
            LOG4CPLUS_INFO(logger(), "md5sum is [" << out << "] read from file " << path);
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Flattens the seed path into one file name within the system directory. For example, "C:\sys",
// "/data/a.mp4" and ".xcid" give "C:/sys/_data_a.mp4.xcid". Backslashes in the directory become
// slashes and one trailing slash is added unless the directory is empty.
std::string FileUtil::side_file_path(const std::string& system_dir, const std::string& seed_path,
                                     const std::string& suffix) {
    std::string dir = system_dir;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    std::string name = seed_path + suffix;
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':')
            c = '_';
    }
    return dir + name;
}

// Unlike side_file_path, this names the .md5 file right beside the seed file itself.
std::string FileUtil::md5_file_path(const std::string& seed_path) {
    return seed_path + ".md5";
}

}  // namespace tarn
