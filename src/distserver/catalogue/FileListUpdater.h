#pragma once
// The file list updater: a worker thread that re-reads the seed file list sheet and the seed
// directories, on its interval or at once when a scan is requested, into two new lists (seed
// files and candidates). Before it hands them to the main thread through the notification pipe
// it may take idle files out of an over-full catalogue, writes the last-loaded list and the
// seedfiles list, and marks the files that must not be published. The updater never touches
// the running catalogue; FileListUpdateHandler merges the new lists into it on the main thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/ConfigReader.h"
#include "common/SDThread.h"
#include "distserver/catalogue/CatalogueSettings.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/event/PipeWriter.h"

namespace tarn {

class scanstat;
class SeedFileList;
class SeedFileListLoader;

struct FileListUpdaterSettings {
    int32_t interval_seconds = 300;  // 0 or less: the updater does not run
    std::string last_loaded_file = "../stat/last_loaded_seedfiles";
    bool clean_enabled = false;
    uint64_t clean_threshold_bytes = 204800ULL * 1048576;
    int64_t clean_min_age_seconds = 12 * 3600;
    // Keys the application reads itself: distserver.pub.hotcid, and whether any publication
    // server is configured (files chosen for cleaning are then removed, else only taken out of
    // service).
    bool pub_hotcid = false;
    bool has_pub_servers = false;
    // Where seedfiles.dat, nopub_cid_list.dat, del_cidinfo.dat and del_file.dat lie.
    std::string dat_dir = "../dat/";

    static FileListUpdaterSettings from_config(const ConfigReader& config);
};

// A file chosen for cleaning, by its catalogue key.
struct FileKey {
    uint64_t size = 0;
    ContentId cid{};
};

class FileListUpdater : public SDThread {
public:
    // catalogue: the settings the new records are made with (with a clock); the running
    // catalogue's, so that records moved into it behave as its own.
    FileListUpdater(FileListUpdaterSettings settings,
                    std::shared_ptr<const CatalogueSettings> catalogue, scanstat& progress,
                    PipeWriter writer = nullptr);
    ~FileListUpdater() override;

    // An updater made without catalogue settings is given them here, before start().
    void configure(FileListUpdaterSettings settings,
                   std::shared_ptr<const CatalogueSettings> catalogue, PipeWriter writer);
    // The loader the passes use (start-up only: the movie registry request is set on it).
    SeedFileListLoader& loader() { return *m_loader; }

    // Starts a pass at once. A non-blank `dir_list` (';'-separated, as the configured list)
    // replaces the directories scanned from now on; a blank one keeps them. Any thread. False
    // when the updater's thread does not run (not started, stopped, or an interval of 0), so no
    // pass will follow.
    bool request_scan(const std::string& dir_list = std::string());
    std::string dir_list() const;

    // One whole pass on the calling thread: load, clean, write the status files, mark the
    // no-publish files and hand both lists to the main thread. True when they were handed over.
    bool run_pass();

    // Chooses idle files listed in del_cidinfo.dat whose sizes add up to at least `excess`
    // bytes, among the records of `list` in service; the lines of chosen files leave
    // del_cidinfo.dat and are appended to del_file.dat, each after its choice marker. The lines
    // of records out of service were chosen before and leave del_cidinfo.dat without counting.
    // The number chosen, or -1 when the files cannot be opened.
    int select_files_for_removal(uint64_t excess, int64_t min_age_seconds, const SeedFileList& list,
                                 std::vector<FileKey>& chosen);
    // Writes the last-loaded file: the seed files, a separator, the candidates.
    bool write_last_loaded(const SeedFileList& seeds, const SeedFileList& candidates) const;
    // A choice of the cleaning holds across passes and restarts while cleaning is on: the
    // choices del_file.dat records (each marked as such: its other lines are a log, written by
    // earlier versions too, and have no effect) take the records they name out of service, or
    // out of the list when a publication server is configured. Nothing with cleaning off. The
    // number of records taken out.
    static int apply_cleaning_choices(const FileListUpdaterSettings& settings, SeedFileList& list);
    // Any thread: del_file.dat without the lines that name `key` (its choice markers and its
    // logged lines), so that the file is in service from the next pass and start on (a publish
    // of it undoes the choice). False (logged) when it could not be rewritten.
    static bool forget_chosen(const std::string& dat_dir, const FileKey& key);
    // Clears every no-publish mark and, with pub_hotcid, marks the files of nopub_cid_list.dat.
    void mark_nopub(SeedFileList& seeds) const;

    const FileListUpdaterSettings& settings() const { return m_settings; }
    // The cleaning settings of a reload; the next pass uses them. Any thread.
    void set_cleaning(bool enabled, uint64_t threshold_bytes, int64_t min_age_seconds);

protected:
    void run() override;
    void wake_for_stop() override;

private:
    // 1 a scan was requested, 0 the interval ran out, -1 the thread is asked to stop.
    int wait_for_scan(int64_t ms);
    void clean(SeedFileList& seeds, uint64_t threshold, int64_t min_age_seconds);
    bool notify_main_thread(std::unique_ptr<SeedFileList>& seeds,
                            std::unique_ptr<SeedFileList>& candidates);

    // Set before start, then read by the thread only; the cleaning settings in it change by
    // set_cleaning, under m_lock.
    FileListUpdaterSettings m_settings;
    std::shared_ptr<const CatalogueSettings> m_catalogue;
    scanstat& m_progress;
    PipeWriter m_writer;  // set before start, then read by the thread only
    std::unique_ptr<SeedFileListLoader> m_loader;

    mutable std::mutex m_lock;  // guards m_dir_list, m_scan_requested and the cleaning settings
    std::condition_variable m_scan_event;
    bool m_scan_requested = false;
    std::string m_dir_list;
};

}  // namespace tarn
