#pragma once
// The main thread's half of a file list update: merges the lists the updater loaded into the
// running catalogue and its candidates, then rewrites the index files, shares the bandwidth out
// again, resets the block scores when their interval has passed and asks for peer counts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/ConfigReader.h"

namespace tarn {

class SeedFileList;
class SeedFileListLoader;
class scanstat;

struct FileListUpdateSettings {
    int64_t reset_block_score_interval_seconds = 240 * 60;
    int64_t peer_count_query_interval_seconds = 30 * 60;

    static FileListUpdateSettings from_config(const ConfigReader& config);
};

class FileListUpdateHandler {
public:
    // Both lists need settings with a clock (the running catalogue's). progress: the scan record
    // the merge's loader reports to. seedfile_count: told the catalogue's size after every
    // merge; may be empty.
    FileListUpdateHandler(SeedFileList& seeds, SeedFileList& candidates, scanstat& progress,
                          FileListUpdateSettings settings,
                          std::function<void(int)> seedfile_count = nullptr);
    ~FileListUpdateHandler();

    // Merges the two lists a file list update record handed over.
    void apply(std::unique_ptr<SeedFileList> seeds, std::unique_ptr<SeedFileList> candidates);

    int64_t last_block_score_reset_ms() const { return m_last_reset_ms; }

private:
    SeedFileList& m_seeds;
    SeedFileList& m_candidates;
    scanstat& m_progress;
    FileListUpdateSettings m_settings;
    std::function<void(int)> m_seedfile_count;
    std::unique_ptr<SeedFileListLoader> m_loader;  // for synchronize; made at the first merge
    int64_t m_last_reset_ms = 0;
    // Index path -> the text this handler last wrote there. Every index write is flushed to
    // disk, so an index whose text did not change is not written again: on a large catalogue the
    // main thread would otherwise stall for seconds after every pass.
    std::unordered_map<std::string, std::string> m_written_index;
};

}  // namespace tarn
