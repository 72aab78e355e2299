#include "distserver/catalogue/SeedFileIdentifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/ChunkFanOut.h"
#include "common/DynamicConfiguration.h"
#include "common/Logging.h"
#include "common/Md5Twin.h"
#include "common/SequentialReader.h"
#include "common/Utility.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "split_info/SplitInfo.h"
#include "split_info/VodMd5File.h"
#include "split_info/VodUrl.h"

// These are the loader's messages, and operators know them under its name.
TARN_CLASS_LOGGER(SeedFileListLoader)

namespace tarn {
namespace {

constexpr const char* kMidText = "666";

// The path part of a VOD URL: from the first '/' after "scheme://host:port".
std::string vod_path_of(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = url.find('/', from);
    return slash == std::string::npos ? std::string() : url.substr(slash);
}

// Size and modification time: a file kept hashes belong to.
struct FileStamp {
    uint64_t size = 0;
    int64_t mtime_ns = -1;
    bool operator==(const FileStamp& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};

FileStamp stamp_of(int fd) {
    struct stat st {};
    FileStamp stamp;
    if (fstat(fd, &st) == 0) {
        stamp.size = static_cast<uint64_t>(st.st_size);
        stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return stamp;
}

FileStamp stamp_of(const std::string& path) {
    struct stat st {};
    FileStamp stamp;
    if (stat(path.c_str(), &st) == 0) {
        stamp.size = static_cast<uint64_t>(st.st_size);
        stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return stamp;
}

}  // namespace

struct SeedFileIdentifier::FilmHashes {
    std::string path;
    FileStamp stamp;
    bool gcid_ok = false;
    ContentId gcid{};
    std::vector<uint8_t> bcids;
    uint32_t block_num = 0;
    // The film's .vodmd5 file did not verify, so it is made anew from these.
    bool vod_regenerated = false;
    bool vod_ok = false;
    SplitInfo info;
    std::unique_ptr<VodMd5Builder> vod;
    bool md5_ok = false;
    uint8_t md5[kMd5Size] = {};
};

SeedFileIdentifier::SeedFileIdentifier(std::shared_ptr<const CatalogueSettings> settings,
                                       scanstat& progress)
    : m_settings(CatalogueSettings::checked(std::move(settings))), m_progress(progress) {}

SeedFileIdentifier::~SeedFileIdentifier() = default;

bool SeedFileIdentifier::needs_hashing(const std::string& path, uint64_t size) const {
    if (!file_exists(side_path(path, ".idx")) ||
        (!file_exists(side_path(path, ".vodmd5")) && could_have_vod_url(path)))
        return true;
    ContentId cid{};
    ContentId gcid{};
    uint64_t stored_size = 0;
    return !FileUtil::read_xcid_info(side_path(path, ".xcid"), cid.data(), kIdSize, gcid.data(),
                                     kIdSize, &stored_size) ||
           stored_size != size;
}

std::unique_ptr<SeedFileIdentifier::FilmHashes> SeedFileIdentifier::hash_file(
    const std::string& path, bool with_md5) {
    auto hashes = std::make_unique<FilmHashes>();
    hashes->path = path;
    SequentialReader reader;
    if (!reader.open(path)) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << path << "', errno=" << errno);
        return hashes;
    }
    hashes->stamp = stamp_of(reader.fd());
    const uint64_t size = reader.size();
    hashes->block_num = static_cast<uint32_t>(FileUtil::calc_bcid_block_count(size));

    GcidHasher gcid(size, &hashes->bcids, &m_progress);
    std::vector<ChunkConsumer*> stages{&gcid};
    if (is_media_file(path) && !verify_vod_file(path, side_path(path, ".vodmd5"))) {
        hashes->vod_regenerated = true;
        if (parse_split_info(reader.fd(), size, path, hashes->info)) {
            hashes->vod = std::make_unique<VodMd5Builder>(
                hashes->info, with_md5 && Md5Twin::vectorised(),
                [&progress = m_progress] { progress.next_block(); });
            if (*hashes->vod->empty_region() == '\0')
                stages.push_back(hashes->vod.get());
        }
    }
    // The whole file's MD5 comes with the VOD digests when there are any and the processor
    // computes both at once; else it runs on a thread of its own.
    const bool md5_with_vod = with_md5 && stages.size() == 2 && Md5Twin::vectorised();
    DigestConsumer md5(Digest::Kind::md5);
    if (with_md5 && !md5_with_vod)
        stages.push_back(&md5);

    const FanOutResult result = read_once(reader, size, stages, m_stop_check);
    if (result == FanOutResult::stopped) {
        LOG4CPLUS_INFO(logger(), "stopped reading '" << path << "' before its end.");
    } else if (result != FanOutResult::ok) {
        LOG4CPLUS_WARN(logger(),
                       "try to read '"
                           << path << "' whole, but "
                           << (result == FanOutResult::shrank ? "the file shrank" : "a read failed")
                           << ", errno=" << errno);
    }
    hashes->gcid_ok = gcid.final(hashes->gcid.data());
    if (with_md5 && result == FanOutResult::ok) {
        if (md5_with_vod) {
            hashes->md5_ok = hashes->vod->whole_md5(hashes->md5);
        } else {
            md5.final(hashes->md5);
            hashes->md5_ok = true;
        }
    }
    return hashes;
}

bool SeedFileIdentifier::hash_with_md5(const std::string& path, uint8_t md5[16]) {
    m_kept = hash_file(path, true);
    if (!m_kept->md5_ok)
        return false;
    memcpy(md5, m_kept->md5, kMd5Size);
    return true;
}

void SeedFileIdentifier::forget_hashes() {
    m_kept.reset();
}

bool SeedFileIdentifier::keeps_hashes_of(const std::string& path) const {
    return m_kept && m_kept->path == path;
}

std::unique_ptr<SeedFileIdentifier::FilmHashes> SeedFileIdentifier::take_hashes(
    const std::string& path) {
    std::unique_ptr<FilmHashes> kept = std::move(m_kept);
    if (kept && kept->path == path && kept->stamp == stamp_of(path))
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

bool SeedFileIdentifier::could_have_vod_url(const std::string& path) {
    if (!is_media_file(path))
        return false;
    SplitInfo info;
    if (!read_split_info(path, info))
        return false;
    // The .vodmd5 file needs all three regions, and the URL carries the offsets in 32 bits.
    constexpr uint64_t kMax32 = 0xFFFFFFFFu;
    return info.header_end > 0 && info.data_end > info.header_end &&
           info.file_size > info.data_end && info.header_end <= kMax32 &&
           info.tail_size <= kMax32 && info.data_end <= kMax32;
}

bool SeedFileIdentifier::has_side_files(const std::string& path) const {
    return file_exists(side_path(path, ".idx")) &&
           (!m_settings->only_media_file || file_exists(side_path(path, ".vodmd5")));
}

bool SeedFileIdentifier::has_movie_id(const std::string& path) const {
    const std::string index_path = side_path(path, ".idx");
    int32_t mid = 0;
    if (!SeedFileIndex::read_mid(index_path, mid)) {
        LOG4CPLUS_DEBUG(logger(), "failed to load seedfile index '" << index_path << "'.");
        return false;
    }
    return mid > 0;
}

std::unique_ptr<SeedFileInfo> SeedFileIdentifier::make_record(const std::string& mid_text,
                                                              const std::string& path,
                                                              uint64_t size, const Ids& ids) const {
    return std::make_unique<SeedFileInfo>(mid_text, path, size, ids.cid.data(), ids.gcid.data(),
                                          false, m_settings);
}

bool SeedFileIdentifier::make_system_dir() const {
    const std::string sys_dir = m_settings->system_file_path;
    if (sys_dir.empty() || dir_exists(sys_dir))
        return true;
    std::error_code ec;
    if (!std::filesystem::create_directories(sys_dir, ec)) {
        LOG4CPLUS_WARN(logger(), "seedfile directory not exists and cant't create,diretory is: '"
                                     << sys_dir << "' .and errno is:" << ec.value());
        return false;
    }
    LOG4CPLUS_DEBUG(logger(), "create directory success,directory is:" << sys_dir);
    return true;
}

std::unique_ptr<SeedFileInfo> SeedFileIdentifier::identify(const std::string& path, uint64_t size) {
    const std::string index_path = side_path(path, ".idx");
    const std::string vodmd5_path = side_path(path, ".vodmd5");
    const std::string xcid_path = side_path(path, ".xcid");
    if (!make_system_dir())
        return nullptr;

    Ids ids;
    bool created = false;
    // Only a film that can have a VOD URL ever gets a .vodmd5 file: its absence calls for a new
    // index for no other file, or big films would be hashed again at every start.
    if (!file_exists(index_path) || (!file_exists(vodmd5_path) && could_have_vod_url(path))) {
        LOG4CPLUS_DEBUG(logger(), "seed file index '"
                                      << index_path << "' not exists,or vod md5 file" << vodmd5_path
                                      << " not exist, try to create it.");
        if (!create_seedfile_index(path, ids)) {
            LOG4CPLUS_WARN(logger(), "failed to create seedfile index '" << index_path << "' by '"
                                                                         << path << "'.");
            return nullptr;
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
        ::unlink(index_path.c_str());
        ::unlink(xcid_path.c_str());
        if (!create_seedfile_index(path, ids)) {
            LOG4CPLUS_WARN(logger(), "failed to create 2seedfile index '" << index_path << "' by '"
                                                                          << path << "'.");
            return nullptr;
        }
        created = true;
        if (!FileUtil::read_xcid_info(xcid_path, ids.cid.data(), kIdSize, ids.gcid.data(), kIdSize,
                                      &stored_size) ||
            stored_size != size) {
            LOG4CPLUS_WARN(logger(), "read info from '" << xcid_path << "' failure again.");
            return nullptr;
        }
    }

    m_progress.set_scan_stat(3);
    SeedFileIndex index;
    if (!index.read(index_path)) {
        LOG4CPLUS_WARN(logger(), "failed to load seedfile index '" << index_path << "'.");
        return nullptr;
    }
    if (index.m_vod_url.empty() && !created && could_have_vod_url(path)) {
        LOG4CPLUS_WARN(logger(), "idx file:" << index_path
                                             << " unormal,url is null,so delete it ,regenerate "
                                                "idx file");
        ::unlink(index_path.c_str());
        if (!create_seedfile_index(path, ids) || !index.read(index_path)) {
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
    if (m_settings->dyna_conf != nullptr) {
        record->m_priority =
            std::clamp(m_settings->dyna_conf->get_int(path, "distfiles.pub.priority", 0), 0, 2);
    }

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

bool SeedFileIdentifier::create_seedfile_index(const std::string& path, Ids& ids) {
    m_progress.set_scan_stat(2);
    if (!file_exists(path)) {
        LOG4CPLUS_WARN(logger(), "'" << path << " is not a file!'");
        return false;
    }
    uint32_t len = kIdSize;
    if (FileUtil::calc_cid(path, ids.cid.data(), &len) != 0) {
        LOG4CPLUS_WARN(logger(), "failed to calculate CID of seedfile '" << path);
        return false;
    }
    LOG4CPLUS_DEBUG(logger(),
                    "CID of seedfile '" << path << "' is " << hex_encode(ids.cid.data(), kIdSize));
    // One read gives the GCID and, for a film whose .vodmd5 file does not verify, its VOD
    // digests; hash_with_md5 may have made that read already.
    std::unique_ptr<FilmHashes> hashes = take_hashes(path);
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
    if (!FileUtil::read_md5sum_file(path + ".md5", md5_text, sizeof md5_text)) {
        LOG4CPLUS_WARN(logger(), "failed to read md5sum of file '" << path);
    }

    auto record = make_record(kMidText, path, size, ids);
    bool wrong_file = false;
    if (is_media_file(path)) {
        LOG4CPLUS_DEBUG(logger(), path << " is vod file");
        const std::string vodmd5_path = side_path(path, ".vodmd5");
        SplitInfo info;
        bool ok;
        if (!hashes->vod_regenerated) {
            LOG4CPLUS_DEBUG(logger(),
                            "verify_vod_file success and vodmd5 file is :" << vodmd5_path);
            ok = read_split_info(path, info);
        } else {
            LOG4CPLUS_DEBUG(logger(), "verify_vod_file failed and vodmd5 file is :" << vodmd5_path);
            info = hashes->info;
            if (!hashes->vod) {
                ok = false;  // the film's header cannot be split: the old file stays
            } else if (*hashes->vod->empty_region() != '\0') {
                ok = VodMd5Builder::fail(
                    vodmd5_path, std::string("write ") + hashes->vod->empty_region() + " error : ");
            } else {
                ok = hashes->vod->write(vodmd5_path);
            }
        }
        std::string vod_path;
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
        record->m_mid = -2;
    } else if (m_settings->server_id_key.empty()) {
        LOG4CPLUS_WARN(logger(), "can not get server_id_key, so can not get movie_id'!");
    } else {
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
    if (!index.write(index_path, SeedFileIndex::Lines::kWithoutPubTimes)) {
        LOG4CPLUS_WARN(logger(), "can not open seed index file '"
                                     << index_path << "' in write mode.and errno is:" << errno);
        return false;
    }

    const std::string xcid_path = side_path(path, ".xcid");
    if (!file_exists(xcid_path)) {
        if (FileUtil::write_xcid_file(xcid_path, ids.cid.data(), ids.gcid.data(), bcids.data(),
                                      static_cast<int32_t>(block_num), size) == 0) {
            LOG4CPLUS_INFO(logger(), "successfully create xcid file ");
        }
    }
    return true;
}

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
    const MovieIdRequest& request =
        m_movie_id_request ? m_movie_id_request : m_settings->movie_id_request;
    if (!request) {
        LOG4CPLUS_WARN(logger(), "no movie registry client is available, movie id of '"
                                     << path << "' stays unknown");
        return -1;
    }
    return request(m_settings->server_id_key, vod_path, vod_url, cid_hex,
                   static_cast<uint32_t>(file_size & 0xFFFFFFFFu), vod_length, mid);
}

}  // namespace tarn
