/*
 * Keeps the catalogue as a vector of owned SeedFileInfo records sorted by size, then CID, then
 * GCID, with one mutex guarding the vector, so look-ups by size and CID are binary searches.
 * Records enter only through add_seedfile. It turns away a second record of a catalogued path,
 * moves a different file with the same size and CID aside as a repeat, and otherwise inserts in
 * order and registers the file with the dynamic configuration. An index is a plain position, so
 * any insert or removal before it shifts it, and an index from find_by_cid holds only until the
 * list next changes.
 */
#include "distserver/catalogue/SeedFileList.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "common/AtomicFile.h"
#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/LineField.h"
#include "common/Logging.h"
#include "distserver/catalogue/MoveFile.h"

TARN_CLASS_LOGGER(SeedFileList)

namespace tarn {
namespace {

// Catalogue order: size, then CID bytewise, then GCID bytewise.
bool record_less(const SeedFileInfo& a, const SeedFileInfo& b) {
    // Because size is the leading key, all records of one size sit next to each other, which lets
    // find_by_gcid binary-search on size and then scan just that run.
    return std::tie(a.m_file_size, a.m_cid, a.m_gcid) < std::tie(b.m_file_size, b.m_cid, b.m_gcid);
}

// Returns the sign of a bytewise comparison of exactly kIdSize bytes; b must point to at least
// that many.
int compare_id(const ContentId& a, const uint8_t* b) {
    return std::memcmp(a.data(), b, kIdSize);
}

}  // namespace

SeedFileList::SeedFileList() : m_settings(std::make_shared<const CatalogueSettings>()) {}

SeedFileList::SeedFileList(std::shared_ptr<const CatalogueSettings> settings)
    : m_settings(CatalogueSettings::checked(std::move(settings))) {}

void SeedFileList::set_settings(std::shared_ptr<const CatalogueSettings> settings) {
    m_settings = CatalogueSettings::checked(std::move(settings));
}

// Closes the record's file before moving it; directory-creation errors are ignored here and show
// up only as a failed move. Returns true only when move_file_aside reports a target path.
bool SeedFileList::move_repeat_file(SeedFileInfo& record) const {
    record.close_file();
    const std::string dir = normalize_dir(m_settings->repeat_file_dir);
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::create_directories(dir, ec);
    // Copies of one name from different directories must not take each other's place there.
    const std::string target = move_file_aside(record.m_path, dir, {});
    if (!target.empty()) {
        LOG4CPLUS_DEBUG(logger(), "MoveFileEx file success,repeat_file:" << target << ",seedfile:"
                                                                         << record.m_path);
        return true;
    }
    LOG4CPLUS_DEBUG(logger(), "MoveFileEx file failed" << dir + base_name(record.m_path));
    return false;
}

// Returns true only when the record was inserted. A null record, a path already listed, or a
// repeat (moved aside) all give false, and the record is destroyed on return.
bool SeedFileList::add_seedfile(std::unique_ptr<SeedFileInfo> record, bool remember_dir) {
    if (!record)
        return false;
    LOG4CPLUS_INFO(logger(), "add seedfile!!");
    std::string dir_to_remember;
    std::string file_to_remember;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The search keys on size and CID only, so a file matching a catalogued one in both counts
        // as a repeat even if its GCID differs.
        const int found = find_by_cid_locked(record->m_file_size, record->m_cid.data());
        if (found >= 0) {
            // The sheet and the directory scan may both name one file: a second record of the
            // same path is no repeat and must not move the catalogued file away.
            if (m_seedfile_list[found]->m_path == record->m_path) {
                LOG4CPLUS_DEBUG(logger(), "seedfile '" << record->m_path << "' is listed already");
                return false;
            }
            move_repeat_file(*record);
            return false;
        }
        // upper_bound gives the first record ordered after the new one, so inserting there keeps
        // the vector sorted; e.g. with sizes 10, 20, 30 a size-20 record whose CID sorts above the
        // existing one lands between 20 and 30.
        auto pos = std::upper_bound(
            m_seedfile_list.begin(), m_seedfile_list.end(), record,
            [](const std::unique_ptr<SeedFileInfo>& a, const std::unique_ptr<SeedFileInfo>& b) {
                return record_less(*a, *b);
            });
        // Copied while locked and used after the lock is released, so the DynamicConfiguration
        // calls below never run under m_lock.
        if (remember_dir) {
            dir_to_remember = parent_dir(record->m_path);
            file_to_remember = record->m_path;
        }
        if (pos == m_seedfile_list.end()) {
            m_seedfile_list.push_back(std::move(record));
            LOG4CPLUS_DEBUG(logger(),
                            "m_seedfile_list.push_back succ!! and m_seedfile_list.size()= "
                                << m_seedfile_list.size());
        } else {
            m_seedfile_list.insert(pos, std::move(record));
            LOG4CPLUS_DEBUG(logger(), "m_seedfile_list.insert succ!!");
        }
    }
    DynamicConfiguration* dyna = m_settings->dyna_conf;
    if (!file_to_remember.empty() && dyna != nullptr) {
        // A file collected at run time was never met by the loader, which registers every file
        // it loads: without an entry of its own, each settings look-up for it (one per peer
        // hand-shake) would warn that it is unknown. Known files are left as they are.
        dyna->add(file_to_remember, true);
        if (!dyna->dir_conf_filename().empty())
            dyna->add(dir_to_remember + dyna->dir_conf_filename(), true);
    }
    return true;
}

bool SeedFileList::update_seedfile(std::unique_ptr<SeedFileInfo> record) {
    if (!record)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An existing record is replaced only while it is a part file; a complete file already
        // catalogued makes this return false and leaves the list unchanged. The old record's
        // statistics are carried into the new one before the old record is closed and erased.
        const int index = find_by_cid_locked(record->m_file_size, record->m_cid.data());
        if (index >= 0) {
            SeedFileInfo& old = *m_seedfile_list[index];
            if (!old.m_is_part_file)
                return false;
            LOG4CPLUS_DEBUG(logger(), "update seedfile !!");
            record->m_stat.carry_over(old.m_stat);
            old.close_file();
            m_seedfile_list.erase(m_seedfile_list.begin() + index);
        }
    }
    LOG4CPLUS_DEBUG(logger(),
                    (record->m_is_part_file ? "add new seedfile part!!" : "add new seedfile!!"));
    // Taken before the record is moved into the list, which owns it afterward; part files are
    // never announced.
    const SeedFileInfo* published = record->m_is_part_file ? nullptr : record.get();
    // The lock is not held between the erase above and this insert, so for that moment neither
    // record is catalogued; add_seedfile checks for a repeat again under its own lock.
    if (!add_seedfile(std::move(record), true))
        return false;
    if (published != nullptr && m_settings->announce_published_file)
        m_settings->announce_published_file(*published);
    return true;
}

bool SeedFileList::remove_seedfile(int index) {
    // Unlike take_at, the record's file is closed here before the record is destroyed.
    std::unique_ptr<SeedFileInfo> removed = take_at(index);
    if (!removed)
        return false;
    removed->close_file();
    return true;
}

std::unique_ptr<SeedFileInfo> SeedFileList::take_at(int index) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A negative or past-the-end index is logged and yields null, which remove_seedfile turns into
    // false.
    if (index < 0 || index >= static_cast<int>(m_seedfile_list.size())) {
        LOG4CPLUS_WARN(logger(), "seedfile index is invalid: " << index);
        return nullptr;
    }
    std::unique_ptr<SeedFileInfo> record = std::move(m_seedfile_list[index]);
    m_seedfile_list.erase(m_seedfile_list.begin() + index);
    return record;
}

bool SeedFileList::set_out_of_service(int index) {
    return set_in_service(index, false);
}

bool SeedFileList::set_in_service(int index, bool in_service) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (index < 0 || index >= static_cast<int>(m_seedfile_list.size())) {
        LOG4CPLUS_WARN(logger(), "seedfile index is invalid: " << index);
        return false;
    }
    m_seedfile_list[index]->m_in_service = in_service;
    return true;
}

bool SeedFileList::set_nopub(int index, bool nopub) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (index < 0 || index >= static_cast<int>(m_seedfile_list.size()))
        return false;
    m_seedfile_list[index]->m_nopub = nopub;
    return true;
}

// The caller must hold m_lock. The comparator orders by size and then CID, a prefix of the
// vector's sort order, so lower_bound lands on the first record not below (size, cid), and that
// record is a hit only if both are equal. Example: with records (10,A), (20,B), (20,D), a query
// (20,C) lands on (20,D), whose CID differs, so the result is -1.
int SeedFileList::find_by_cid_locked(uint64_t size, const uint8_t* cid) const {
    if (cid == nullptr)
        return -1;
    auto pos = std::lower_bound(m_seedfile_list.begin(), m_seedfile_list.end(), size,
                                [cid](const std::unique_ptr<SeedFileInfo>& r, uint64_t s) {
                                    if (r->m_file_size != s)
                                        return r->m_file_size < s;
                                    return compare_id(r->m_cid, cid) < 0;
                                });
    if (pos == m_seedfile_list.end() || (*pos)->m_file_size != size ||
        compare_id((*pos)->m_cid, cid) != 0) {
        return -1;
    }
    return static_cast<int>(pos - m_seedfile_list.begin());
}

int SeedFileList::find_by_cid(uint64_t size, const uint8_t* cid) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return find_by_cid_locked(size, cid);
}

// GCID follows CID in the sort order, so it cannot be binary-searched. This finds the first record
// of the size, walks that run linearly and returns the first GCID match in catalogue order.
int SeedFileList::find_by_gcid(uint64_t size, const uint8_t* gcid) const {
    if (gcid == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(m_lock);
    auto by_size = [](const std::unique_ptr<SeedFileInfo>& r, uint64_t s) {
        return r->m_file_size < s;
    };
    auto pos = std::lower_bound(m_seedfile_list.begin(), m_seedfile_list.end(), size, by_size);
    for (; pos != m_seedfile_list.end() && (*pos)->m_file_size == size; ++pos) {
        if (compare_id((*pos)->m_gcid, gcid) == 0) {
            return static_cast<int>(pos - m_seedfile_list.begin());
        }
    }
    return -1;
}

// The pointer is returned after the lock is released and stays valid only while the record remains
// in the list.
SeedFileInfo* SeedFileList::at(int index) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (index < 0 || index >= static_cast<int>(m_seedfile_list.size()))
        return nullptr;
    return m_seedfile_list[index].get();
}

int SeedFileList::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_seedfile_list.size());
}

// Sums the file sizes of every record marked in service, part files included.
uint64_t SeedFileList::in_service_size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t total = 0;
    for (const auto& r : m_seedfile_list) {
        if (r->m_in_service)
            total += r->m_file_size;
    }
    return total;
}

// Builds the copy under the lock from the constructor arguments plus four fields; every other
// field keeps whatever the SeedFileInfo constructor gives it.
std::unique_ptr<SeedFileInfo> SeedFileList::copy_at(int index) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (index < 0 || index >= static_cast<int>(m_seedfile_list.size()))
        return nullptr;
    const SeedFileInfo& r = *m_seedfile_list[index];
    auto copy =
        std::make_unique<SeedFileInfo>(r.m_mid_text, r.m_path, r.m_file_size, r.m_cid.data(),
                                       r.m_gcid.data(), r.m_is_part_file, r.settings_ptr());
    copy->m_vod_path = r.m_vod_path;
    copy->m_nopub = r.m_nopub;
    copy->m_in_service = r.m_in_service;
    copy->m_peer_count = r.m_peer_count;
    return copy;
}

void SeedFileList::visit_all(const std::function<void(const SeedFileInfo&)>& visit) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& r : m_seedfile_list)
        visit(*r);
}

// Shares total_speed_max_kb and max_connections among all records in proportion to
// bandwidth_priority_score, rounding down. Example: speed 1000, 50 connections and scores 3 and 1
// give a sum of 4, so shares of 750 and 250 KB and 37 and 12 connections. Nothing changes when the
// speed is below 1 or the scores add to less than 1, so earlier shares stay.
void SeedFileList::distribute_bandwidth() {
    const int64_t speed = m_settings->total_speed_max_kb;
    const int64_t connections = m_settings->max_connections;
    if (speed < 1)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<int32_t> scores;
    scores.reserve(m_seedfile_list.size());
    int64_t sum = 0;
    for (const auto& r : m_seedfile_list) {
        scores.push_back(r->bandwidth_priority_score());
        sum += scores.back();
    }
    if (sum < 1)
        return;
    m_total_score = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
    LOG4CPLUS_INFO(logger(), "total score is " << sum << ", and total bandwith is " << speed);
    for (size_t i = 0; i < m_seedfile_list.size(); ++i) {
        m_seedfile_list[i]->m_bandwidth_share_kb = static_cast<int32_t>(scores[i] * speed / sum);
        m_seedfile_list[i]->m_connection_share =
            static_cast<int32_t>(scores[i] * connections / sum);
    }
}

void SeedFileList::reset_all_block_stats() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& r : m_seedfile_list) {
        if (!r->m_is_part_file)
            r->reset_block_stats();
    }
}

void SeedFileList::query_peer_counts(int64_t interval) {
    // The query hands work to another thread; it is not called under the lock.
    std::vector<SeedFileInfo*> records;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& r : m_seedfile_list)
            records.push_back(r.get());
    }
    const int64_t now = m_settings->steady_now();
    for (SeedFileInfo* r : records)
        r->query_peer_count(now, interval);
}

// The clock is read before the lock is taken, and the time is stored truncated to 32 bits. Returns
// false and changes nothing when the count is negative, cid is null, or no record has that size
// and CID.
bool SeedFileList::set_peer_count(uint64_t size, const uint8_t* cid, int32_t count) {
    if (count < 0 || cid == nullptr)
        return false;
    const int64_t now = m_settings->steady_now();
    std::lock_guard<std::mutex> guard(m_lock);
    const int index = find_by_cid_locked(size, cid);
    if (index < 0)
        return false;
    SeedFileInfo& record = *m_seedfile_list[static_cast<size_t>(index)];
    record.m_peer_count = count;
    record.m_peer_count_time = static_cast<uint32_t>(now);
    return true;
}

// Each record decides by its own rule whether to close its file; the whole walk runs under m_lock.
void SeedFileList::check_idle_files() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& r : m_seedfile_list)
        r->close_if_idle();
}

// Writes one line per complete, in-service record with eight "{|}"-separated fields: movie id
// text, CID hex, GCID hex, escaped path, size, escaped VOD path, numeric movie id and VOD length.
// This is the layout load_from_seedfiles_dat reads back. The text is built under the lock and
// written afterwards through write_file_atomically, whose result is returned.
bool SeedFileList::dump_seedfiles(const std::string& path) const {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        text.reserve(m_seedfile_list.size() * 256);
        for (const auto& r : m_seedfile_list) {
            if (r->m_is_part_file || !r->m_in_service)
                continue;
            text += r->m_mid_text + "{|}" + r->m_cid_hex + "{|}" + r->gcid_hex() + "{|}" +
                    escape_line_field(r->m_path) + "{|}" + std::to_string(r->m_file_size) + "{|}" +
                    escape_line_field(r->m_vod_path) + "{|}" +
                    std::to_string(static_cast<uint32_t>(r->m_mid)) + "{|}" +
                    std::to_string(r->m_vod_length) + "\n";
        }
    }
    return write_file_atomically(path, text);
}

}  // namespace tarn
