/*
 * Decides whether a seed file found on disk must be hashed, and builds its catalogue record from
 * its side files (.idx, .xcid, .vodmd5) in the system directory, writing them anew when they are
 * missing, stale, or older than the file. judge() only looks; identify() renews the side files
 * when needed, loads the index, fills a SeedFileInfo and asks for a movie id when the record has
 * none. A file is read for its hashes once: a read made ahead by worker threads (expect_hashes,
 * collect_expected) or by hash_with_md5 is kept in m_kept, and create_seedfile_index takes it when
 * the path matches and the file's stamp has not changed. Movie ids come from the injected request
 * function, or else from the one in the settings.
 */
#include "distserver/catalogue/SeedFileIdentifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/AtomicFile.h"
#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/Text.h"
#include "common/UniqueFd.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileHashGroup.h"
#include "distserver/catalogue/SeedFileIdentifierWorkers.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "split_info/SplitInfo.h"
#include "split_info/VodMd5File.h"
#include "split_info/VodUrl.h"

// These are the loader's messages, and operators know them under its name.
TARN_CLASS_LOGGER(SeedFileListLoader)

namespace tarn {
namespace {

// Passed as the first argument of every record made here.
constexpr const char* kMidText = "666";

// The path part of a VOD URL: from the first '/' after "scheme://host:port".
std::string vod_path_of(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = url.find('/', from);
    return slash == std::string::npos ? std::string() : url.substr(slash);
}

}  // namespace

SeedFileIdentifier::SeedFileIdentifier(std::shared_ptr<const CatalogueSettings> settings,
                                       scanstat& progress)
    : m_settings(CatalogueSettings::checked(std::move(settings))), m_progress(progress) {}

SeedFileIdentifier::~SeedFileIdentifier() = default;

// Returns early with only `size` set when the index is missing, when a film that could have a VOD
// URL lacks its .vodmd5, or when the file changed after its .xcid; in every other case `hash` is
// decided from the .xcid.
SeedFileIdentifier::Verdict SeedFileIdentifier::judge(const std::string& path, uint64_t size,
                                                      bool quiet, bool index_seen) const {
    Verdict verdict;
    verdict.size = size;
    // index_seen lets a caller that has already found the index skip its existence check.
    if (!(index_seen || file_exists(side_path(path, ".idx"))) ||
        (!file_exists(side_path(path, ".vodmd5")) && could_have_vod_url(path, quiet)) ||
        changed_since_identified(path))
        return verdict;
    uint64_t stored_size = 0;
    // `hash` is true when the .xcid cannot be read or records another size (e.g. stored 1000 but
    // the file now has 1200); when it is false, ids holds the stored CID and GCID. quiet silences
    // the read's logging.
    verdict.hash =
        !FileUtil::read_xcid_info(side_path(path, ".xcid"), verdict.ids.cid.data(), kIdSize,
                                  verdict.ids.gcid.data(), kIdSize, &stored_size, !quiet) ||
        stored_size != size;
    return verdict;
}

// Always asks for the ids, with MD5 only on request; blocks are counted on m_progress, and
// m_stop_check can end the read between chunks.
std::unique_ptr<SeedFileHashes> SeedFileIdentifier::hash_file(const std::string& path,
                                                              bool with_md5) {
    auto hashes = std::make_unique<SeedFileHashes>(path, true, with_md5, is_media_file(path));
    hashes->progress = &m_progress;
    hash_seed_file(*hashes, m_stop_check);
    report_read(*hashes);
    return hashes;
}

void SeedFileIdentifier::report_read(SeedFileHashes& hashes) const {
    // `reported` makes each read log at most once, whether it came from the workers or was made
    // here.
    if (hashes.reported)
        return;
    hashes.reported = true;
    switch (hashes.read) {
        case SeedFileHashes::Read::ok:
            break;
        case SeedFileHashes::Read::open_failed:
            LOG4CPLUS_WARN(logger(),
                           "failed to open file '" << hashes.path << "', errno=" << hashes.error);
            break;
        case SeedFileHashes::Read::stopped:
            LOG4CPLUS_INFO(logger(), "stopped reading '" << hashes.path << "' before its end.");
            break;
        case SeedFileHashes::Read::read_error:
        case SeedFileHashes::Read::shrank:
            LOG4CPLUS_WARN(logger(), "try to read '" << hashes.path << "' whole, but "
                                                     << (hashes.read == SeedFileHashes::Read::shrank
                                                             ? "the file shrank"
                                                             : "a read failed")
                                                     << ", errno=" << hashes.error);
            break;
    }
}

// Only notes where the read of `path` will be; nothing is taken until collect_expected is called
// with the same path.
void SeedFileIdentifier::expect_hashes(const std::string& path, SeedFileIdentifierWorkers& workers,
                                       size_t index) {
    m_expected_path = path;
    m_expected_workers = &workers;
    m_expected_index = index;
}

void SeedFileIdentifier::collect_expected(const std::string& path) {
    // A call for another path leaves the expectation in place; a matching call clears it whether
    // or not the workers had a read.
    if (m_expected_workers == nullptr || m_expected_path != path)
        return;
    std::unique_ptr<SeedFileHashes> hashes = m_expected_workers->take(m_expected_index, m_progress);
    m_expected_workers = nullptr;
    m_expected_path.clear();
    if (hashes) {
        report_read(*hashes);
        // The read taken replaces whatever m_kept held.
        m_kept = std::move(hashes);
    }
}

bool SeedFileIdentifier::hash_with_md5(const std::string& path, uint8_t md5[16]) {
    collect_expected(path);
    // The kept read is reused only when it is for this path and included the whole MD5; otherwise
    // the file is read again with MD5, and that read replaces m_kept so create_seedfile_index can
    // take its GCID later.
    if (!m_kept || m_kept->path != path || !m_kept->want_md5)
        m_kept = hash_file(path, true);
    // False after a failed or stopped read, as md5_ok is then false.
    if (!m_kept->md5_ok)
        return false;
    memcpy(md5, m_kept->md5, kMd5Size);
    return true;
}

void SeedFileIdentifier::forget_hashes() {
    m_kept.reset();
    m_expected_workers = nullptr;
    m_expected_path.clear();
}

bool SeedFileIdentifier::keeps_hashes_of(const std::string& path) const {
    return m_kept && m_kept->path == path;
}

std::unique_ptr<SeedFileHashes> SeedFileIdentifier::take_hashes(const std::string& path) {
    collect_expected(path);
    // m_kept is emptied in every case, so a read is handed out at most once.
    std::unique_ptr<SeedFileHashes> kept = std::move(m_kept);
    // The read is given back only when it is for this path, includes the ids, ended ok and matches
    // the file's current stamp; e.g. a file written again since the read has a new mtime, gives
    // nullptr, and the caller reads it anew.
    if (kept && kept->path == path && kept->want_ids && kept->read == SeedFileHashes::Read::ok &&
        kept->stamp == stamp_of(path))
        return kept;
    return nullptr;
}

std::string SeedFileIdentifier::side_path(const std::string& path, const char* suffix) const {
    return FileUtil::side_file_path(m_settings->system_file_path, path, suffix);
}

bool SeedFileIdentifier::is_media_file(const std::string& path) {
    return ends_with_nocase(path, ".rmvb") || ends_with_nocase(path, ".wmv") ||
           ends_with_nocase(path, ".rm");
}

// With quiet, the header is parsed without logging from a descriptor opened with the content
// limit; otherwise read_split_info is used.
bool SeedFileIdentifier::could_have_vod_url(const std::string& path, bool quiet) {
    if (!is_media_file(path))
        return false;
    SplitInfo info;
    if (quiet) {
        const UniqueFd fd = open_regular_file(path, RegularFileLimit::kContent);
        if (!fd || !parse_split_info(fd.get(), file_size(fd.get()), path, info, /*report=*/false))
            return false;
    } else if (!read_split_info(path, info)) {
        return false;
    }
    // The .vodmd5 file needs all three regions, and the URL carries the offsets in 32 bits.
    constexpr uint64_t kMax32 = 0xFFFFFFFFu;
    // E.g. header_end 4096 with data_end at 5 GiB gives false, as 5 GiB does not fit in 32 bits.
    return info.header_end > 0 && info.data_end > info.header_end &&
           info.file_size > info.data_end && info.header_end <= kMax32 &&
           info.tail_size <= kMax32 && info.data_end <= kMax32;
}

bool SeedFileIdentifier::has_side_files(const std::string& path) const {
    // A .vodmd5 file is required only when the settings ask for media files only.
    return file_exists(side_path(path, ".idx")) &&
           (!m_settings->only_media_file || file_exists(side_path(path, ".vodmd5")));
}

std::unique_ptr<SeedFileInfo> SeedFileIdentifier::make_record(const std::string& mid_text,
                                                              const std::string& path,
                                                              uint64_t size, const Ids& ids) const {
    return std::make_unique<SeedFileInfo>(mid_text, path, size, ids.cid.data(), ids.gcid.data(),
                                          false, m_settings);
}

bool SeedFileIdentifier::make_system_dir() const {
    const std::string sys_dir = m_settings->system_file_path;
    // An empty path or an existing directory needs nothing done.
    if (sys_dir.empty() || dir_exists(sys_dir))
        return true;
    std::error_code ec;
    if (!std::filesystem::create_directories(sys_dir, ec)) {
        // The failure is both reported through report_refused_write and logged, and identify()
        // then gives no record.
        report_refused_write(sys_dir, ec.value());
        LOG4CPLUS_WARN(logger(), "seedfile directory not exists and cant't create,diretory is: '"
                                     << sys_dir << "' .and errno is:" << ec.value());
        return false;
    }
    LOG4CPLUS_DEBUG(logger(), "create directory success,directory is:" << sys_dir);
    return true;
}

bool SeedFileIdentifier::changed_since_identified(const std::string& path) const {
    struct stat file {};
    struct stat xcid {};
    // A missing file or .xcid counts as unchanged, which leaves those cases to the existence
    // checks.
    if (::stat(path.c_str(), &file) != 0 || ::stat(side_path(path, ".xcid").c_str(), &xcid) != 0)
        return false;
    auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    // ctime counts as well, because setting a file's mtime back still moves its ctime. E.g. file
    // mtime 80 s, ctime 100 s and .xcid mtime 90 s means the file changed.
    return std::max(ns(file.st_mtim), ns(file.st_ctim)) > ns(xcid.st_mtim);
}

bool SeedFileIdentifier::renew_side_files(const std::string& path, uint64_t size, Ids& ids,
                                          bool& created) {
    const std::string index_path = side_path(path, ".idx");
    const std::string vodmd5_path = side_path(path, ".vodmd5");
    const std::string xcid_path = side_path(path, ".xcid");
    // The side files are removed, so the checks below find them missing and write them anew.
    if (changed_since_identified(path)) {
        // The statistics and the movie id of the old file go with its side files.
        LOG4CPLUS_INFO(logger(), "seed file '" << path
                                               << "' changed after it was identified, identify "
                                                  "it anew.");
        // Unlink failures are ignored; a file that stays is judged by the checks that follow.
        for (const std::string& side : {index_path, xcid_path, vodmd5_path})
            ::unlink(side.c_str());
    }
    // Only a film that can have a VOD URL ever gets a .vodmd5 file: its absence calls for a new
    // index for no other file, or big films would be hashed again at every start.
    if (!file_exists(index_path) || (!file_exists(vodmd5_path) && could_have_vod_url(path))) {
        LOG4CPLUS_DEBUG(logger(), "seed file index '"
                                      << index_path << "' not exists,or vod md5 file" << vodmd5_path
                                      << " not exist, try to create it.");
        // `created` tells identify() that the index on disk is new and must be loaded again rather
        // than taken from the caller.
        if (!create_seedfile_index(path, ids)) {
            LOG4CPLUS_WARN(logger(), "failed to create seedfile index '" << index_path << "' by '"
                                                                         << path << "'.");
            return false;
        }
        created = true;
        LOG4CPLUS_INFO(logger(), "successfully create seedfile index '" << index_path << "' by '"
                                                                        << path << "'.");
    }

    uint64_t stored_size = 0;
    if (!FileUtil::read_xcid_info(xcid_path, ids.cid.data(), kIdSize, ids.gcid.data(), kIdSize,
                                  &stored_size) ||
        stored_size != size) {
        LOG4CPLUS_INFO(logger(), "read info from '" << xcid_path << "' failure, try to create it.");
        // The index is written over by the new one, not removed first: a withdrawal made
        // meanwhile must stay.
        ::unlink(xcid_path.c_str());
        // create_seedfile_index writes a .xcid only where none exists, which is why the stale one
        // was unlinked just above; the second read then checks what it wrote.
        if (!create_seedfile_index(path, ids)) {
            LOG4CPLUS_WARN(logger(), "failed to create 2seedfile index '" << index_path << "' by '"
                                                                          << path << "'.");
            return false;
        }
        created = true;
        if (!FileUtil::read_xcid_info(xcid_path, ids.cid.data(), kIdSize, ids.gcid.data(), kIdSize,
                                      &stored_size) ||
            stored_size != size) {
            // Fails even though `created` was set: the index was written but its ids cannot be
            // confirmed.
            LOG4CPLUS_WARN(logger(), "read info from '" << xcid_path << "' failure again.");
            return false;
        }
    }
    return true;
}

std::unique_ptr<SeedFileInfo> SeedFileIdentifier::identify(const std::string& path, uint64_t size,
                                                           const Verdict* known,
                                                           const SeedFileIndex* index_read) {
    // An index just read is in the directory, which therefore exists.
    if (index_read == nullptr && !make_system_dir())
        return nullptr;
    Ids ids;
    bool created = false;
    // The look the verdict took stands while the index is still there and the file has kept
    // its size: nothing else in the server writes the .xcid and .vodmd5 files.
    if (known != nullptr && !known->hash && known->size == size && index_read != nullptr)
        ids = known->ids;
    else if (!renew_side_files(path, size, ids, created))
        return nullptr;

    m_progress.set_scan_stat(3);
    const std::string index_path = side_path(path, ".idx");
    SeedFileIndex index;
    // A caller's index is used only if the side files were not written again just now; a new index
    // is read from disk.
    if (index_read != nullptr && !created) {
        index = *index_read;
    } else {
        const SeedFileIndex::Found found = index.find(index_path);
        // A withdrawn index keeps the file out and is only logged at info level.
        if (found == SeedFileIndex::Found::kWithdrawn) {
            LOG4CPLUS_INFO(logger(), "seed file '" << path << "' is withdrawn: its index '"
                                                   << index_path << "' is not a valid index.");
            return nullptr;
        }
        if (found != SeedFileIndex::Found::kIndex) {
            LOG4CPLUS_WARN(logger(), "failed to load seedfile index '" << index_path << "'.");
            return nullptr;
        }
    }
    // An index with no VOD URL for a film that could have one is written once more and loaded
    // again; a just-written index is not written again.
    if (index.m_vod_url.empty() && !created && could_have_vod_url(path)) {
        LOG4CPLUS_WARN(logger(), "idx file:" << index_path
                                             << " unormal,url is null,so delete it ,regenerate "
                                                "idx file");
        if (!create_seedfile_index(path, ids) ||
            index.find(index_path) != SeedFileIndex::Found::kIndex) {
            LOG4CPLUS_WARN(logger(), "failed to create 2seedfile index '" << index_path << "' by '"
                                                                          << path << "'.");
            return nullptr;
        }
    }
    LOG4CPLUS_INFO(logger(), "read vod_url '" << index.m_vod_url << "'");
    const std::string vod_path = vod_path_of(index.m_vod_url);
    LOG4CPLUS_DEBUG(logger(), "save to  vod_url '" << vod_path << "'");

    std::unique_ptr<SeedFileInfo> record = make_record(kMidText, path, size, ids);
    record->m_stat.m_total_p2p40_uploaded = index.m_total_p2p40_uploaded;
    record->m_stat.m_total_p2p50_uploaded = index.m_total_p2p50_uploaded;
    record->m_pub_first_time = index.m_pub_first_time;
    record->m_pub_last_time = index.m_pub_last_time;
    record->m_vod_path = vod_path;
    record->m_vod_length = index.m_vod_length;
    record->m_mid = index.m_mid;
    // E.g. a configured priority of 5 becomes 2, and -1 becomes 0.
    if (m_settings->dyna_conf != nullptr) {
        record->m_priority =
            std::clamp(m_settings->dyna_conf->get_int(path, "distfiles.pub.priority", 0), 0, 2);
    }

    // The VOD length is taken from the header only when the index recorded none.
    if (record->m_vod_length == 0 && is_media_file(path)) {
        SplitInfo info;
        if (read_split_info(path, info)) {
            record->m_vod_length = vod_length(info);
        } else {
            LOG4CPLUS_WARN(logger(), "failed to read splite info from 22 '" << path << "'");
        }
    }

    if (record->m_mid < 1) {
        const std::string url = record->vod_url();
        if (m_settings->server_id_key.empty() || url.empty()) {
            LOG4CPLUS_WARN(logger(),
                           "can not get server_id_key, or can not get vod url, so can "
                           "not get movie_id'!");
        } else {
            // mid starts at the record's value, so a request that does not set it, as when no
            // client exists, leaves the record as it was; save_index runs whatever the result.
            int32_t mid = record->m_mid;
            const int ret = request_movie_id(path, record->m_vod_path, url, record->m_cid_hex, size,
                                             record->m_vod_length, mid);
            record->m_mid = mid;
            record->save_index();
            LOG4CPLUS_DEBUG(logger(),
                            "get_mid_of_movie ret:" << ret << ",get mid  ':" << record->m_mid);
        }
    }
    return record;
}

// CID first, then GCID, BCIDs and VOD digests from a single read of the file, then the .vodmd5,
// the movie id, the index without publication times, and the .xcid if missing. False when the CID,
// the GCID or the index write fails, or the file is withdrawn.
bool SeedFileIdentifier::create_seedfile_index(const std::string& path, Ids& ids) {
    m_progress.set_scan_stat(2);
    if (!file_exists(path)) {
        LOG4CPLUS_WARN(logger(), "'" << path << " is not a file!'");
        return false;
    }
    // len holds the buffer size in and the CID length out.
    uint32_t len = kIdSize;
    if (FileUtil::calc_cid(path, ids.cid.data(), &len) != 0) {
        LOG4CPLUS_WARN(logger(), "failed to calculate CID of seedfile '" << path);
        return false;
    }
    LOG4CPLUS_DEBUG(logger(),
                    "CID of seedfile '" << path << "' is " << hex_encode(ids.cid.data(), kIdSize));
    // One read gives the GCID and, for a film, its VOD digests; hash_with_md5 or the workers
    // may have made that read already.
    std::unique_ptr<SeedFileHashes> hashes = take_hashes(path);
    // Read without MD5: only the ids and the VOD digests are needed here.
    if (!hashes)
        hashes = hash_file(path, false);
    if (!hashes->gcid_ok) {
        LOG4CPLUS_WARN(logger(), "failed to calculate GCID of seedfile '" << path);
        return false;
    }
    ids.gcid = hashes->gcid;
    const std::vector<uint8_t>& bcids = hashes->bcids;
    const uint32_t block_num = hashes->block_num;
    LOG4CPLUS_DEBUG(
        logger(), "GCID of seedfile '" << path << "' is " << hex_encode(ids.gcid.data(), kIdSize));
    const uint64_t size = file_size(path);
    const std::string index_path = side_path(path, ".idx");
    // The sidecar's digest is not kept in the index; a file without one is only reported.
    char md5_text[33] = {0};
    if (!FileUtil::read_md5sum_file(FileUtil::md5_file_path(path), md5_text, sizeof md5_text)) {
        LOG4CPLUS_WARN(logger(), "failed to read md5sum of file '" << path);
    }

    auto record = make_record(kMidText, path, size, ids);
    bool wrong_file = false;
    if (is_media_file(path)) {
        LOG4CPLUS_DEBUG(logger(), path << " is vod file");
        const std::string vodmd5_path = side_path(path, ".vodmd5");
        SplitInfo info;
        bool ok;
        // A .vodmd5 that verifies is kept and the header is read again; otherwise the split info
        // comes from the read above.
        if (verify_vod_file(path, vodmd5_path)) {
            LOG4CPLUS_DEBUG(logger(),
                            "verify_vod_file success and vodmd5 file is :" << vodmd5_path);
            ok = read_split_info(path, info);
        } else {
            LOG4CPLUS_DEBUG(logger(), "verify_vod_file failed and vodmd5 file is :" << vodmd5_path);
            info = hashes->info;
            if (!hashes->vod_parsed) {
                // The header was parsed without a word while hashing; parsed again, it says
                // why it cannot be split. The old .vodmd5 file stays.
                ok = read_split_info(path, info);
            } else if (*hashes->vod->empty_region() != '\0') {
                // ok takes the result of fail(), whose message names the region that got no data.
                ok = VodMd5Builder::fail(
                    vodmd5_path, std::string("write ") + hashes->vod->empty_region() + " error : ");
            } else {
                // Writes the VOD digests gathered during the read.
                ok = hashes->vod->write(vodmd5_path);
            }
        }
        std::string vod_path;
        // A film without a usable split or VOD path is marked a wrong file, and no movie id is
        // asked for it.
        if (ok && make_vod_path(ids.cid.data(), ids.gcid.data(), info, path, vod_path)) {
            LOG4CPLUS_INFO(logger(), "success to read splite info from  '" << path);
            record->m_vod_length = vod_length(info);
            record->m_vod_path = vod_path;
        } else {
            LOG4CPLUS_WARN(logger(), "failed to read splite info from  '" << path);
            wrong_file = true;
        }
    }

    const std::string vod_url = record->vod_url();
    if (wrong_file) {
        LOG4CPLUS_WARN(logger(), path << " is a wrong file, so mid is -2!");
        // -2 marks a wrong file in the index.
        record->m_mid = -2;
    } else if (m_settings->server_id_key.empty()) {
        LOG4CPLUS_WARN(logger(), "can not get server_id_key, so can not get movie_id'!");
    } else {
        // Starts at 0, so when request_movie_id returns -1 with no client, the index records 0.
        int32_t mid = 0;
        const int ret = request_movie_id(path, record->m_vod_path, vod_url, record->m_cid_hex, size,
                                         record->m_vod_length, mid);
        record->m_mid = mid;
        LOG4CPLUS_DEBUG(logger(), "get_mid_of_movie ret:" << ret << ",get movie id:" << mid);
    }

    m_progress.next_block();
    LOG4CPLUS_INFO(logger(), "vod_url: '" << vod_url << "'!");
    // A new index starts the statistics from zero; the publication times come with the first
    // save of the record.
    SeedFileIndex index;
    index.m_cid_hex = record->m_cid_hex;
    index.m_gcid_hex = record->gcid_hex();
    index.m_down_url = record->download_url();
    index.m_vod_url = vod_url;
    index.m_vod_length = record->m_vod_length;
    index.m_mid = record->m_mid;
    // The statistics start from zero; a withdrawal made during the read leaves the index file as
    // it is.
    switch (index.write(index_path, SeedFileIndex::Lines::kWithoutPubTimes)) {
        case SeedFileIndex::Written::kDone:
            break;
        case SeedFileIndex::Written::kWithdrawn:
            // Withdrawn while it was read: the file stays out.
            LOG4CPLUS_INFO(logger(), "seed file '" << path << "' was withdrawn while it was "
                                                   << "identified, its index '" << index_path
                                                   << "' is left as it is.");
            return false;
        case SeedFileIndex::Written::kFailed:
            LOG4CPLUS_WARN(logger(), "can not open seed index file '"
                                         << index_path << "' in write mode.and errno is:" << errno);
            return false;
    }

    const std::string xcid_path = side_path(path, ".xcid");
    // An existing .xcid is left as it is. A failed write does not change the result, and the next
    // read of the .xcid in renew_side_files finds it missing and fails.
    if (!file_exists(xcid_path)) {
        if (FileUtil::write_xcid_file(xcid_path, ids.cid.data(), ids.gcid.data(), bcids.data(),
                                      static_cast<int32_t>(block_num), size) == 0) {
            LOG4CPLUS_INFO(logger(), "successfully create xcid file ");
        }
    }
    return true;
}

// Fills in the VOD length and movie id of a record that came from a list; it fails only when the
// header cannot be read, and otherwise saves the index even with no server key.
bool SeedFileIdentifier::complete_listed_record(SeedFileInfo& record) {
    SplitInfo info;
    if (!read_split_info(record.m_path, info)) {
        LOG4CPLUS_WARN(logger(), "failed to read splite info from 22 '" << record.m_path << "'");
        return false;
    }
    record.m_vod_length = vod_length(info);
    if (m_settings->server_id_key.empty()) {
        LOG4CPLUS_WARN(logger(), "can not get server_id_key, so can not get move id!");
    } else {
        int32_t mid = 0;
        const std::string url = record.vod_url();
        const int ret = request_movie_id(record.m_path, record.m_vod_path, url, record.m_cid_hex,
                                         record.m_file_size, record.m_vod_length, mid);
        record.m_mid = mid;
        LOG4CPLUS_DEBUG(logger(), "get_mid_of_movie ret:" << ret << ", movie_len"
                                                          << record.m_vod_length << "'mid:" << mid
                                                          << ", save vod_url:" << url);
    }
    record.save_index();
    return true;
}

int SeedFileIdentifier::request_movie_id(const std::string& path, const std::string& vod_path,
                                         const std::string& vod_url, const std::string& cid_hex,
                                         uint64_t file_size, uint32_t vod_length, int32_t& mid) {
    // An injected request wins over the one in the settings.
    const MovieIdRequest& request =
        m_movie_id_request ? m_movie_id_request : m_settings->movie_id_request;
    if (!request) {
        LOG4CPLUS_WARN(logger(), "no movie registry client is available, movie id of '"
                                     << path << "' stays unknown");
        // mid is left untouched on this path.
        return -1;
    }
    // Only the low 32 bits of the size are sent: e.g. 4294967306 (4 GiB plus 10 bytes) goes as 10.
    return request(m_settings->server_id_key, vod_path, vod_url, cid_hex,
                   static_cast<uint32_t>(file_size & 0xFFFFFFFFu), vod_length, mid);
}

}  // namespace tarn
