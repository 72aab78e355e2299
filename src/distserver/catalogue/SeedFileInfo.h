#pragma once
// One file offered to peers: where it lies, its identifiers, its upload blocks and the
// statistics kept on it. Records belong to the main thread; other threads get copies.
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "distserver/catalogue/CatalogueSettings.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "distserver/catalogue/SeedFileStat.h"

namespace tarn {

constexpr size_t kIdSize = 20;
constexpr int32_t kMaxUploadBlocks = 128;
constexpr uint32_t kMinUploadBlockSize = 262144;
constexpr uint16_t kNoBlock = 0xFFFF;

using ContentId = std::array<uint8_t, kIdSize>;
// Upload block indexes a peer may download.
using BlockSet = std::bitset<kMaxUploadBlocks>;

struct BlockStat {
    uint32_t offered = 0;      // times the block was added to a peer's uploadable set
    uint32_t uploaded_kb = 0;  // KiB uploaded from it
};

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const ByteRange& o) const { return offset == o.offset && length == o.length; }
};

// What a file's status said when its record was made. A file found otherwise later (replaced,
// rewritten in place, cut or grown) is not the file the record's identifiers belong to.
struct FileIdentity {
    bool known = false;  // false: the file could not be looked at
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;

    static FileIdentity of(const std::string& path);
    bool operator==(const FileIdentity& o) const {
        return known == o.known && device == o.device && inode == o.inode && size == o.size &&
               mtime_ns == o.mtime_ns;
    }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

class SeedFileInfo {
public:
    // settings: with a clock (CatalogueSettings::checked).
    SeedFileInfo(const std::string& mid_text, const std::string& path, uint64_t file_size,
                 const uint8_t* cid, const uint8_t* gcid, bool is_part_file,
                 std::shared_ptr<const CatalogueSettings> settings);
    ~SeedFileInfo();
    SeedFileInfo(const SeedFileInfo&) = delete;
    SeedFileInfo& operator=(const SeedFileInfo&) = delete;

    // The open file, or -1 when it cannot be opened or (a complete file) is no longer the file
    // the record was made of: its bytes are not served under the record's identifiers.
    int open_file();
    void close_file();
    void change_file_path(const std::string& new_path);
    void touch();
    bool is_busy();
    void close_if_idle();

    int32_t bandwidth_priority_score() const;
    void add_uploaded(uint64_t offset, uint64_t length);
    // Adds blocks to `set` (and to `added`) as the allowance grows; true when any was added.
    bool choose_uploadable_blocks(BlockSet& set, std::vector<uint16_t>& added,
                                  uint64_t bytes_allowed, uint64_t bytes_used);
    // Byte ranges of the runs of consecutive blocks in `set`; returns their number.
    int merge_uploadable_blocks(const BlockSet& set, std::vector<ByteRange>& ranges) const;
    // What the record's index file holds now.
    SeedFileIndex to_index() const;
    // False when the index could not be written, or is withdrawn (SeedFileIndex::withdrawn)
    // and so left as it is.
    bool save_index() const;
    void query_peer_count(int64_t now, int64_t interval);
    void reset_block_stats();

    bool block_in_window(int32_t index) const;
    void advance_upload_window();
    uint64_t block_length(int32_t index) const;

    std::string gcid_hex() const;
    std::string index_path() const;
    std::string download_url() const;
    // "http://host:port/path", empty when the record has no usable VOD path.
    std::string vod_url() const;
    const CatalogueSettings& settings() const { return *m_settings; }
    const std::shared_ptr<const CatalogueSettings>& settings_ptr() const { return m_settings; }

    std::string m_path;
    std::string m_mid_text;
    uint64_t m_file_size = 0;
    ContentId m_cid{};
    std::string m_cid_hex;
    ContentId m_gcid{};
    std::array<BlockStat, kMaxUploadBlocks> m_block_stats{};
    uint32_t m_uploaded_kb_total = 0;
    std::array<uint16_t, kMaxUploadBlocks> m_block_order{};
    int32_t m_alloc_rounds = 0;
    uint64_t m_window_start = 0;
    uint32_t m_window_length = 0;  // 0: the whole file is in the window
    int64_t m_window_time = 0;     // steady clock, seconds
    int64_t m_pub_first_time = 0;  // wall clock, seconds since 1970
    int64_t m_pub_last_time = 0;   // wall clock, seconds since 1970
    int32_t m_bandwidth_share_kb = 0;
    int32_t m_connection_share = 0;
    int32_t m_block_count = 0;
    uint64_t m_block_size = 0;  // reaches 2 GiB and more for files beyond 128 GiB
    bool m_in_service = true;
    bool m_nopub = false;
    SeedFileStat m_stat;
    std::string m_vod_path;
    uint32_t m_vod_length = 0;
    int32_t m_mid = 0;
    int32_t m_priority = 0;  // publishing priority 0..2
    bool m_is_part_file = false;
    // A part file: the byte ranges its delivering client reported as written.
    std::vector<ByteRange> m_part_ranges;
    int m_file_handle = -1;
    // The file as it was when the record was made (a part file's is not kept).
    FileIdentity m_identity;
    bool m_change_reported = false;
    int32_t m_peer_count = -1;
    uint32_t m_peer_count_time = 0;  // steady clock, seconds

private:
    void init_upload_blocks();
    void init_upload_window();
    uint64_t now_ms() const { return static_cast<uint64_t>(m_settings->steady_now()) * 1000; }

    std::shared_ptr<const CatalogueSettings> m_settings;
};

}  // namespace tarn
