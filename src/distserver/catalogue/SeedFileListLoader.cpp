/*
 * Fills a seed list and a candidate list at start-up or reload, and merges a freshly loaded list
 * into a running one. It always reads the tab-separated sheet first, then either scans the
 * configured seed directories or reads a seedfiles.dat listing. A directory load repeats the scan
 * until ScanRounds settles and keeps one pass's files. It reads each file's index once to drop
 * withdrawn files, hashes needed files ahead on worker threads, then loads each file through
 * load_seedfile, which picks the seed or candidate list by active flag and service window. A stop
 * callback is polled between files so a long load can end early.
 */
#include "distserver/catalogue/SeedFileListLoader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/ConfigReader.h"
#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/LineField.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/Text.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/MoveFile.h"
#include "distserver/catalogue/SeedFileHashes.h"
#include "distserver/catalogue/SeedFileIdentifierWorkers.h"
#include "distserver/catalogue/SeedFileIndex.h"

TARN_CLASS_LOGGER(SeedFileListLoader)

namespace tarn {
namespace {

std::string dir_of_list_entry(const std::string& entry) {
    return normalize_dir(trim(entry));
}

// Also true when nothing follows `from`, so a name of exactly 2*kIdSize hex characters with no
// trailing ones passes.
bool all_ones(const std::string& s, size_t from) {
    return s.find_first_not_of('1', from) == std::string::npos;
}

bool is_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// "divide_part_<n>/"
bool is_divide_part_dir(const std::string& rest) {
    // Needs the prefix, at least one digit and a final slash with only digits between.
    // "divide_part_7/" passes; "divide_part_/" (too short) and "divide_part_7a/" do not.
    const std::string prefix = "divide_part_";
    return rest.size() > prefix.size() + 1 && rest.compare(0, prefix.size(), prefix) == 0 &&
           rest.back() == '/' &&
           rest.find_first_not_of("0123456789", prefix.size()) == rest.size() - 1;
}

// The "divide_part_<n>/" directories in `dir`, in name order.
std::vector<std::string> divide_part_dirs(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return found;
    // Each entry is matched by name first and then confirmed as a directory; the list is sorted
    // afterwards so the added directories come in a fixed order.
    while (struct dirent* e = ::readdir(d)) {
        const std::string sub = dir + e->d_name + "/";
        if (is_divide_part_dir(std::string(e->d_name) + "/") && dir_exists(sub))
            found.push_back(sub);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// Records one pass of `count` files and picks which of the three lists the next pass fills. The
// current list becomes best on the first pass, when the count grew, or when it equals the previous
// pass's count, which also ends the rounds. A smaller count leaves best unchanged, and each count
// is compared with the pass just before, not with the best one. The next list is the following
// index of 0, 1, 2 that is not best, so the best list is never overwritten. Example: best 0,
// current 1 and fewer files keep best 0 and move current to 2.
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
    : m_settings(CatalogueSettings::checked(std::move(settings))),
      m_progress(progress),
      m_identifier(m_settings, progress) {}

// Without a stop callback loading never stops early.
bool SeedFileListLoader::stopping() const {
    return m_stop_check && m_stop_check();
}

// A collected file lies directly in the collect directory or in one of its "divide_part_<n>/"
// sub-directories. Its name is either 2*kIdSize hex characters followed only by '1's, or a media
// file name once trailing '1's are dropped; e.g. "clip.mkv11" is checked as "clip.mkv". With no
// collect directory, or a path without a slash, nothing is collected.
bool SeedFileListLoader::is_collected(const std::string& path) const {
    const std::string collect = m_settings->collect_dir();
    const size_t slash = path.rfind('/');
    if (collect.empty() || slash == std::string::npos)
        return false;
    const std::string dir = path.substr(0, slash + 1);
    if (dir != collect && !(dir.compare(0, collect.size(), collect) == 0 &&
                            is_divide_part_dir(dir.substr(collect.size())))) {
        return false;
    }
    const std::string name = path.substr(slash + 1);
    if (name.size() >= 2 * kIdSize && is_hex(name.substr(0, 2 * kIdSize)) &&
        all_ones(name, 2 * kIdSize)) {
        return true;
    }
    const size_t last = name.find_last_not_of('1');
    return last != std::string::npos && SeedFileIdentifier::is_media_file(name.substr(0, last + 1));
}

// With only_media_file off every path passes; otherwise a path passes if it is a media file or a
// collected file.
bool SeedFileListLoader::passes_media_filter(const std::string& path) const {
    return !m_settings->only_media_file || SeedFileIdentifier::is_media_file(path) ||
           is_collected(path);
}

// This overload reads the file's index itself to get the verdict; the other takes a verdict
// already read, so callers that hold one avoid a second read.
bool SeedFileListLoader::withdrawn(const std::string& path) const {
    SeedFileIndex index;
    return withdrawn(path, index.find(m_identifier.side_path(path, ".idx"), false));
}

// Only the kWithdrawn verdict withdraws a file; a missing index does not.
bool SeedFileListLoader::withdrawn(const std::string& path, SeedFileIndex::Found found) const {
    if (found != SeedFileIndex::Found::kWithdrawn)
        return false;
    LOG4CPLUS_INFO(logger(), "seed file '" << path << "' is withdrawn: its index '"
                                           << m_identifier.side_path(path, ".idx")
                                           << "' is not a valid index, so it is not loaded.");
    return true;
}

bool SeedFileListLoader::load_catalogue(SeedFileList& seeds, SeedFileList& candidates) {
    const CatalogueSettings& s = *m_settings;
    bool loaded = load_from_seedfilelist(s.seedfile_list_sheet, seeds, candidates);
    if (!s.load_from_file) {
        if (load_dir_seedfiles(s.seedfile_dir_list, s.exclude_dir_list, seeds, candidates,
                               s.dir_load_recursive, s.checkmd5_enabled)) {
            loaded = true;
        }
        // m_links holds the counts of the last scan pass only, since every pass resets it.
        if (m_links.outside > 0) {
            LOG4CPLUS_WARN(logger(), m_links.outside
                                         << " links in the seed directories lead outside them; "
                                         << m_links.outside - m_links.outside_refused
                                         << " of them are followed (see "
                                            "distserver.seedfile.disable.symlinks).");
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

// Returns true whenever the sheet could be read, even if no row loads. Blank rows, rows starting
// with '#' and rows with fewer than three tab columns are skipped. Each listed file is loaded as
// active, so within its service window it joins the seed list.
bool SeedFileListLoader::load_from_seedfilelist(const std::string& sheet_path, SeedFileList& seeds,
                                                SeedFileList& candidates) {
    std::string text;
    if (read_regular_file(sheet_path, RegularFileLimit::kFileList, text) <= 0) {
        LOG4CPLUS_DEBUG(logger(), "failed to load seed file list sheet '" << sheet_path << "'.");
        return false;
    }
    std::istringstream in(text);
    // One row per line, columns separated by tabs: path, start time, stop time.
    int count = 0;
    int row = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++row;
        if (stopping())
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // line[0] is checked untrimmed, so a '#' after leading spaces does not make a comment.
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

// Appends to out the regular files of dir, in name order, that are large enough and pass the media
// filter. It descends into non-excluded sub-directories when recursive. Names are appended to dir
// directly, so dir must end with a slash.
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
    // A directory's own setting applies to its files only; a sub-directory without one takes
    // the global setting (`check_md5`), not its parent's.
    bool dir_check_md5 = check_md5;
    ConfigReader dir_conf;
    // checkmd5.enabled set to 1 turns the check on, any other value but -1 turns it off, and -1 or
    // a missing key keeps the global check_md5.
    if (file_exists(dir + "distfiles.conf") && dir_conf.load(dir + "distfiles.conf")) {
        const int32_t flag = dir_conf.get_int("checkmd5.enabled", -1);
        if (flag != -1)
            dir_check_md5 = flag == 1;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        LOG4CPLUS_WARN(logger(), "can not iterate dir '" << dir << "', errno=" << errno);
        return;
    }
    std::vector<std::string> names;
    // errno is cleared before each readdir so that a non-zero value after the loop comes from a
    // readdir failure, not from reaching the end of the directory.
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
    // Sorting makes files within a directory load in name order in every pass.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (stopping())
            return;
        LOG4CPLUS_DEBUG(logger(), "scan file: " << name);
        const std::string path = dir + name;
        struct stat st;
        // lstat first so a link is seen as a link. st is then replaced by what the link leads to,
        // and a broken link or one the policy refuses is skipped.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            const struct stat link = st;
            if (::stat(path.c_str(), &st) != 0 || !follows_link(path, link, st))
                continue;
        }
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
        // Files below kMinSeedFileSize are dropped here, before any index or hash of them is read.
        if (static_cast<uint64_t>(st.st_size) < kMinSeedFileSize) {
            LOG4CPLUS_INFO(logger(), "file '" << path << "' is not valid seed file, skip it.");
            continue;
        }
        if (!passes_media_filter(path)) {
            LOG4CPLUS_DEBUG(logger(), "seed file '" << path << "' is not media file.");
            continue;
        }
        LOG4CPLUS_DEBUG(logger(), "file '" << path << "' is added to possible seedfile list.");
        ScanEntry entry;
        entry.path = path;
        entry.size = static_cast<uint64_t>(st.st_size);
        entry.check_md5 = dir_check_md5;
        out.push_back(std::move(entry));
    }
}

// Decides whether a link is followed: always with policy kOff, with kIfNotOwner only when the link
// and its target have the same owner, otherwise never. Separately, it counts links whose resolved
// target lies outside every scanned root, and how many of those were refused, for the warning in
// load_catalogue. Directories get a trailing slash so a root matches as a prefix of itself.
bool SeedFileListLoader::follows_link(const std::string& path, const struct stat& link,
                                      const struct stat& target) {
    using Symlinks = CatalogueSettings::Symlinks;
    const Symlinks policy = m_settings->disable_symlinks;
    const bool follows = policy == Symlinks::kOff ||
                         (policy == Symlinks::kIfNotOwner && link.st_uid == target.st_uid);
    char resolved[PATH_MAX];
    // If realpath fails, the link is not counted either way.
    if (::realpath(path.c_str(), resolved) != nullptr) {
        const std::string to = std::string(resolved) + (S_ISDIR(target.st_mode) ? "/" : "");
        const bool inside = std::any_of(
            m_links.roots.begin(), m_links.roots.end(),
            [&to](const std::string& root) { return to.compare(0, root.size(), root) == 0; });
        if (!inside) {
            ++m_links.outside;
            if (!follows)
                ++m_links.outside_refused;
        }
    }
    if (!follows)
        LOG4CPLUS_DEBUG(logger(), "link '" << path << "' (owner " << link.st_uid
                                           << ") is not followed: what it leads to has owner "
                                           << target.st_uid << ".");
    return follows;
}

// Builds the directory list from ';'-separated entries and adds the collect directory when no
// listed one covers it. It then scans all directories repeatedly until ScanRounds settles and
// loads each file of the chosen pass. Always returns true, even when stopped.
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
    // What the admin port collected is served from the collect directory, wherever it lies.
    const std::string collect = m_settings->collect_dir();
    const bool collect_scanned =
        std::any_of(dirs.begin(), dirs.end(), [&collect, recursive](const std::string& dir) {
            // With recursion, a listed directory covers collect when collect starts with it;
            // without, only an equal entry does.
            return collect == dir || (recursive && collect.compare(0, dir.size(), dir) == 0);
        });
    if (!collect.empty() && !collect_scanned)
        dirs.push_back(collect);
    // Its divided sub-directories hold collected files too, whatever the seed directories'
    // setting says of theirs.
    if (!collect.empty() && !recursive) {
        for (const std::string& sub : divide_part_dirs(collect)) {
            if (std::find(dirs.begin(), dirs.end(), sub) == dirs.end())
                dirs.push_back(sub);
        }
    }

    // Resolved roots let follows_link tell whether a link leads outside the scanned directories; a
    // directory that cannot be resolved adds no root.
    std::vector<std::string> roots;
    for (const std::string& dir : dirs) {
        char resolved[PATH_MAX];
        if (::realpath(dir.c_str(), resolved) != nullptr)
            roots.push_back(normalize_dir(resolved));
    }
    // Three lists let a pass fill one while the best earlier result stays intact in another,
    // because ScanRounds never hands out the best index for filling.
    std::vector<ScanEntry> filename_list[3];
    ScanRounds rounds(m_settings->max_reload_times);
    for (;;) {
        std::vector<ScanEntry>& current = filename_list[rounds.next_list()];
        current.clear();
        m_links = LinkCount();
        m_links.roots = roots;
        const auto started = std::chrono::steady_clock::now();
        for (const std::string& dir : dirs) {
            // Excluded top-level entries are skipped here; excluded sub-directories are skipped
            // inside scan_dir.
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
        if (!rounds.finish_pass(current.size()) || stopping())
            break;
    }
    m_last_scan_passes = rounds.passes();
    LOG4CPLUS_INFO(logger(), "max_num " << rounds.best());
    // Only the chosen pass's files are loaded; the other passes served only to compare counts.
    std::vector<ScanEntry>& best = filename_list[rounds.best()];
    // One read of each index says whether the file is withdrawn and whether it has a movie id.
    for (ScanEntry& entry : best) {
        SeedFileIndex index;
        entry.index = index.find(m_identifier.side_path(entry.path, ".idx"), false);
        // A file needs a movie id when it has no valid index or its index has an m_mid below 1.
        entry.needs_mid = entry.index != SeedFileIndex::Found::kIndex || index.m_mid < 1;
    }
    best.erase(std::remove_if(
                   best.begin(), best.end(),
                   [this](const ScanEntry& entry) { return withdrawn(entry.path, entry.index); }),
               best.end());

    LOG4CPLUS_DEBUG(logger(), "filename_list.size():" << best.size());
    int need_scan = 0;
    for (const ScanEntry& entry : best) {
        if (entry.index == SeedFileIndex::Found::kNone)
            LOG4CPLUS_DEBUG(logger(), "failed to load seedfile index '"
                                          << m_identifier.side_path(entry.path, ".idx") << "'.");
        if (entry.needs_mid)
            ++need_scan;
    }
    LOG4CPLUS_DEBUG(logger(), "need_scan_file_num " << need_scan);
    // The scan progress total counts only files needing a movie id, while the load total counts
    // every file that remains.
    m_progress.set_scan_stat2(1, need_scan);
    m_progress.set_load_total(static_cast<int32_t>(best.size()));

    // The files to be hashed (for their identifiers or their .md5 check) are hashed ahead on
    // the workers; each is taken from them below when its turn comes. The verdict of that look
    // goes with the file to its turn, which then need not look again.
    std::vector<std::unique_ptr<SeedFileHashes>> ahead;
    // SIZE_MAX marks a file that is not hashed ahead; any other value is its position in `ahead`.
    std::vector<size_t> ahead_index(best.size(), SIZE_MAX);
    for (size_t i = 0; i < best.size(); ++i) {
        const std::string& path = best[i].path;
        // A file without an index is hashed whatever its other side files say.
        if (best[i].index == SeedFileIndex::Found::kIndex)
            best[i].verdict = m_identifier.judge(path, best[i].size, /*quiet=*/true,
                                                 /*index_seen=*/true);
        // A file is queued for the workers when its verdict asks for hashing or its directory asks
        // for the MD5 check; other files get no worker.
        const bool ids = best[i].verdict.hash;
        if (!ids && !best[i].check_md5)
            continue;
        ahead_index[i] = ahead.size();
        ahead.push_back(std::make_unique<SeedFileHashes>(path, ids, best[i].check_md5,
                                                         SeedFileIdentifier::is_media_file(path)));
    }
    // The queue goes to the workers together with the stop callback; below, each file expects its
    // results by its position in the queue.
    SeedFileIdentifierWorkers workers(m_settings->index_threads, std::move(ahead), m_stop_check);

    DynamicConfiguration* dyna = m_settings->dyna_conf;
    int position = 0;
    for (size_t i = 0; i < best.size(); ++i) {
        const ScanEntry& entry = best[i];
        if (stopping())
            break;
        // After this, check_md5sum sees the file through expects_hashes_of and takes its MD5 from
        // hash_with_md5 instead of a separate read.
        if (ahead_index[i] != SIZE_MAX)
            m_identifier.expect_hashes(entry.path, workers, ahead_index[i]);
        // The check of a new film reads it for its identifiers too: its progress shows now.
        m_progress.set_scan_file(position, entry.path);
        if (entry.check_md5)
            m_progress.set_block_num(
                static_cast<int32_t>(FileUtil::calc_bcid_block_count(file_size(entry.path))));
        // A failed MD5 check skips the file entirely and drops the hashes expected for it, so they
        // cannot carry over to the next file.
        if (entry.check_md5 && !check_md5sum(entry.path)) {
            m_identifier.forget_hashes();
            continue;
        }
        LOG4CPLUS_DEBUG(logger(), "before add_dyna_conf_file");
        int32_t active = -1;
        std::string start = "0000";
        std::string stop = "0000";
        // Without a dynamic configuration, active stays -1 and the file goes to the candidate
        // list.
        if (dyna != nullptr) {
            dyna->add(entry.path, true);
            active = dyna->get_int(entry.path, "distfiles.pub.active", -1);
            start = dyna->get_string(entry.path, "distfiles.pub.starttime", "0000");
            stop = dyna->get_string(entry.path, "distfiles.pub.stoptime", "0000");
        }
        LOG4CPLUS_DEBUG(logger(), "distfile : " << entry.path << " and active = " << active);
        // Only distfiles.pub.active equal to 1 publishes the file; any other value sends it to the
        // candidate list.
        load_seedfile(entry.path, parse_time_string(start), parse_time_string(stop), active == 1,
                      seeds, candidates, entry.verdict);
        m_identifier.forget_hashes();
        LOG4CPLUS_DEBUG(logger(), "after add_seedfile!");
        // position advances only for files needing a movie id and never beyond need_scan - 1,
        // matching the scan total set above.
        if (entry.needs_mid && position < need_scan - 1)
            ++position;
        LOG4CPLUS_DEBUG(logger(), "after countidex++!");
    }
    return true;
}

// Moves a file whose service window is over into timeout_file_dir. Its .idx, .xcid and .conf files
// beside it follow under the target name, and the identifier's .idx, .xcid and .vodmd5 side files
// are moved by base name, replacing any already there. Does nothing without a configured
// directory; if the main move fails, its side files stay.
void SeedFileListLoader::move_out_of_service(const std::string& path) const {
    const std::string& dir_setting = m_settings->timeout_file_dir;
    if (dir_setting.empty())
        return;
    const std::string dir = normalize_dir(dir_setting);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Films of one name from different directories must not take each other's place there.
    const std::vector<std::string> companions = {".idx", ".xcid", ".conf"};
    const std::string target = move_file_aside(path, dir, companions);
    if (target.empty()) {
        LOG4CPLUS_WARN(logger(), "failed to remove file '" << path << "', errno=" << errno);
        return;
    }
    for (const std::string& companion : companions) {
        if (file_exists(path + companion))
            move_file_no_replace(path + companion, target + companion);
    }
    for (const char* suffix : {".idx", ".xcid", ".vodmd5"}) {
        const std::string side = m_identifier.side_path(path, suffix);
        if (file_exists(side))
            move_file_replace(side, dir + base_name(side));
    }
}

// Returns true only when the record was added to one of the lists. The checks run in order: media
// filter, existence, the index (which may withdraw the file), the service window, and finally
// identification with the verdict and index already at hand.
bool SeedFileListLoader::load_seedfile(const std::string& path, int64_t start_time,
                                       int64_t stop_time, bool active, SeedFileList& seeds,
                                       SeedFileList& candidates,
                                       const SeedFileIdentifier::Verdict& known) {
    if (path.empty())
        return false;
    if (!passes_media_filter(path)) {
        LOG4CPLUS_DEBUG(logger(), "seed file '" << path << "' is not media file.");
        return false;
    }
    // One status call answers both questions for every file but an empty one.
    const uint64_t size = file_size(path);
    if (size == 0 && !file_exists(path)) {
        LOG4CPLUS_WARN(logger(), "seed file '" << path << "' not exists.");
        return false;
    }
    // Read whole, the index also serves the record when the file needs no new one.
    SeedFileIndex index;
    const SeedFileIndex::Found found = index.find(m_identifier.side_path(path, ".idx"));
    if (withdrawn(path, found))
        return false;
    // Unless the identifier already holds hashes for the file, progress is told how many blocks
    // identification will read.
    if (!m_identifier.keeps_hashes_of(path))
        m_progress.set_block_num(static_cast<int32_t>(FileUtil::calc_bcid_block_count(size)));

    bool published = active;
    // The window applies only when both times are non-zero. Example: start 100, stop 200 and now
    // 250 fall outside, so the file is moved aside. If it is gone afterwards the call returns
    // false; if it is still there (no timeout directory, or a failed move) it loads as a
    // candidate.
    if (start_time != 0 && stop_time != 0) {
        const int64_t now = m_settings->wall_now();
        if (now < start_time || now > stop_time) {
            LOG4CPLUS_WARN(logger(), "seed file '" << path << "' is out of service time ["
                                                   << start_time << "," << stop_time << "].");
            published = false;
            move_out_of_service(path);
            if (!file_exists(path))
                return false;
        }
    }

    // The verdict is passed on so identify need not judge the file again; the index is passed only
    // when a valid one was found.
    std::unique_ptr<SeedFileInfo> record = m_identifier.identify(
        path, size, &known, found == SeedFileIndex::Found::kIndex ? &index : nullptr);
    if (!record)
        return false;
    SeedFileList& target = published ? seeds : candidates;
    return target.add_seedfile(std::move(record), true);
}

// Compares the MD5 stored in the file's .md5 companion with the file's own. The 32 hex characters
// are read into a 33-byte buffer and decoded to 16 bytes. A missing, unreadable, malformed or
// differing value fails the check, and the caller then skips the file.
bool SeedFileListLoader::check_md5sum(const std::string& path) {
    const std::string md5_path = FileUtil::md5_file_path(path);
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
    // A file that is about to be hashed for its identifiers is read only once, for both; so is
    // one the workers hashed ahead.
    const bool identified_next =
        m_identifier.expects_hashes_of(path) ||
        (passes_media_filter(path) && m_identifier.judge(path, file_size(path)).hash);
    // Hashes through the identifier when the workers hold this file's hashes or identification
    // will hash it next anyway, so the file is read once. Otherwise a plain MD5 pass reads it,
    // which the stop callback can cut short.
    const bool computed = identified_next ? m_identifier.hash_with_md5(path, actual)
                                          : FileUtil::calc_md5sum(path, actual, &len, m_stop_check);
    if (!computed) {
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

// Reads the "{|}"-separated lines that dump_seedfiles writes, and returns true whenever the file
// could be read. Lines longer than 1023 characters, with fewer than 5 or more than 8 fields, or
// whose CID or GCID is not exactly 2*kIdSize hex characters are skipped. So are files failing the
// media filter or withdrawn.
bool SeedFileListLoader::load_from_seedfiles_dat(SeedFileList& list, const std::string& path) {
    std::string text;
    if (read_regular_file(path, RegularFileLimit::kFileList, text) <= 0) {
        LOG4CPLUS_WARN(logger(), "open file " << path << " failed, errno=" << errno);
        return false;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (stopping())
            break;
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
        const std::string file = unescape_line_field(fields[3]);
        LOG4CPLUS_DEBUG(logger(), "load file " << file);
        // A size that does not parse becomes 0 through strtoull.
        const uint64_t size = std::strtoull(fields[4].c_str(), nullptr, 10);
        if (!passes_media_filter(file)) {
            LOG4CPLUS_DEBUG(logger(), "seed file '" << file << "' is not media file.");
            continue;
        }
        if (withdrawn(file))
            continue;
        auto record = m_identifier.make_record(fields[0], file, size, ids);
        const bool side_files = m_identifier.has_side_files(file);
        // Only eight-field lines with side files take every field from the line. Six-field lines
        // take the VOD path and leave the rest to complete_listed_record, dropping the record if
        // it fails. Any other field count, or missing side files, leaves the file out of the list.
        if (fields.size() == 8 && side_files) {
            LOG4CPLUS_DEBUG(logger(), "exists full infomation");
            record->m_vod_path = unescape_line_field(fields[5]);
            record->m_mid = static_cast<int32_t>(std::strtoul(fields[6].c_str(), nullptr, 10));
            record->m_vod_length =
                static_cast<uint32_t>(std::strtoul(fields[7].c_str(), nullptr, 10));
            list.add_seedfile(std::move(record), true);
        } else if (fields.size() == 6 && side_files) {
            record->m_vod_path = unescape_line_field(fields[5]);
            if (!m_identifier.complete_listed_record(*record))
                continue;
            list.add_seedfile(std::move(record), true);
        } else {
            LOG4CPLUS_DEBUG(logger(), file << " not exists full infomation, so create it!");
        }
    }
    return true;
}

// Merges a freshly loaded list into the running one in two passes, announcing changes through the
// settings callbacks only when candidate is false. Running records that stay keep their objects
// and whatever they accumulated. Fresh records taken over are moved out of fresh, and any others
// remain in it.
void SeedFileListLoader::synchronize(SeedFileList& running, SeedFileList& fresh, bool candidate) {
    LOG4CPLUS_INFO(logger(), (candidate ? "synchronize candidate filelist now, old list count is "
                                        : "synchronize seedfile list now, old list count is ")
                                 << running.size() << ", new list count is " << fresh.size());
    // A file replaced on disk under its old name (it grew, or was overwritten) is a new record
    // whose index file was just written by the loader: the old record must not overwrite it.
    std::set<std::string> fresh_paths;
    for (int i = 0; i < fresh.size(); ++i)
        fresh_paths.insert(fresh.at(i)->m_path);
    int removed = 0;
    // Walks backwards so that removing index i leaves the lower, not yet visited indexes in place.
    for (int i = running.size() - 1; i >= 0; --i) {
        SeedFileInfo* record = running.at(i);
        int match = fresh.find_by_cid(record->m_file_size, record->m_cid.data());
        // Found under another path (renamed, or collected elsewhere), the file is served from
        // where it now is: the running record, whose path is gone, gives way to the new one.
        if (match >= 0 && fresh.at(match)->m_path != record->m_path)
            match = -1;
        if (match < 0) {
            LOG4CPLUS_INFO(logger(), "seed file (path=" << record->m_path
                                                        << ", filesize=" << record->m_file_size
                                                        << ") not existed in new loaded list, try "
                                                           "to remove it.");
            if (fresh_paths.count(record->m_path) == 0)
                record->save_index();
            // One out of service was announced gone when it went out.
            if (!candidate && record->m_in_service && m_settings->announce_removed_file)
                m_settings->announce_removed_file(*record);
            running.remove_seedfile(i);
            ++removed;
        } else {
            LOG4CPLUS_DEBUG(logger(), "seed file (path=" << record->m_path
                                                         << ", filesize=" << record->m_file_size
                                                         << ") still in the list.");
            const SeedFileInfo& counterpart = *fresh.at(match);
            // The no-publish mark always follows the fresh record.
            running.set_nopub(i, counterpart.m_nopub);
            // Identified again with the same identifiers (rewritten with the same bytes, or
            // touched): it is served as the file now is.
            if (record->m_path == counterpart.m_path &&
                record->m_identity != counterpart.m_identity) {
                record->m_identity = counterpart.m_identity;
                record->m_change_reported = false;
            }
            // A file the pass took out of service stops being served and reported now.
            if (record->m_in_service != counterpart.m_in_service) {
                running.set_in_service(i, counterpart.m_in_service);
                LOG4CPLUS_INFO(logger(),
                               "seed file (path=" << record->m_path << ") is "
                                                  << (record->m_in_service ? "back in" : "out of")
                                                  << " service.");
                if (!candidate) {
                    // Coming back into service is announced as a new file, and going out as a
                    // removed one.
                    const auto& announce = record->m_in_service ? m_settings->announce_new_file
                                                                : m_settings->announce_removed_file;
                    if (announce)
                        announce(*record);
                }
            }
        }
    }
    LOG4CPLUS_INFO(logger(), "after synchronization, removed file num is " << removed);

    int added = 0;
    // Backwards again so take_at on i does not shift the records still to be visited. Records
    // whose size and CID the running list already has stay in fresh.
    for (int i = fresh.size() - 1; i >= 0; --i) {
        const SeedFileInfo* record = fresh.at(i);
        if (running.find_by_cid(record->m_file_size, record->m_cid.data()) >= 0)
            continue;
        // Loaded before the admin port withdrew or deleted it, while the pass ran.
        if (withdrawn(record->m_path))
            continue;
        std::unique_ptr<SeedFileInfo> taken = fresh.take_at(i);
        // Kept for the announcement; after a successful add, the running list owns the record.
        SeedFileInfo* kept = taken.get();
        if (running.add_seedfile(std::move(taken), true)) {
            ++added;
            if (!candidate && kept->m_in_service && m_settings->announce_new_file)
                m_settings->announce_new_file(*kept);
        }
    }
    LOG4CPLUS_INFO(logger(), "after synchronize seedfile list, "
                                 << removed << " files removed and " << added
                                 << " added, now list count is " << running.size());
    // Per-record details are logged only for lists of fewer than 30 records.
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
