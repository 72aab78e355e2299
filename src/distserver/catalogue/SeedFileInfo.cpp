/*
 * Keeps one seed file's record: its identifiers, its file descriptor, its upload blocks and the
 * block statistics used to pick what peers are offered. A complete file is split into at most
 * kMaxUploadBlocks blocks at construction. choose_uploadable_blocks then grows a peer's BlockSet
 * from m_block_order, which is sorted by least-used blocks, and merge_uploadable_blocks turns that
 * set into byte ranges. Large files may also have an upload window that close_if_idle moves along
 * every five minutes. add_uploaded feeds m_block_stats, which the sort reads. save_index writes
 * the record through SeedFileIndex and leaves a withdrawn index untouched.
 */
#include "distserver/catalogue/SeedFileInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/DynamicConfiguration.h"
#include "common/FileUrl.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/Text.h"
#include "distserver/catalogue/FileUtil.h"

TARN_CLASS_LOGGER(SeedFileInfo)

namespace tarn {
namespace {

// Byte sizes are 1 GiB, 100 MiB, 200 MiB and 25 MiB; the upload window moves once it is 300
// seconds old.
constexpr uint64_t kGiB = 1073741824ULL;
constexpr uint64_t k100MiB = 104857600ULL;
constexpr uint64_t k200MiB = 209715200ULL;
constexpr uint64_t k25MiB = 26214400ULL;
constexpr int64_t kWindowMoveSeconds = 300;

// Seed files stay open by the thousand, while the select event server can only watch sockets
// numbered below FD_SETSIZE: a seed file is moved above that range (when the open-file limit
// allows), so that the low numbers remain for the connections. A FIFO put in the film's place
// is refused, not waited on by the main thread.
int open_seed_file(const std::string& path) {
    const int fd = open_regular_file(path, RegularFileLimit::kContent).release();
    // A failed open, or a descriptor already at or above FD_SETSIZE, is returned as it is.
    if (fd < 0 || fd >= FD_SETSIZE) {
        return fd;
    }
    // This takes the lowest free number at or above FD_SETSIZE, with close-on-exec. If that fails,
    // for example because the open-file limit is too low, the low descriptor is kept so the file
    // still serves.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (high < 0) {
        return fd;
    }
    ::close(fd);
    return high;
}

// Pieces under 1024 bytes round to the nearest KiB (0..511 gives 0, 512..1023 gives 1); larger
// pieces are truncated, so 2047 gives 1.
uint32_t kib_of_piece(uint64_t len) {
    if (len < 512)
        return 0;
    if (len < 1024)
        return 1;
    return static_cast<uint32_t>(len / 1024);
}

}  // namespace

FileIdentity FileIdentity::of(const std::string& path) {
    FileIdentity identity;
    struct stat st {};
    // A failed stat leaves known false, and open_file then skips the change check for this record.
    if (::stat(path.c_str(), &st) != 0)
        return identity;
    identity.known = true;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    identity.size = static_cast<uint64_t>(st.st_size);
    // Nanoseconds are included so that a rewrite within the same second still differs, where the
    // filesystem records them.
    identity.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                        static_cast<int64_t>(st.st_mtim.tv_nsec);
    return identity;
}

SeedFileInfo::SeedFileInfo(const std::string& mid_text, const std::string& path, uint64_t file_size,
                           const uint8_t* cid, const uint8_t* gcid, bool is_part_file,
                           std::shared_ptr<const CatalogueSettings> settings)
    : m_path(path),
      m_mid_text(mid_text),
      m_file_size(file_size),
      m_is_part_file(is_part_file),
      m_settings(CatalogueSettings::checked(std::move(settings))) {
    // A null cid or gcid leaves that identifier all zero.
    if (cid != nullptr)
        std::memcpy(m_cid.data(), cid, kIdSize);
    if (gcid != nullptr)
        std::memcpy(m_gcid.data(), gcid, kIdSize);
    // The CID hex is made once here, while the GCID hex is built on each gcid_hex() call.
    m_cid_hex = hex_encode(m_cid.data(), m_cid.size());
    // A part file gets no blocks and no identity: kNoBlock at slot 0 marks an empty order, and
    // open_file never rejects it as changed.
    if (m_is_part_file) {
        m_block_count = 0;
        m_block_size = 0;
        m_block_order[0] = kNoBlock;
        m_window_time = m_settings->steady_now();
    } else {
        // Blocks come before the window; block_in_window later reads m_block_size and
        // m_block_count.
        init_upload_blocks();
        init_upload_window();
        m_identity = FileIdentity::of(m_path);
    }
    LOG4CPLUS_DEBUG(logger(), "SeedFileInfo ctor() called, filesize="
                                  << m_file_size << ", path=" << m_path << ", block_size="
                                  << m_block_size << ", block_count=" << m_block_count);
}

SeedFileInfo::~SeedFileInfo() {
    close_file();
}

void SeedFileInfo::init_upload_blocks() {
    // The block size doubles until 128 blocks or fewer cover the file. Example: 100 MiB takes 400
    // blocks at 256 KiB, 200 at 512 KiB, then 100 at 1 MiB. An empty file gets 0 blocks.
    uint64_t block_size = kMinUploadBlockSize;
    uint64_t count = (m_file_size + block_size - 1) / block_size;
    while (count > static_cast<uint64_t>(kMaxUploadBlocks)) {
        block_size *= 2;
        count = (m_file_size + block_size - 1) / block_size;
    }
    m_block_size = block_size;
    m_block_count = static_cast<int32_t>(count);
    // All 128 slots are filled; when there are fewer real blocks, kNoBlock right after the last
    // one ends the order.
    for (int32_t i = 0; i < kMaxUploadBlocks; ++i)
        m_block_order[i] = static_cast<uint16_t>(i);
    if (m_block_count < kMaxUploadBlocks)
        m_block_order[m_block_count] = kNoBlock;
}

void SeedFileInfo::init_upload_window() {
    m_window_start = 0;
    m_window_length = 0;
    // A window is set only for files of 200 MiB or more with bigfile_partly_upload. Otherwise it
    // stays 0, meaning the whole file.
    if (m_file_size >= k200MiB && m_settings->bigfile_partly_upload) {
        uint64_t length = m_file_size / 16 + 1;
        // When a sixteenth is under 100 MiB, the file is cut into n = size/100MiB parts instead,
        // and n is at least 2 here. Example: for 500 MiB, 500/16 is about 31 MiB, so n = 5 and the
        // length is 100 MiB + 1 byte. For 3 GiB, the length is 192 MiB + 1.
        if (length < k100MiB) {
            const uint64_t n = m_file_size / k100MiB;
            length = m_file_size / n + 1;
        }
        // The length is capped at UINT32_MAX, which only files of about 64 GiB and up reach.
        m_window_length = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    }
    m_window_time = m_settings->steady_now();
}

bool SeedFileInfo::block_in_window(int32_t index) const {
    if (index < 0 || index >= m_block_count)
        return false;
    if (m_window_length == 0)
        return true;
    const uint64_t begin = static_cast<uint64_t>(index) * m_block_size;
    const uint64_t end = std::min<uint64_t>(begin + m_block_size, m_file_size);
    // Both ends count, so a block that ends exactly at the window start, or begins exactly at its
    // end, is inside.
    return end >= m_window_start && begin <= m_window_start + m_window_length;
}

void SeedFileInfo::advance_upload_window() {
    if (m_window_length > 0) {
        // The start moves by one window length and wraps to 0 once it reaches the file's end. The
        // timestamp is renewed even when there is no window.
        m_window_start += m_window_length;
        if (m_window_start >= m_file_size)
            m_window_start = 0;
    }
    m_window_time = m_settings->steady_now();
}

uint64_t SeedFileInfo::block_length(int32_t index) const {
    if (index < 0 || index >= m_block_count)
        return 0;
    if (index == m_block_count - 1) {
        // The last block holds the remainder. Example: 1000000 bytes gives 4 blocks of 262144, so
        // the last is 1000000 - 3*262144 = 213568.
        return m_file_size - static_cast<uint64_t>(m_block_count - 1) * m_block_size;
    }
    return static_cast<uint64_t>(m_block_size);
}

int SeedFileInfo::open_file() {
    // One look at the path per request: a file deleted and made anew, or overwritten, under
    // the same name would otherwise be served under the identifiers of the old one until the
    // next pass identifies it again. The descriptor stays open for requests already queued.
    if (!m_is_part_file && m_identity.known && FileIdentity::of(m_path) != m_identity) {
        // The warning is logged once per record; nothing here clears m_change_reported.
        if (!m_change_reported) {
            m_change_reported = true;
            LOG4CPLUS_WARN(logger(), "seed file '" << m_path
                                                   << "' changed since it was identified, it is "
                                                      "not served until it is identified anew.");
        }
        return -1;
    }
    if (m_file_handle >= 0)
        return m_file_handle;
    const int fd = open_seed_file(m_path);
    if (fd < 0) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << m_path << "', errno=" << errno);
        return -1;
    }
    m_file_handle = fd;
    return fd;
}

void SeedFileInfo::close_file() {
    if (m_file_handle < 0)
        return;
    const int fd = m_file_handle;
    m_file_handle = -1;
    if (::close(fd) != 0) {
        LOG4CPLUS_WARN(logger(), "close file '" << m_path << "' failed on opened fd " << fd
                                                << ", errno=" << errno);
    }
}

void SeedFileInfo::change_file_path(const std::string& new_path) {
    LOG4CPLUS_DEBUG(logger(), "change_file_path file '" << new_path << "' now.");
    // Only a record holding an open descriptor is switched. The new file is opened before the old
    // descriptor is closed, and only the descriptor changes.
    if (m_file_handle < 0) {
        LOG4CPLUS_INFO(logger(), " file " << new_path << " not be open ");
        return;
    }
    const int fd = open_seed_file(new_path);
    close_file();
    // If the new open fails, the record is left with no descriptor, and the next open_file opens
    // m_path again.
    if (fd < 0) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << new_path << "', errno=" << errno);
        return;
    }
    m_file_handle = fd;
}

void SeedFileInfo::touch() {
    const int64_t now = m_settings->wall_now();
    // The first time is set once; the last time is set on every call, both from the wall clock.
    if (m_pub_first_time == 0)
        m_pub_first_time = now;
    m_pub_last_time = now;
}

bool SeedFileInfo::is_busy() {
    // New sessions are counted over the last five minutes, not only the current one.
    return m_stat.session_count() >= 5 || m_stat.recent_sessions(5, now_ms()) >= 15;
}

void SeedFileInfo::close_if_idle() {
    // Idle needs no current session, none started in the last minute, and nothing uploaded since
    // reset on either counter.
    const bool idle = m_stat.session_count() == 0 && m_stat.recent_sessions(1, now_ms()) == 0 &&
                      m_stat.get_uploaded_since_reset(true, false) == 0 &&
                      m_stat.get_uploaded_since_reset(false, false) == 0;
    // An idle file is only closed and its window is not moved; a busy file keeps its descriptor.
    if (idle) {
        if (m_file_handle < 0)
            return;
        LOG4CPLUS_WARN(
            logger(), "seedfile '" << m_path << "' have no activity for a while, so close it now.");
        const int fd = m_file_handle;
        m_file_handle = -1;
        if (::close(fd) != 0) {
            const int err = errno;
            LOG4CPLUS_WARN(logger(), "error occurred when close seedfile '"
                                         << m_path << "', errno=" << err << " "
                                         << std::strerror(err));
        }
        return;
    }
    // The window moves only when it exists and has stood for 300 seconds.
    if (m_window_length > 0 && m_settings->steady_now() - m_window_time >= kWindowMoveSeconds) {
        advance_upload_window();
    }
}

int32_t SeedFileInfo::bandwidth_priority_score() const {
    // The size factor is 1 up to 100 MiB, 2 up to 1 GiB and 3 above that. Example: a 2 GiB file
    // with priority 2 scores 3 * 3 * 1 = 9.
    int32_t size_factor = 1;
    if (m_file_size > kGiB) {
        size_factor = 3;
    } else if (m_file_size > k100MiB) {
        size_factor = 2;
    }
    const int32_t priority_factor = std::max(m_priority + 1, 1);
    const int32_t age_factor = 1;
    const int32_t score = size_factor * priority_factor * age_factor;
    LOG4CPLUS_DEBUG(logger(), "seedfile '" << m_path << "' bandwith priority score is " << score
                                           << " (" << size_factor << " * " << priority_factor
                                           << " * " << age_factor << ").");
    return score;
}

void SeedFileInfo::add_uploaded(uint64_t offset, uint64_t length) {
    // These are skipped: part files, pieces under 512 bytes, ranges reaching the file's end, and
    // ranges whose end overflows.
    if (m_is_part_file || length < 512 || offset + length >= m_file_size ||
        offset + length < offset) {
        return;
    }
    if (m_block_size == 0) {
        LOG4CPLUS_WARN(logger(),
                       "seedfile '" << m_path << "' m_block_size=0, filesize=" << m_file_size);
        return;
    }
    const uint64_t block_size = static_cast<uint64_t>(m_block_size);
    uint64_t pos = offset;
    const uint64_t end = offset + length;
    // A range is split at block boundaries. Example: with 256 KiB blocks, offset 200 KiB and
    // length 100 KiB credit 56 KiB to block 0 and 44 KiB to block 1.
    while (pos < end) {
        const uint64_t index = pos / block_size;
        const uint64_t piece_end = std::min(end, (index + 1) * block_size);
        if (index >= static_cast<uint64_t>(kMaxUploadBlocks))
            break;
        const uint32_t kb = kib_of_piece(piece_end - pos);
        m_block_stats[index].uploaded_kb += kb;
        m_uploaded_kb_total += kb;
        pos = piece_end;
    }
}

bool SeedFileInfo::choose_uploadable_blocks(BlockSet& set, std::vector<uint16_t>& added,
                                            uint64_t bytes_allowed, uint64_t bytes_used) {
    // Nothing is added once the allowance is used up or the set already holds as many blocks as
    // the file has.
    if (bytes_used >= bytes_allowed || static_cast<int64_t>(set.count()) >= m_block_count) {
        return false;
    }
    const int32_t every = m_settings->max_alloc_times_since_sort;
    // For the first 512 rounds the order is re-sorted every call, then only on every `every`th
    // round (always when every is below 2).
    if (m_alloc_rounds < 512 || every < 2 || m_alloc_rounds % every == 0) {
        std::stable_sort(
            m_block_order.begin(), m_block_order.begin() + m_block_count,
            [this](uint16_t a, uint16_t b) {
                // The key is offers plus four times KiB uploaded, so least-used blocks come first.
                // The sort is stable, so ties keep their previous order.
                const uint64_t ka = m_block_stats[a].offered + 4ULL * m_block_stats[a].uploaded_kb;
                const uint64_t kb = m_block_stats[b].offered + 4ULL * m_block_stats[b].uploaded_kb;
                return ka < kb;
            });
    }
    const size_t before = added.size();
    const size_t old_count = set.count();
    auto add = [&](uint16_t block) {
        set.set(block);
        added.push_back(block);
        ++m_block_stats[block].offered;
    };
    if (!m_settings->speedup_mode_enabled) {
        const uint64_t block_size = static_cast<uint64_t>(m_block_size);
        // A third of the blocks the remaining allowance covers, capped at 25 MiB worth, plus one
        // on the first call, clamped to 1..block count. Example: 1 MiB blocks, 30 MiB allowed,
        // none used gives 10 + 1 = 11; 100 MiB allowed gives 33, capped to 25, then 26.
        uint64_t k = ((bytes_allowed - bytes_used) / block_size) / 3;
        if (k * block_size > k25MiB)
            k = k25MiB / block_size;
        if (bytes_used == 0)
            k += 1;
        k = std::clamp<uint64_t>(k, 1, static_cast<uint64_t>(m_block_count));
        uint64_t taken = 0;
        for (int32_t i = 0; i < m_block_count && taken < k; ++i) {
            const uint16_t block = m_block_order[i];
            if (set.test(block))
                continue;
            add(block);
            ++taken;
        }
        LOG4CPLUS_DEBUG(logger(), "file(size=" << m_file_size << ") uploadable blocks changed from "
                                               << old_count << " to " << set.count()
                                               << " when bytes allowed to upload is "
                                               << bytes_allowed - bytes_used);
    } else {
        // Speed-up mode ignores the order and the count: every block in the window not yet in the
        // set is added, by index.
        for (int32_t i = 0; i < m_block_count; ++i) {
            if (!set.test(i) && block_in_window(i))
                add(static_cast<uint16_t>(i));
        }
    }
    if (added.size() == before)
        return false;
    // Only rounds that added a block count toward the sort schedule.
    ++m_alloc_rounds;
    return true;
}

int SeedFileInfo::merge_uploadable_blocks(const BlockSet& set,
                                          std::vector<ByteRange>& ranges) const {
    ranges.clear();
    if (set.none()) {
        LOG4CPLUS_WARN(logger(), "uploadable block count is 0!!");
        return 0;
    }
    // Each run of consecutive set bits becomes one range, whose length ends with block_length of
    // its last block. Example: 1 MiB blocks of a 5.5 MiB file with {0,1,2,5} set give [0:3 MiB]
    // and [5 MiB:0.5 MiB].
    const int32_t limit = std::min(m_block_count, kMaxUploadBlocks);
    int32_t i = 0;
    while (i < limit) {
        if (!set.test(i)) {
            ++i;
            continue;
        }
        const int32_t first = i;
        while (i + 1 < limit && set.test(i + 1))
            ++i;
        ByteRange range;
        range.offset = static_cast<uint64_t>(first) * m_block_size;
        range.length = static_cast<uint64_t>(i - first) * m_block_size + block_length(i);
        LOG4CPLUS_DEBUG(logger(), "INTERESTEDRESP #" << ranges.size() << " block: [" << range.offset
                                                     << ":" << range.length << "]");
        ranges.push_back(range);
        ++i;
    }
    LOG4CPLUS_DEBUG(logger(), "updatable block map is "
                                  << set.to_string().substr(kMaxUploadBlocks - std::max(limit, 1))
                                  << ", and merged blocks is " << ranges.size());
    return static_cast<int>(ranges.size());
}

std::string SeedFileInfo::gcid_hex() const {
    return hex_encode(m_gcid.data(), m_gcid.size());
}

std::string SeedFileInfo::index_path() const {
    // The index lies beside the record's path under system_file_path, named as in
    // FileUtil::side_file_path.
    return FileUtil::side_file_path(m_settings->system_file_path, m_path, ".idx");
}

std::string SeedFileInfo::download_url() const {
    return make_file_url(m_path, m_cid.data(), m_file_size, m_gcid.data(), m_mid_text,
                         m_settings->url_speed_threshold_kb, m_settings->main_conf,
                         m_settings->dynamic_conf());
}

std::string SeedFileInfo::vod_url() const {
    // A VOD path made only of line-end characters counts as none.
    if (m_vod_path.empty() || m_vod_path == "\n" || m_vod_path == "\r" || m_vod_path == "\r\n") {
        return std::string();
    }
    std::string host = m_settings->vodurl_host;
    // Without vodurl_host, the host is the dotted form of first_external_ip.
    if (host.empty()) {
        struct in_addr addr;
        addr.s_addr = m_settings->first_external_ip();
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &addr, text, sizeof text);
        host = text;
    }
    // The path is appended as it is, with no separator added.
    return "http://" + host + ":" + std::to_string(m_settings->upload_server_port) + m_vod_path;
}

SeedFileIndex SeedFileInfo::to_index() const {
    SeedFileIndex index;
    index.m_cid_hex = m_cid_hex;
    index.m_gcid_hex = gcid_hex();
    // The index stores the full download and VOD URLs, not the VOD path.
    index.m_total_p2p40_uploaded = m_stat.m_total_p2p40_uploaded;
    index.m_total_p2p50_uploaded = m_stat.m_total_p2p50_uploaded;
    index.m_down_url = download_url();
    index.m_pub_first_time = m_pub_first_time;
    index.m_pub_last_time = m_pub_last_time;
    index.m_vod_url = vod_url();
    index.m_vod_length = m_vod_length;
    index.m_mid = m_mid;
    return index;
}

bool SeedFileInfo::save_index() const {
    const std::string path = index_path();
    LOG4CPLUS_DEBUG(logger(), "idndex_file_path" << path);
    const SeedFileIndex index = to_index();
    if (!index.m_vod_url.empty()) {
        LOG4CPLUS_INFO(logger(), "saved vod_url: '" << m_vod_path << "'!");
        LOG4CPLUS_INFO(logger(), "vod_url: '" << index.m_vod_url << "'!");
    }
    switch (index.write(path)) {
        case SeedFileIndex::Written::kDone:
            return true;
        case SeedFileIndex::Written::kWithdrawn:
            // Writing a withdrawn index over would publish the file again at the next load.
            LOG4CPLUS_INFO(logger(),
                           "seed index file '" << path << "' is withdrawn, it is left as it is.");
            return false;
        case SeedFileIndex::Written::kFailed:
            // A failed write falls through to the warning, with errno as SeedFileIndex::write left
            // it.
            break;
    }
    LOG4CPLUS_WARN(logger(), "can not open seed index file '" << path << "' in write mode."
                                                              << "and errno is:" << errno);
    return false;
}

void SeedFileInfo::query_peer_count(int64_t now, int64_t interval) {
    // A known count (0 or more) younger than `interval` is kept. The initial -1 always queries,
    // and a missing callback does nothing.
    if (m_peer_count >= 0 && now - static_cast<int64_t>(m_peer_count_time) < interval)
        return;
    if (m_settings->peer_count_query)
        m_settings->peer_count_query(*this);
}

void SeedFileInfo::reset_block_stats() {
    for (auto& block : m_block_stats)
        block = BlockStat{};
    m_uploaded_kb_total = 0;
    // The order is reset as in init_upload_blocks; m_alloc_rounds is kept, so the sort schedule
    // goes on.
    for (int32_t i = 0; i < kMaxUploadBlocks; ++i)
        m_block_order[i] = static_cast<uint16_t>(i);
    if (m_block_count < kMaxUploadBlocks)
        m_block_order[m_block_count] = kNoBlock;
}

}  // namespace tarn
