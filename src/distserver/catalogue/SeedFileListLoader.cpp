#include "distserver/catalogue/SeedFileListLoader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/AtomicFile.h"
#include "common/ConfigReader.h"
#include "common/DynamicConfiguration.h"
#include "common/FileUrl.h"
#include "common/Logging.h"
#include "common/Utility.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/MoveFile.h"
#include "split_info/SplitInfo.h"
#include "split_info/VodMd5File.h"
#include "split_info/VodUrl.h"

TARN_CLASS_LOGGER(SeedFileListLoader)

namespace tarn {
namespace {

constexpr uint64_t kMinSeedFileSize = 262144;
constexpr const char* kMidText = "666";

int two_digits(const std::string& s, size_t pos) {
    if (pos + 2 > s.size())
        return -1;
    if (!isdigit(static_cast<unsigned char>(s[pos])) ||
        !isdigit(static_cast<unsigned char>(s[pos + 1]))) {
        return -1;
    }
    return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

// The path part of a VOD URL: from the first '/' after "scheme://host:port".
std::string vod_path_of(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t slash = url.find('/', from);
    return slash == std::string::npos ? std::string() : url.substr(slash);
}

std::string dir_of_list_entry(const std::string& entry) {
    return normalize_dir(trim(entry));
}

}  // namespace

int64_t parse_time_string(const std::string& text) {
    if (text.size() < 8)
        return 0;
    const std::string digits = text.substr(0, 8);
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        LOG4CPLUS_WARN(logger(), "invalid time string: " << text);
        return 0;
    }
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = std::atoi(digits.substr(0, 4).c_str());
    tm.tm_mon = std::atoi(digits.substr(4, 2).c_str());
    tm.tm_mday = std::atoi(digits.substr(6, 2).c_str());
    if (tm.tm_year == 0 || tm.tm_mon == 0 || tm.tm_mday == 0) {
        LOG4CPLUS_WARN(logger(), "invalid time string: " << text);
        return 0;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_hour = 12;
    if (text.size() >= 13 && text[8] == ' ') {
        // "HHMM", or "HH:MM:SS" as the index files write it.
        const bool colons = text[11] == ':';
        const int hour = two_digits(text, 9);
        const int minute = two_digits(text, colons ? 12 : 11);
        const int second = colons ? two_digits(text, 15) : 0;
        if (hour >= 0 && minute >= 0) {
            tm.tm_hour = hour;
            tm.tm_min = minute;
            tm.tm_sec = second > 0 ? second : 0;
        }
    }
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    return t < 0 ? 0 : static_cast<int64_t>(t);
}

uint64_t parse_size_with_unit(const std::string& text) {
    const std::string s = trim(text);
    size_t i = 0;
    uint64_t value = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
        value = value * 10 + static_cast<uint64_t>(s[i] - '0');
        ++i;
    }
    if (i < s.size()) {
        switch (toupper(static_cast<unsigned char>(s[i]))) {
            case 'K':
                value *= 1024ULL;
                break;
            case 'M':
                value *= 1048576ULL;
                break;
            case 'G':
                value *= 1073741824ULL;
                break;
            default:
                break;
        }
    }
    return value;
}

bool ScanRounds::finish_pass(size_t count) {
    ++m_passes;
    bool more = true;
    if (m_passes == 1) {
        m_best = m_current;
    } else if (count == m_previous) {
        m_best = m_current;
        more = false;
    } else if (count > m_previous) {
        m_best = m_current;
    }
    m_previous = count;
    do {
        m_current = (m_current + 1) % 3;
    } while (m_current == m_best);
    return more && m_passes < m_max_passes;
}

SeedFileListLoader::SeedFileListLoader(std::shared_ptr<const CatalogueSettings> settings,
                                       scanstat& progress)
    : m_settings(CatalogueSettings::checked(std::move(settings))), m_progress(progress) {}

std::string SeedFileListLoader::side_path(const std::string& path, const char* suffix) const {
    return FileUtil::side_file_path(m_settings->system_file_path, path, suffix);
}

bool SeedFileListLoader::is_media_file(const std::string& path) const {
    return ends_with_nocase(path, ".rmvb") || ends_with_nocase(path, ".wmv") ||
           ends_with_nocase(path, ".rm");
}

bool SeedFileListLoader::gets_split_info(const std::string& path) const {
    if (!is_media_file(path))
        return false;
    SplitInfo info;
    return read_split_info(path, info);
}

bool SeedFileListLoader::load_catalogue(SeedFileList& seeds, SeedFileList& candidates) {
    const CatalogueSettings& s = *m_settings;
    bool loaded = load_from_seedfilelist(s.seedfile_list_sheet, seeds, candidates);
    if (!s.load_from_file) {
        if (load_dir_seedfiles(s.seedfile_dir_list, s.exclude_dir_list, seeds, candidates,
                               s.dir_load_recursive, s.checkmd5_enabled)) {
            loaded = true;
        }
        LOG4CPLUS_INFO(logger(), "total loaded " << seeds.size() << " seedfiles and "
                                                 << candidates.size() << " candidate files.");
    } else {
        LOG4CPLUS_INFO(logger(), "load from seedfiles.dat");
        if (load_from_seedfiles_dat(seeds)) {
            LOG4CPLUS_INFO(logger(), "load from seedfiles.dat success");
            loaded = true;
        } else {
            LOG4CPLUS_INFO(logger(), "load from seedfiles.dat faiure");
        }
    }
    return loaded;
}

bool SeedFileListLoader::load_from_seedfilelist(const std::string& sheet_path, SeedFileList& seeds,
                                                SeedFileList& candidates) {
    std::ifstream in(sheet_path);
    if (!in) {
        LOG4CPLUS_DEBUG(logger(), "failed to load seed file list sheet '" << sheet_path << "'.");
        return false;
    }
    // One row per line, columns separated by tabs: path, start time, stop time.
    int count = 0;
    int row = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++row;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (trim(line).empty() || line[0] == '#')
            continue;
        const std::vector<std::string> columns = split(line, "\t");
        if (columns.size() < 3) {
            LOG4CPLUS_WARN(logger(), "only " << columns.size() << " columns found at row #" << row);
            continue;
        }
        if (load_seedfile(trim(columns[0]), parse_time_string(trim(columns[1])),
                          parse_time_string(trim(columns[2])), true, seeds, candidates)) {
            ++count;
        }
    }
    LOG4CPLUS_INFO(logger(), "successfully loaded " << count << " seed files from seedfilelist.");
    return true;
}

void SeedFileListLoader::scan_dir(const std::string& dir, const std::vector<std::string>& excluded,
                                  bool recursive, bool check_md5, std::vector<ScanEntry>& out,
                                  std::vector<uint64_t>& visited) {
    LOG4CPLUS_DEBUG(logger(), "try to iterate  seedfiles in dir '" << dir << "' ...");
    struct stat dir_st;
    if (::stat(dir.c_str(), &dir_st) == 0) {
        // A directory reached twice (through a link) would be scanned forever.
        const uint64_t key = (static_cast<uint64_t>(dir_st.st_dev) << 40) ^ dir_st.st_ino;
        if (std::find(visited.begin(), visited.end(), key) != visited.end())
            return;
        visited.push_back(key);
    }
    ConfigReader dir_conf;
    if (file_exists(dir + "distfiles.conf") && dir_conf.load(dir + "distfiles.conf")) {
        const int32_t flag = dir_conf.get_int("checkmd5.enabled", -1);
        if (flag != -1)
            check_md5 = flag == 1;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        LOG4CPLUS_WARN(logger(), "can not iterate dir '" << dir << "', errno=" << errno);
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
        errno = 0;
    }
    if (errno != 0)
        LOG4CPLUS_WARN(logger(), ":FindNextFile error:" << errno);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        LOG4CPLUS_DEBUG(logger(), "scan file: " << name);
        const std::string path = dir + name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!recursive)
                continue;
            const std::string sub = normalize_dir(path);
            if (std::find(excluded.begin(), excluded.end(), sub) != excluded.end()) {
                LOG4CPLUS_INFO(logger(), "load_seedfiles exclude dirpath " << sub);
                continue;
            }
            scan_dir(sub, excluded, recursive, check_md5, out, visited);
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        if (static_cast<uint64_t>(st.st_size) < kMinSeedFileSize) {
            LOG4CPLUS_INFO(logger(), "file '" << path << "' is not valid seed file, skip it.");
            continue;
        }
        if (m_settings->only_media_file && !is_media_file(path)) {
            LOG4CPLUS_DEBUG(logger(), "seed file '" << path << "' is not media file.");
            continue;
        }
        LOG4CPLUS_DEBUG(logger(), "file '" << path << "' is added to possible seedfile list.");
        ScanEntry entry;
        entry.path = path;
        entry.check_md5 = check_md5;
        out.push_back(std::move(entry));
    }
}

bool SeedFileListLoader::load_dir_seedfiles(const std::string& dir_list,
                                            const std::string& exclude_list, SeedFileList& seeds,
                                            SeedFileList& candidates, bool recursive,
                                            bool check_md5) {
    std::vector<std::string> dirs;
    for (const std::string& entry : split(dir_list, ";")) {
        if (!trim(entry).empty())
            dirs.push_back(dir_of_list_entry(entry));
    }
    std::vector<std::string> excluded;
    for (const std::string& entry : split(exclude_list, ";")) {
        if (!trim(entry).empty())
            excluded.push_back(dir_of_list_entry(entry));
    }

    std::vector<ScanEntry> filename_list[3];
    ScanRounds rounds(m_settings->max_reload_times);
    for (;;) {
        std::vector<ScanEntry>& current = filename_list[rounds.next_list()];
        current.clear();
        const auto started = std::chrono::steady_clock::now();
        for (const std::string& dir : dirs) {
            if (std::find(excluded.begin(), excluded.end(), dir) != excluded.end()) {
                LOG4CPLUS_INFO(logger(), "load_dir_seedfiles exclude dirpath " << dir);
                continue;
            }
            std::vector<uint64_t> visited;
            scan_dir(dir, excluded, recursive, check_md5, current, visited);
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        LOG4CPLUS_INFO(logger(), "loaddir use time " << ms << "ms");
        if (!rounds.finish_pass(current.size()))
            break;
    }
    m_last_scan_passes = rounds.passes();
    LOG4CPLUS_INFO(logger(), "max_num " << rounds.best());
    std::vector<ScanEntry>& best = filename_list[rounds.best()];

    LOG4CPLUS_DEBUG(logger(), "filename_list.size():" << best.size());
    int need_scan = 0;
    for (ScanEntry& entry : best) {
        entry.needs_mid = !index_has_mid(side_path(entry.path, ".idx"));
        if (entry.needs_mid)
            ++need_scan;
    }
    LOG4CPLUS_DEBUG(logger(), "need_scan_file_num " << need_scan);
    m_progress.set_scan_stat2(1, need_scan);

    DynamicConfiguration* dyna = m_settings->dyna_conf;
    int position = 0;
    for (const ScanEntry& entry : best) {
        if (entry.check_md5 && !check_md5sum(entry.path))
            continue;
        LOG4CPLUS_DEBUG(logger(), "before add_dyna_conf_file");
        int32_t active = -1;
        std::string start = "0000";
        std::string stop = "0000";
        if (dyna != nullptr) {
            dyna->add(entry.path, true);
            active = dyna->get_int(entry.path, "distfiles.pub.active", -1);
            start = dyna->get_string(entry.path, "distfiles.pub.starttime", "0000");
            stop = dyna->get_string(entry.path, "distfiles.pub.stoptime", "0000");
        }
        LOG4CPLUS_DEBUG(logger(), "distfile : " << entry.path << " and active = " << active);
        m_progress.set_scan_file(position, entry.path);
        load_seedfile(entry.path, parse_time_string(start), parse_time_string(stop), active == 1,
                      seeds, candidates);
        LOG4CPLUS_DEBUG(logger(), "after add_seedfile!");
        if (entry.needs_mid && position < need_scan - 1)
            ++position;
        LOG4CPLUS_DEBUG(logger(), "after countidex++!");
    }
    return true;
}

bool SeedFileListLoader::index_has_mid(const std::string& index_path) const {
    ConfigReader index;
    if (!file_exists(index_path) || !index.load(index_path)) {
        LOG4CPLUS_DEBUG(logger(), "failed to load seedfile index '" << index_path << "'.");
        return false;
    }
    return index.get_int("mid", 0) > 0;
}

bool SeedFileListLoader::read_index(const std::string& index_path, IndexData& data) const {
    ConfigReader index;
    if (!index.load(index_path))
        return false;
    data.total_p2p40 = parse_size_with_unit(index.get_string("total_p2p40_uploaded", "0"));
    data.total_p2p50 = parse_size_with_unit(index.get_string("total_p2p50_uploaded", "0"));
    data.pub_first_time = parse_time_string(index.get_string("pub_first_time", "0000"));
    data.pub_last_time = parse_time_string(index.get_string("pub_last_time", "0000"));
    data.vod_url = index.get_string("vod_url", "");
    data.vod_length = static_cast<uint32_t>(index.get_int("vod_length", 0));
    data.mid = index.get_int("mid", 0);
    return true;
}

void SeedFileListLoader::move_out_of_service(const std::string& path) const {
    const std::string& dir_setting = m_settings->timeout_file_dir;
    if (dir_setting.empty())
        return;
    const std::string dir = normalize_dir(dir_setting);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string target = dir + base_name(path);
    if (!move_file_replace(path, target)) {
        LOG4CPLUS_WARN(logger(), "failed to remove file '" << path << "', errno=" << errno);
        return;
    }
    for (const char* companion : {".idx", ".xcid", ".conf"}) {
        if (file_exists(path + companion))
            move_file_replace(path + companion, target + companion);
    }
    for (const char* suffix : {".idx", ".xcid", ".vodmd5"}) {
        const std::string side = side_path(path, suffix);
        if (file_exists(side))
            move_file_replace(side, dir + base_name(side));
    }
}

std::unique_ptr<SeedFileInfo> SeedFileListLoader::make_record(const std::string& mid_text,
                                                              const std::string& path,
                                                              uint64_t size, const Ids& ids) const {
    return std::make_unique<SeedFileInfo>(mid_text, path, size, ids.cid.data(), ids.gcid.data(),
                                          false, m_settings);
}

bool SeedFileListLoader::load_seedfile(const std::string& path, int64_t start_time,
                                       int64_t stop_time, bool active, SeedFileList& seeds,
                                       SeedFileList& candidates) {
    if (path.empty())
        return false;
    if (m_settings->only_media_file && !is_media_file(path)) {
        LOG4CPLUS_DEBUG(logger(), "seed file '" << path << "' is not media file.");
        return false;
    }
    if (!file_exists(path)) {
        LOG4CPLUS_WARN(logger(), "seed file '" << path << "' not exists.");
        return false;
    }
    const uint64_t size = file_size(path);
    m_progress.set_block_num(static_cast<int32_t>(FileUtil::calc_bcid_block_count(size)));

    bool published = active;
    if (start_time != 0 && stop_time != 0) {
        const int64_t now = m_settings->now();
        if (now < start_time || now > stop_time) {
            LOG4CPLUS_WARN(logger(), "seed file '" << path << "' is out of service time ["
                                                   << start_time << "," << stop_time << "].");
            published = false;
            move_out_of_service(path);
            if (!file_exists(path))
                return false;
        }
    }

    const std::string index_path = side_path(path, ".idx");
    const std::string vodmd5_path = side_path(path, ".vodmd5");
    const std::string xcid_path = side_path(path, ".xcid");
    const std::string sys_dir = m_settings->system_file_path;
    if (!sys_dir.empty() && !dir_exists(sys_dir)) {
        std::error_code ec;
        if (!std::filesystem::create_directories(sys_dir, ec)) {
            LOG4CPLUS_WARN(logger(),
                           "seedfile directory not exists and cant't create,diretory is: '"
                               << sys_dir << "' .and errno is:" << ec.value());
            return false;
        }
        LOG4CPLUS_DEBUG(logger(), "create directory success,directory is:" << sys_dir);
    }

    Ids ids;
    bool created = false;
    // A file that never gets split information never gets a .vodmd5 file either: its absence
    // only calls for a new index when the file is a film.
    if (!file_exists(index_path) || (!file_exists(vodmd5_path) && gets_split_info(path))) {
        LOG4CPLUS_DEBUG(logger(), "seed file index '"
                                      << index_path << "' not exists,or vod md5 file" << vodmd5_path
                                      << " not exist, try to create it.");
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
        ::unlink(index_path.c_str());
        ::unlink(xcid_path.c_str());
        if (!create_seedfile_index(path, ids)) {
            LOG4CPLUS_WARN(logger(), "failed to create 2seedfile index '" << index_path << "' by '"
                                                                          << path << "'.");
            return false;
        }
        created = true;
        if (!FileUtil::read_xcid_info(xcid_path, ids.cid.data(), kIdSize, ids.gcid.data(), kIdSize,
                                      &stored_size) ||
            stored_size != size) {
            LOG4CPLUS_WARN(logger(), "read info from '" << xcid_path << "' failure again.");
            return false;
        }
    }

    m_progress.set_scan_stat(3);
    IndexData index;
    if (!read_index(index_path, index)) {
        LOG4CPLUS_WARN(logger(), "failed to load seedfile index '" << index_path << "'.");
        return false;
    }
    if (index.vod_url.empty() && !created && gets_split_info(path)) {
        LOG4CPLUS_WARN(logger(), "idx file:" << index_path
                                             << " unormal,url is null,so delete it ,regenerate "
                                                "idx file");
        ::unlink(index_path.c_str());
        if (!create_seedfile_index(path, ids) || !read_index(index_path, index)) {
            LOG4CPLUS_WARN(logger(), "failed to create 2seedfile index '" << index_path << "' by '"
                                                                          << path << "'.");
            return false;
        }
    }
    LOG4CPLUS_INFO(logger(), "read vod_url '" << index.vod_url << "'");
    const std::string vod_path = vod_path_of(index.vod_url);
    LOG4CPLUS_DEBUG(logger(), "save to  vod_url '" << vod_path << "'");

    std::unique_ptr<SeedFileInfo> record = make_record(kMidText, path, size, ids);
    record->m_stat.m_total_p2p40_uploaded = index.total_p2p40;
    record->m_stat.m_total_p2p50_uploaded = index.total_p2p50;
    record->m_pub_first_time = index.pub_first_time;
    record->m_pub_last_time = index.pub_last_time;
    record->m_vod_path = vod_path;
    record->m_vod_length = index.vod_length;
    record->m_mid = index.mid;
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

    SeedFileList& target = published ? seeds : candidates;
    return target.add_seedfile(std::move(record), true);
}

bool SeedFileListLoader::create_seedfile_index(const std::string& path, Ids& ids) {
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
    std::vector<uint8_t> bcids;
    uint32_t block_num = 0;
    len = kIdSize;
    if (FileUtil::calc_gcid(path, ids.gcid.data(), &len, &block_num, &bcids, &m_progress) != 0) {
        LOG4CPLUS_WARN(logger(), "failed to calculate GCID of seedfile '" << path);
        return false;
    }
    LOG4CPLUS_DEBUG(
        logger(), "GCID of seedfile '" << path << "' is " << hex_encode(ids.gcid.data(), kIdSize));
    const uint64_t size = file_size(path);
    const std::string index_path = side_path(path, ".idx");

    auto record = make_record(kMidText, path, size, ids);
    bool wrong_file = false;
    if (is_media_file(path)) {
        LOG4CPLUS_DEBUG(logger(), path << " is vod file");
        const std::string vodmd5_path = side_path(path, ".vodmd5");
        SplitInfo info;
        bool ok;
        if (verify_vod_file(path, vodmd5_path)) {
            LOG4CPLUS_DEBUG(logger(),
                            "verify_vod_file success and vodmd5 file is :" << vodmd5_path);
            ok = read_split_info(path, info);
        } else {
            LOG4CPLUS_DEBUG(logger(), "verify_vod_file failed and vodmd5 file is :" << vodmd5_path);
            ok = generate_split_info(path, info, vodmd5_path);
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
    const std::string text =
        "## DO NOT MODIFY THIS FILE!!\n"
        "CID=" +
        record->m_cid_hex + "\n" + "GCID=" + record->gcid_hex() + "\n" +
        "total_p2p40_uploaded=0\n"
        "total_p2p50_uploaded=0\n"
        "down_url=" +
        record->download_url() + "\n" + "vod_url=" + vod_url + "\n" +
        "vod_length=" + std::to_string(record->m_vod_length) + "\n" +
        "mid=" + std::to_string(record->m_mid) + "\n";
    if (!write_file_atomically(index_path, text)) {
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

bool SeedFileListLoader::check_md5sum(const std::string& path) {
    const std::string md5_path = path + ".md5";
    if (!file_exists(md5_path)) {
        LOG4CPLUS_WARN(logger(), "md5 file of '" << path << "' not found, md5sum check failed.");
        return false;
    }
    char text[33] = {0};
    if (!FileUtil::read_md5sum_file(md5_path, text, sizeof text)) {
        LOG4CPLUS_WARN(logger(), "failed to read md5sum from file '" << md5_path << "'.");
        return false;
    }
    uint8_t expected[16];
    if (!hex_decode(std::string(text, 32), expected, sizeof expected)) {
        LOG4CPLUS_WARN(logger(), "md5sum " << text << " is invalid!");
        return false;
    }
    uint8_t actual[16];
    uint32_t len = sizeof actual;
    if (!FileUtil::calc_md5sum(path, actual, &len)) {
        LOG4CPLUS_WARN(logger(), "failed to calc md5sum from file " << path);
        return false;
    }
    if (std::memcmp(expected, actual, sizeof actual) != 0) {
        LOG4CPLUS_WARN(logger(), "readed md5sum(" << text
                                                  << ") different from calculated md5sum for file "
                                                  << path);
        return false;
    }
    LOG4CPLUS_INFO(logger(),
                   "successfully verify md5sum of file " << path << " is [" << text << "]!");
    return true;
}

int SeedFileListLoader::request_movie_id(const std::string& path, const std::string& vod_path,
                                         const std::string& vod_url, const std::string& cid_hex,
                                         uint64_t file_size, uint32_t vod_length, int32_t& mid) {
    if (!m_movie_id_request) {
        LOG4CPLUS_WARN(logger(), "no movie registry client is available, movie id of '"
                                     << path << "' stays unknown");
        return -1;
    }
    return m_movie_id_request(m_settings->server_id_key, vod_path, vod_url, cid_hex,
                              static_cast<uint32_t>(file_size & 0xFFFFFFFFu), vod_length, mid);
}

bool SeedFileListLoader::load_from_seedfiles_dat(SeedFileList& list, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        LOG4CPLUS_WARN(logger(), "open file " << path << " failed, errno=" << errno);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 1023)
            continue;
        const std::vector<std::string> fields = split(line, "{|}");
        if (fields.size() < 5 || fields.size() > 8)
            continue;
        Ids ids;
        if (!hex_decode(fields[1], ids.cid.data(), kIdSize) || fields[1].size() != 2 * kIdSize ||
            !hex_decode(fields[2], ids.gcid.data(), kIdSize) || fields[2].size() != 2 * kIdSize) {
            continue;
        }
        const std::string& file = fields[3];
        LOG4CPLUS_DEBUG(logger(), "load file " << file);
        const uint64_t size = std::strtoull(fields[4].c_str(), nullptr, 10);
        if (m_settings->only_media_file && !is_media_file(file)) {
            LOG4CPLUS_DEBUG(logger(), "seed file '" << file << "' is not media file.");
            continue;
        }
        auto record = make_record(fields[0], file, size, ids);
        const bool side_files =
            file_exists(side_path(file, ".idx")) &&
            (!m_settings->only_media_file || file_exists(side_path(file, ".vodmd5")));
        if (fields.size() == 8 && side_files) {
            LOG4CPLUS_DEBUG(logger(), "exists full infomation");
            record->m_vod_path = fields[5];
            record->m_mid = static_cast<int32_t>(std::strtoul(fields[6].c_str(), nullptr, 10));
            record->m_vod_length =
                static_cast<uint32_t>(std::strtoul(fields[7].c_str(), nullptr, 10));
            list.add_seedfile(std::move(record), true);
        } else if (fields.size() == 6 && side_files) {
            record->m_vod_path = fields[5];
            SplitInfo info;
            if (!read_split_info(file, info)) {
                LOG4CPLUS_WARN(logger(), "failed to read splite info from 22 '" << file << "'");
                continue;
            }
            record->m_vod_length = vod_length(info);
            if (m_settings->server_id_key.empty()) {
                LOG4CPLUS_WARN(logger(), "can not get server_id_key, so can not get move id!");
            } else {
                int32_t mid = 0;
                const std::string url = record->vod_url();
                const int ret = request_movie_id(file, record->m_vod_path, url, record->m_cid_hex,
                                                 size, record->m_vod_length, mid);
                record->m_mid = mid;
                LOG4CPLUS_DEBUG(logger(), "get_mid_of_movie ret:"
                                              << ret << ", movie_len" << record->m_vod_length
                                              << "'mid:" << mid << ", save vod_url:" << url);
            }
            record->save_index();
            list.add_seedfile(std::move(record), true);
        } else {
            LOG4CPLUS_DEBUG(logger(), file << " not exists full infomation, so create it!");
        }
    }
    return true;
}

void SeedFileListLoader::synchronize(SeedFileList& running, SeedFileList& fresh, bool candidate) {
    LOG4CPLUS_INFO(logger(), (candidate ? "synchronize candidate filelist now, old list count is "
                                        : "synchronize seedfile list now, old list count is ")
                                 << running.size() << ", new list count is " << fresh.size());
    int removed = 0;
    for (int i = running.size() - 1; i >= 0; --i) {
        SeedFileInfo* record = running.at(i);
        const int match = fresh.find_by_cid(record->m_file_size, record->m_cid.data());
        if (match < 0) {
            LOG4CPLUS_INFO(logger(), "seed file (path=" << record->m_path
                                                        << ", filesize=" << record->m_file_size
                                                        << ") not existed in new loaded list, try "
                                                           "to remove it.");
            record->save_index();
            running.remove_seedfile(i);
            ++removed;
        } else {
            LOG4CPLUS_DEBUG(logger(), "seed file (path=" << record->m_path
                                                         << ", filesize=" << record->m_file_size
                                                         << ") still in the list.");
            record->m_nopub = fresh.at(match)->m_nopub;
        }
    }
    LOG4CPLUS_INFO(logger(), "after synchronization, removed file num is " << removed);

    int added = 0;
    for (int i = fresh.size() - 1; i >= 0; --i) {
        const SeedFileInfo* record = fresh.at(i);
        if (running.find_by_cid(record->m_file_size, record->m_cid.data()) >= 0)
            continue;
        std::unique_ptr<SeedFileInfo> taken = fresh.take_at(i);
        SeedFileInfo* kept = taken.get();
        if (running.add_seedfile(std::move(taken), true)) {
            ++added;
            if (!candidate && m_settings->announce_new_file)
                m_settings->announce_new_file(*kept);
        }
    }
    LOG4CPLUS_INFO(logger(), "after synchronize seedfile list, "
                                 << removed << " files removed and " << added
                                 << " added, now list count is " << running.size());
    if (running.size() < 30) {
        std::string details;
        for (int i = 0; i < running.size(); ++i) {
            const SeedFileInfo* r = running.at(i);
            details += "\t#" + std::to_string(i) + ", " + r->m_cid_hex + ", " +
                       std::to_string(r->m_file_size) + "\n";
        }
        LOG4CPLUS_DEBUG(logger(), "updated seedfile list details:\n" << details);
    }
}

}  // namespace tarn
