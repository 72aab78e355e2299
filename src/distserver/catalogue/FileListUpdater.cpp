/*
 * Runs the background scan thread. It waits for either the interval or a scan request, then loads
 * the seed file sheet and the seed directories into two new lists. When cleaning is enabled, it
 * applies earlier cleaning choices and makes new ones. It then writes the last-loaded list and
 * seedfiles.dat, marks the files that must not be published, and hands both lists to the main
 * thread through the pipe writer. `m_lock` guards the directory list, the scan request flag and
 * the settings that `set_cleaning` changes. `g_chosen_lock` serializes appends to and rewrites of
 * del_file.dat between a pass and `forget_chosen`.
 */
#include "distserver/catalogue/FileListUpdater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "common/AtomicFile.h"
#include "common/LineField.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/Text.h"
#include "common/UniqueFd.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileListUpdateResult.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/catalogue/SeedFileListLoader.h"

TARN_CLASS_LOGGER(FileListUpdater)

namespace tarn {

namespace {

// Strips every trailing CR and LF, so lines written with "\r\n" parse like those written with
// "\n".
std::string strip_line_end(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// A line of del_file.dat: "<time string>-<CID>-<size>", the time string holding '-'s or not.
bool chosen_file_of(const std::string& line, FileKey& key) {
    // Each '-' is tried in turn as the one before the CID, because the time string may itself
    // contain dashes. A match needs 2*kIdSize hex digits followed by '-'. The size is whatever
    // `strtoull` reads after that dash, so non-digits there give 0.
    for (size_t dash = line.find('-'); dash != std::string::npos; dash = line.find('-', dash + 1)) {
        const size_t cid_at = dash + 1;
        const size_t after = cid_at + 2 * kIdSize;
        if (after >= line.size() || line[after] != '-' ||
            !hex_decode(line.substr(cid_at, 2 * kIdSize), key.cid.data(), kIdSize)) {
            continue;
        }
        key.size = std::strtoull(line.c_str() + after + 1, nullptr, 10);
        return true;
    }
    return false;
}

// Before each log line of a choice this version writes a marker, "#cleaning choice <CID> <size>":
// del_file.dat was a log only, written by earlier versions too, and only a choice made as such
// may take a file out of service. A reader of the log meets the lines it always met, and the
// marker, which holds no "-<CID>-", is passed over by every reader of those lines.
constexpr const char* kChoiceMarker = "#cleaning choice ";

// For example, this gives "#cleaning choice <hex> 1024\n" for a 1024-byte file. The trailing
// newline lets it be concatenated directly into the log text.
std::string choice_marker(const std::string& cid_hex, uint64_t size) {
    return kChoiceMarker + cid_hex + " " + std::to_string(size) + "\n";
}

bool choice_marked(const std::string& line, FileKey& key) {
    const size_t prefix = std::strlen(kChoiceMarker);
    const size_t after = prefix + 2 * kIdSize;
    // The line must consist of the prefix, exactly 2*kIdSize hex digits, one space, and at least
    // one character after the space. All characters after the space must be digits; a stray "\r"
    // or trailing text rejects the line.
    if (line.compare(0, prefix, kChoiceMarker) != 0 || line.size() <= after + 1 ||
        line[after] != ' ' ||
        !hex_decode(line.substr(prefix, 2 * kIdSize), key.cid.data(), kIdSize) ||
        line.find_first_not_of("0123456789", after + 1) != std::string::npos) {
        return false;
    }
    key.size = std::strtoull(line.c_str() + after + 1, nullptr, 10);
    return true;
}

bool same_file(const FileKey& a, const FileKey& b) {
    return a.size == b.size && a.cid == b.cid;
}

// Held while del_file.dat is appended to or rewritten: an append made while a rewrite read
// the file would be lost with the file it went into.
std::mutex g_chosen_lock;

// Goes through `uintptr_t`, so the pointer fits the 64-bit record field; `take_lists` reverses
// this conversion.
uint64_t record_address(const SeedFileList* list) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(list));
}

}  // namespace

FileListUpdaterSettings FileListUpdaterSettings::from_config(const ConfigReader& config) {
    FileListUpdaterSettings s;
    // Defaults to 300 seconds between passes. A value of 0 or below makes `run()` return without
    // scanning.
    s.interval_seconds = config.get_int("distserver.seedfile.index.sync.interval.seconds", 300);
    s.last_loaded_file = config.get_string("distserver.seedfile.last.loaded.indexfile",
                                           "../stat/last_loaded_seedfiles");
    s.clean_enabled = config.get_int("distserver.clean.files.enabled", 0) == 1;
    if (s.clean_enabled) {
        const int64_t mb = config.get_int("distserver.clean.files.size.threshold.mb", 204800);
        // A negative MB value is clamped to 0 before scaling. For example, 204800 MB × 1048576
        // gives 214,748,364,800 bytes. The threshold and the minimum age are read only when
        // cleaning is enabled.
        s.clean_threshold_bytes = static_cast<uint64_t>(std::max<int64_t>(mb, 0)) * 1048576ULL;
        s.clean_min_age_seconds =
            int64_t{config.get_int("distserver.clean.files.ttl.min.hours", 12)} * 3600;
    }
    return s;
}

FileListUpdater::FileListUpdater(FileListUpdaterSettings settings,
                                 std::shared_ptr<const CatalogueSettings> catalogue,
                                 scanstat& progress, PipeWriter writer)
    : m_settings(std::move(settings)), m_progress(progress), m_writer(std::move(writer)) {
    // Without catalogue settings, no loader is made. `run_pass` then refuses to scan until
    // `configure` supplies settings.
    if (catalogue) {
        m_catalogue = CatalogueSettings::checked(std::move(catalogue));
        m_loader = std::make_unique<SeedFileListLoader>(m_catalogue, m_progress);
        // The loader consults the stop check during long loads, so a stop request can cut a scan
        // short.
        m_loader->set_stop_check([this] { return stop_requested(); });
        m_dir_list = m_catalogue->seedfile_dir_list;
    }
}

FileListUpdater::~FileListUpdater() = default;

void FileListUpdater::configure(FileListUpdaterSettings settings,
                                std::shared_ptr<const CatalogueSettings> catalogue,
                                PipeWriter writer) {
    // Any directory list set by an earlier `request_scan` is replaced by the configured seed list.
    m_settings = std::move(settings);
    m_catalogue = CatalogueSettings::checked(std::move(catalogue));
    m_loader = std::make_unique<SeedFileListLoader>(m_catalogue, m_progress);
    m_loader->set_stop_check([this] { return stop_requested(); });
    m_writer = std::move(writer);
    std::lock_guard<std::mutex> guard(m_lock);
    m_dir_list = m_catalogue->seedfile_dir_list;
}

bool FileListUpdater::request_scan(const std::string& dir_list) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An empty request means "scan now", not "scan nothing from now on".
        if (!trim(dir_list).empty())
            m_dir_list = dir_list;
        m_scan_requested = true;
    }
    m_scan_event.notify_all();
    // The request is recorded either way. The return value is true only when a running thread with
    // a loader will act on it.
    return is_running() && m_loader != nullptr;
}

std::string FileListUpdater::dir_list() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_dir_list;
}

// Returns 1 when a pending request was consumed, 0 when the deadline passed, and -1 on a stop. The
// flag is tested before each wait, so a request made before the call is seen at once, and spurious
// wake-ups simply loop.
int FileListUpdater::wait_for_scan(int64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_scan_requested) {
        if (stop_requested())
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        m_scan_event.wait_until(guard, deadline);
    }
    m_scan_requested = false;
    return 1;
}

void FileListUpdater::wake_for_stop() {
    // Under the lock, so that a wait that has just found no stop requested is already waiting.
    std::lock_guard<std::mutex> guard(m_lock);
    m_scan_event.notify_all();
}

// Each iteration sets the scan state to idle (0), waits, then makes one pass. Exceptions from a
// pass are logged and the loop continues, so one failing scan does not end the thread.
void FileListUpdater::run() {
    // The start-up load leaves the record at 3; without passes nothing else would ever say idle.
    m_progress.set_scan_stat(0);
    if (m_settings.interval_seconds <= 0) {
        LOG4CPLUS_WARN(logger(), "filelist update interval is " << m_settings.interval_seconds
                                                                << ", so update handler will not "
                                                                   "run!");
        return;
    }
    while (!stop_requested()) {
        m_progress.set_scan_stat(0);
        // For example, an interval of 300 seconds gives a wait of up to 300000 ms.
        const int woke = wait_for_scan(int64_t{m_settings.interval_seconds} * 1000);
        if (woke < 0)
            break;
        if (woke == 0) {
            LOG4CPLUS_DEBUG(logger(), "scan dir because of time out !!");
        } else {
            LOG4CPLUS_DEBUG(logger(), "scan dir because of cmd event !!");
        }
        try {
            run_pass();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Thread exception: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), "Unknown exception in thread");
        }
    }
    m_progress.set_scan_stat(0);
    LOG4CPLUS_WARN(logger(), "filelist updater stopped!");
}

bool FileListUpdater::run_pass() {
    if (!m_loader) {
        LOG4CPLUS_ERROR(logger(), "filelist updater has no catalogue settings, no pass made.");
        return false;
    }
    // The directory list is copied under the lock, so a request arriving during the pass applies
    // only to the next one.
    const std::string dirs = dir_list();
    LOG4CPLUS_DEBUG(logger(), "filelist updater set stat 1.");
    // The scan state is 1 while loading and 3 once the lists are loaded. `run()` resets it to 0
    // before the next wait.
    m_progress.set_scan_stat(1);
    LOG4CPLUS_DEBUG(logger(),
                    "filelist updater will sleep " << m_settings.interval_seconds << " seconds.");
    LOG4CPLUS_DEBUG(logger(), "filelist updater begin to check list.");

    // Both lists are built fresh each pass from the sheet and the directories. The main thread
    // merges them with `synchronize` rather than using them in place.
    auto seeds = std::make_unique<SeedFileList>(m_catalogue);
    auto candidates = std::make_unique<SeedFileList>(m_catalogue);
    const CatalogueSettings& c = *m_catalogue;
    m_loader->load_from_seedfilelist(c.seedfile_list_sheet, *seeds, *candidates);
    m_loader->load_dir_seedfiles(dirs, c.exclude_dir_list, *seeds, *candidates,
                                 c.dir_load_recursive, c.checkmd5_enabled);
    m_progress.set_scan_stat(3);
    if (stop_requested()) {
        // A list cut short by the stop must not empty the catalogue of a server still running.
        LOG4CPLUS_INFO(logger(), "filelist updater stopping, the lists loaded are dropped.");
        return false;
    }

    // Copied under the lock, because `set_cleaning` may change these fields from another thread
    // during the pass.
    FileListUpdaterSettings now;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        now = m_settings;
    }
    if (now.clean_enabled) {
        // Earlier choices recorded in del_file.dat are applied first. Files already out of service
        // then no longer count toward the total that `clean` weighs against the threshold.
        apply_cleaning_choices(now, *seeds);
        clean(*seeds, now.clean_threshold_bytes, now.clean_min_age_seconds);
    }

    LOG4CPLUS_DEBUG(logger(), "try to dump seedfiles index to " << m_settings.last_loaded_file);
    write_last_loaded(*seeds, *candidates);
    LOG4CPLUS_INFO(logger(), "Total loaded " << seeds->size() << " seedfiles and "
                                             << candidates->size() << " candidate files.");
    seeds->dump_seedfiles(m_settings.dat_dir + "seedfiles.dat");
    mark_nopub(*seeds);
    // When the hand-over fails, the unique_ptrs still own both lists and free them as the pass
    // returns.
    return notify_main_thread(seeds, candidates);
}

// The new values take effect at the next pass, which copies them under the same lock.
void FileListUpdater::set_cleaning(bool enabled, uint64_t threshold_bytes,
                                   int64_t min_age_seconds) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_settings.clean_enabled = enabled;
    m_settings.clean_threshold_bytes = threshold_bytes;
    m_settings.clean_min_age_seconds = min_age_seconds;
}

// Only the size above the threshold is to be freed. For example, a 250 GB total against a 200 GB
// threshold gives 50 GB to free. A total below the threshold returns at once. A total exactly at
// the threshold gives zero excess, so nothing is chosen.
void FileListUpdater::clean(SeedFileList& seeds, uint64_t threshold, int64_t min_age_seconds) {
    const uint64_t total = seeds.in_service_size();
    if (total < threshold) {
        LOG4CPLUS_INFO(logger(), "seedfile total size is "
                                     << total << ", and clean threshold size is " << threshold
                                     << ", so no files be removed.");
        return;
    }
    LOG4CPLUS_WARN(logger(), "seedfile total size is "
                                 << total << ", and clean threshold size is " << threshold
                                 << ", so some idle files should be removed.");
    std::vector<FileKey> chosen;
    select_files_for_removal(total - threshold, min_age_seconds, seeds, chosen);
    for (const FileKey& key : chosen) {
        const int index = seeds.find_by_cid(key.size, key.cid.data());
        if (index < 0)
            continue;
        // With publication servers, the record leaves the list entirely; without them, it stays
        // listed but out of service.
        if (m_settings.has_pub_servers) {
            seeds.remove_seedfile(index);
        } else {
            seeds.set_out_of_service(index);
        }
    }
}

// del_cidinfo.dat lists the candidates for removal, in order. Candidates that are in service and
// older than the minimum age are picked until their sizes cover the excess, and the file is
// rewritten without the picked lines. The function returns the number chosen, -1 when a file
// cannot be opened, and 0 when the pass is abandoned.
int FileListUpdater::select_files_for_removal(uint64_t excess, int64_t min_age_seconds,
                                              const SeedFileList& list,
                                              std::vector<FileKey>& chosen) {
    chosen.clear();
    if (excess == 0)
        return 0;
    const std::string list_path = m_settings.dat_dir + "del_cidinfo.dat";
    const std::string log_path = m_settings.dat_dir + "del_file.dat";
    std::string text;
    const bool read = read_regular_file(list_path, RegularFileLimit::kFileList, text) == 1;
    std::istringstream in(text);
    AtomicFileWriter kept;
    UniqueFd log = open_append_file(log_path);
    if (!log.valid())
        report_refused_write(log_path, errno);
    // If the list cannot be read, its rewrite cannot be opened, or the log cannot be opened,
    // nothing is chosen and the list is left untouched.
    if (!read || !kept.open(list_path) || !log.valid()) {
        LOG4CPLUS_WARN(logger(), "read ../dat/del_cidinfo.dat fail!!");
        return -1;
    }
    // The modification time must be strictly older than now minus the minimum age. For example,
    // with 12 hours that is now − 43200 s.
    const int64_t oldest = m_catalogue->wall_now() - min_age_seconds;
    const std::string stamp = time_string(static_cast<time_t>(m_catalogue->wall_now()));
    std::vector<FileKey> picked;
    std::string log_lines;
    uint64_t picked_total = 0;
    std::string line;
    while (std::getline(in, line)) {
        line = strip_line_end(line);
        const size_t dash = line.find('-');
        const std::string first = line.substr(0, dash);
        FileKey key;
        // A line needs a 40-hex-digit CID before its first '-'. Lines that fail this are neither
        // picked nor written back, so they leave del_cidinfo.dat. A line without any dash gets
        // size 0.
        if (line.size() < 40 || first.size() != 40 || !hex_decode(first, key.cid.data(), kIdSize))
            continue;
        key.size =
            dash == std::string::npos ? 0 : std::strtoull(line.c_str() + dash + 1, nullptr, 10);
        const int index = list.find_by_cid(key.size, key.cid.data());
        LOG4CPLUS_WARN(logger(), "index: " << index);
        const SeedFileInfo* record = index < 0 ? nullptr : list.at(index);
        // Files not in the list, and every line after the excess is covered, are kept for later
        // passes.
        if (record == nullptr || picked_total >= excess) {
            kept.write(line + "\n");
            continue;
        }
        // Chosen before (a crash fell between the two writes): it no longer counts in the total
        // weighed against the threshold, so its size covers nothing now.
        if (!record->m_in_service)
            continue;
        struct stat st;
        if (::stat(record->m_path.c_str(), &st) != 0) {
            // Nothing is chosen and the list stays as it was: a half-rewritten list would lose
            // the lines not read yet.
            LOG4CPLUS_WARN(
                logger(), "can not read attributes of '" << record->m_path << "', errno=" << errno);
            kept.abandon();
            return 0;
        }
        // Picking stops only once the total reaches the excess, so it can overshoot. For example,
        // with 5 GB of excess, a first old file of 8 GB is picked alone.
        if (static_cast<int64_t>(st.st_mtime) < oldest) {
            picked.push_back(key);
            picked_total += key.size;
            LOG4CPLUS_INFO(logger(), "remove file = " << record->m_path);
            // Each choice is logged as a marker line followed by "<time>-<original line>".
            // `apply_cleaning_choices` acts only on this pair.
            log_lines += choice_marker(hex_encode(key.cid.data(), kIdSize), key.size) + stamp +
                         "-" + line + "\n";
        } else {
            kept.write(line + "\n");
        }
    }
    // The chosen lines reach del_file.dat, on disk, before they leave del_cidinfo.dat: a crash in
    // between leaves them in both, and the next pass does not choose them again: their files
    // are then out of service (their lines leave del_cidinfo.dat) or, with a publication
    // server, out of the list. The other order could lose them.
    // Opened again under the lock: a publish may have replaced the file since.
    std::unique_lock<std::mutex> chosen_guard(g_chosen_lock);
    if (!log_lines.empty()) {
        log = open_append_file(log_path);
    }
    // The append must be complete and fsynced before the list rewrite is committed. A failure here
    // abandons the rewrite and chooses nothing.
    if (!log_lines.empty() &&
        (!log.valid() || !append_whole(log.get(), log_lines) || ::fsync(log.get()) != 0)) {
        LOG4CPLUS_WARN(logger(), "can not append to " << log_path << ", errno=" << errno);
        kept.abandon();
        return 0;
    }
    // If the commit fails after the log was written, the choices stay in del_file.dat. The next
    // pass's `apply_cleaning_choices` takes them up from there.
    if (!kept.commit()) {
        LOG4CPLUS_WARN(logger(), "can not rewrite " << list_path << ", errno=" << errno);
        return 0;
    }
    chosen = std::move(picked);
    return static_cast<int>(chosen.size());
}

// Each line is "<CID hex>, <size>, <escaped path>". The seed list is written first, then a
// separator block, then the candidates.
bool FileListUpdater::write_last_loaded(const SeedFileList& seeds,
                                        const SeedFileList& candidates) const {
    std::string text;
    auto write_list = [&text](const SeedFileList& list) {
        for (int i = 0; i < list.size(); ++i) {
            const SeedFileInfo* r = list.at(i);
            char size[24];
            std::snprintf(size, sizeof size, "%" PRIu64, r->m_file_size);
            text += r->m_cid_hex + ", " + size + ", " + escape_line_field(r->m_path) + "\n";
        }
    };
    write_list(seeds);
    text += "\n\n========================================================\n\n";
    write_list(candidates);
    // Replaced whole: a full disk or a crash leaves the previous list, never a cut one.
    AtomicFileWriter out;
    if (!out.open(m_settings.last_loaded_file)) {
        LOG4CPLUS_WARN(logger(), "can not open seedfile index file '" << m_settings.last_loaded_file
                                                                      << "' in write mode!");
        return false;
    }
    return out.write(text) && out.commit();
}

// Removes every log line for the key, whether a plain log line or a marker, so the choice can no
// longer be applied. Returns true when there was nothing to remove or the rewrite succeeded.
bool FileListUpdater::forget_chosen(const std::string& dat_dir, const FileKey& key) {
    const std::string path = dat_dir + "del_file.dat";
    std::lock_guard<std::mutex> guard(g_chosen_lock);
    // A log that is absent, or refused (and then not read for choices either), holds none.
    std::string text;
    if (read_regular_file(path, RegularFileLimit::kFileList, text) != 1)
        return true;
    std::istringstream in(text);
    std::string kept;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        FileKey chosen;
        const std::string bare = strip_line_end(line);
        if ((chosen_file_of(bare, chosen) || choice_marked(bare, chosen)) &&
            same_file(chosen, key)) {
            found = true;
            continue;
        }
        // Kept lines are written back as read, so a trailing '\r' stays, and every kept line ends
        // in "\n".
        kept += line + "\n";
    }
    if (!found)
        return true;
    if (!write_file_atomically(path, kept)) {
        LOG4CPLUS_WARN(logger(), "can not rewrite " << path << ", errno=" << errno);
        return false;
    }
    LOG4CPLUS_INFO(logger(), "the cleaning choice of " << hex_encode(key.cid.data(), kIdSize) << "-"
                                                       << key.size << " is withdrawn from " << path
                                                       << ".");
    return true;
}

// A log line takes effect only when the line just before it is a marker naming the same file. Log
// lines without a marker, or with a marker for another file, are ignored. `marked` is recomputed
// on every line, so a marker covers only the line that follows it.
int FileListUpdater::apply_cleaning_choices(const FileListUpdaterSettings& settings,
                                            SeedFileList& list) {
    if (!settings.clean_enabled)
        return 0;
    std::string text;
    read_regular_file(settings.dat_dir + "del_file.dat", RegularFileLimit::kFileList, text);
    std::istringstream in(text);
    int applied = 0;
    bool marked = false;
    FileKey marker;
    std::string line;
    while (std::getline(in, line)) {
        line = strip_line_end(line);
        FileKey key;
        if (marked && chosen_file_of(line, key) && same_file(key, marker)) {
            const int index = list.find_by_cid(key.size, key.cid.data());
            const SeedFileInfo* record = list.at(index);
            // With publication servers, the record is removed. Without them, it is set out of
            // service only if it is still in service, so a choice applied twice counts once.
            if (record != nullptr && settings.has_pub_servers) {
                if (list.remove_seedfile(index))
                    ++applied;
            } else if (record != nullptr && record->m_in_service &&
                       list.set_out_of_service(index)) {
                ++applied;
            }
        }
        marked = choice_marked(line, marker);
    }
    return applied;
}

// Every record's flag is cleared first, so a file dropped from nopub_cid_list.dat becomes
// publishable again. The list is read only when `pub_hotcid` is set. Lines look like "<CID hex>,
// <size>[, ...]"; malformed lines are skipped.
void FileListUpdater::mark_nopub(SeedFileList& seeds) const {
    for (int i = 0; i < seeds.size(); ++i)
        seeds.at(i)->m_nopub = false;
    if (!m_settings.pub_hotcid)
        return;
    std::string text;
    read_regular_file(m_settings.dat_dir + "nopub_cid_list.dat", RegularFileLimit::kFileList, text);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = split(strip_line_end(line), ",");
        ContentId cid{};
        if (fields.size() < 2 || trim(fields[0]).size() != 2 * kIdSize ||
            !hex_decode(trim(fields[0]), cid.data(), kIdSize)) {
            continue;
        }
        const uint64_t size = std::strtoull(trim(fields[1]).c_str(), nullptr, 10);
        const int index = seeds.find_by_cid(size, cid.data());
        if (index >= 0)
            seeds.at(index)->m_nopub = true;
    }
}

bool FileListUpdater::notify_main_thread(std::unique_ptr<SeedFileList>& seeds,
                                         std::unique_ptr<SeedFileList>& candidates) {
    LOG4CPLUS_INFO(logger(), "notify_main_thread_filelist ptr1=" << seeds.get()
                                                                 << " ptr2=" << candidates.get());
    LOG4CPLUS_INFO(logger(), "notify_main_thread_filelist ptr1.size()="
                                 << seeds->size() << " ptr2.count()=" << candidates->size());
    FileListUpdateResult result;
    result.m_seed_file_list = record_address(seeds.get());
    result.m_candidate_list = record_address(candidates.get());
    const std::string record = encode_pipe_record(result);
    // A missing writer counts as a failed write (-1). Anything short of the whole record counts as
    // not handed over.
    const int64_t written = m_writer ? m_writer(record.data(), record.size()) : -1;
    if (written != static_cast<int64_t>(record.size())) {
        LOG4CPLUS_WARN(logger(), "try to write "
                                     << record.size() << " bytes to notify pipe, but only "
                                     << std::max<int64_t>(written, 0) << " bytes written!");
        // The lists were not handed over: they are still ours and go with the unique_ptrs.
        return false;
    }
    // Handed over: the main thread owns both lists from now on.
    seeds.release();
    candidates.release();
    return true;
}

}  // namespace tarn
