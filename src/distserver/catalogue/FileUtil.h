#pragma once
// Content identifiers of a file and the .xcid file that keeps them between runs.
//
// CID: SHA-1 of three 20480-byte parts of the file (its start, the part at one third, its end).
// BCID: SHA-1 of one block; the block size grows with the file (calc_bcid_block_size).
// GCID: SHA-1 of all BCIDs in block order.
//
// .xcid layout, little-endian: u32 magic, u32 block count n, CID, GCID, n BCIDs, u64 file size,
// u32 zero; 60 + 20n bytes. The older layout (kXcidMagicOld) lacks the file size.
//
// Every function opens and closes the file itself and holds no state, so calls may run on any
// thread at the same time.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ChunkFanOut.h"
#include "hashing/Hash.h"

namespace tarn {

class scanstat;

// The GCID and BCIDs of a file whose bytes arrive in order, in pieces of any size: one stage of
// a one-read pass (calc_gcid, or the identification of a new film next to its VOD digests).
class GcidHasher : public ChunkConsumer {
public:
    // bcids, when given, is resized to block count * 20 bytes and filled; on_block, when given,
    // is called once per block hashed (the scan progress record's block index).
    GcidHasher(uint64_t file_size, std::vector<uint8_t>* bcids,
               std::function<void()> on_block = std::function<void()>());
    bool consume(const uint8_t* data, size_t len) override;
    // True once every byte of the file was given; then writes the 20-byte GCID.
    bool final(uint8_t* gcid);
    uint32_t block_count() const { return static_cast<uint32_t>(m_count); }

private:
    uint64_t m_size;
    uint64_t m_block_size;
    uint64_t m_count;
    std::vector<uint8_t>* m_bcids;
    std::function<void()> m_on_block;
    Sha1 m_gcid_sha;
    Sha1 m_block_sha;
    uint64_t m_block = 0;
    uint64_t m_block_left;
    uint64_t m_file_left;
};

class FileUtil {
public:
    static constexpr uint32_t kXcidMagic = 0x1327B5C4;
    static constexpr uint32_t kXcidMagicOld = 0x0539C4D7;
    static constexpr uint32_t kIdSize = 20;
    static constexpr uint32_t kCidPartSize = 20480;
    static constexpr uint64_t kMinCidFileSize = 60;

    // 0 for an empty file, else 256 KiB doubled until the file has at most 512 blocks or the
    // block size reaches 2 MiB.
    static uint32_t calc_bcid_block_size(uint64_t file_size);
    // Number of BCID blocks of a file of that size.
    static uint64_t calc_bcid_block_count(uint64_t file_size);

    // cid_len: capacity in (at least 20), 20 out on success.
    // 0 ok; -1 bad arguments; -2 cannot open; -3 file under 60 bytes or a read failed.
    static int calc_cid(const std::string& path, uint8_t* cid, uint32_t* cid_len);

    // One sequential pass over the file.
    // gcid_len: capacity in (at least 20), 20 out. block_num: set to the block count.
    // bcids, when given, is resized to block count * 20 bytes and filled.
    // progress, when given, has its block index advanced once per block.
    // stop, when given, is asked between chunks and ends the pass early.
    // 0 ok; -1 bad arguments; -2 cannot open; -3 a read failed, the file shrank or stopped.
    static int calc_gcid(const std::string& path, uint8_t* gcid, uint32_t* gcid_len,
                         uint32_t* block_num, std::vector<uint8_t>* bcids = nullptr,
                         scanstat* progress = nullptr, const StopCheck& stop = StopCheck());

    // Replaces the file whole (a crash leaves the old file or the new one, never a mix).
    // 0 ok; -1 a null identifier or a block count below 1; -2 cannot be created; -3 write failed.
    static int write_xcid_file(const std::string& path, const uint8_t* cid, const uint8_t* gcid,
                               const uint8_t* bcids, int32_t block_num, uint64_t file_size);

    // True when CID, GCID and a non-zero file size were read (current layout only). report:
    // false reads the same files without a word about why one fails.
    static bool read_xcid_info(const std::string& path, uint8_t* cid, uint32_t cid_cap,
                               uint8_t* gcid, uint32_t gcid_cap, uint64_t* file_size,
                               bool report = true);

    // True when all n BCIDs were read into buf (capacity at least 20n); either layout.
    static bool read_bcid_blocks(const std::string& path, uint8_t* buf, uint32_t buf_cap);

    // n > 0 when well formed and the GCID is the SHA-1 of the BCIDs; 0 malformed or mismatch;
    // -1 empty path, file under 68 bytes or no magic; -2 cannot open.
    static int verify_xcid_file(const std::string& path);

    // digest_len: capacity in (at least 16), 16 out on success and 0 on failure. stop, when
    // given, is asked between pieces and ends the pass early (a failure).
    static bool calc_md5sum(const std::string& path, uint8_t* digest, uint32_t* digest_len,
                            const StopCheck& stop = StopCheck());

    // First non-blank line of a .md5 text file, its first 32 characters NUL-terminated into out
    // (capacity at least 33). False when there is no such line of at least 32 characters.
    static bool read_md5sum_file(const std::string& path, char* out, uint32_t out_cap);

    // Name of a seed file's side file (".idx", ".xcid", ".vodmd5") in the system file directory:
    // the seed file's path plus the suffix, with every '/', '\\' and ':' made '_', under the
    // directory. ("../sysfile/", "/data/a.rmvb", ".idx") -> "../sysfile/_data_a.rmvb.idx".
    static std::string side_file_path(const std::string& system_dir, const std::string& seed_path,
                                      const std::string& suffix);
    // Name of the text file that gives a seed file's expected MD5. It comes with the seed file,
    // so it lies beside it, not in the system file directory: "/data/a.rmvb.md5".
    static std::string md5_file_path(const std::string& seed_path);
};

}  // namespace tarn
