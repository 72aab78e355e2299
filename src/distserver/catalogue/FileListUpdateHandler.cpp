/*
 * Merges each pass's freshly loaded lists into the running catalogue and its candidates, on the
 * main thread. The catalogue is synchronized first, and its index files are rewritten only where
 * their text changed. Bandwidth is then redistributed before the candidates are synchronized.
 * Finally, block scores are reset when their interval has passed, and peer counts are requested.
 * The loader is made at the first merge and reused; `m_written_index` persists across merges so
 * that unchanged index files are skipped.
 */
#include "distserver/catalogue/FileListUpdateHandler.h"

#include <cstdint>

#include "common/Logging.h"
#include "common/scanstat.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/catalogue/SeedFileListLoader.h"

TARN_CLASS_LOGGER(FileListUpdateHandler)

namespace tarn {

FileListUpdateSettings FileListUpdateSettings::from_config(const ConfigReader& config) {
    FileListUpdateSettings s;
    // Minutes become seconds in 64-bit arithmetic, so a large minute count cannot overflow. For
    // example, 240 minutes gives 14400 seconds.
    s.reset_block_score_interval_seconds =
        int64_t{
            config.get_int("distserver.upload.policy.reset.block.score.interval.minutes", 240)} *
        60;
    s.peer_count_query_interval_seconds =
        int64_t{config.get_int("distserver.query.online.peerrc.count.interval.minutes", 30)} * 60;
    return s;
}

// Without a clock yet, the last reset is taken as time 0. The first merge whose steady time is at
// least one interval then resets the scores.
FileListUpdateHandler::FileListUpdateHandler(SeedFileList& seeds, SeedFileList& candidates,
                                             scanstat& progress, FileListUpdateSettings settings,
                                             std::function<void(int)> seedfile_count)
    : m_seeds(seeds),
      m_candidates(candidates),
      m_progress(progress),
      m_settings(settings),
      m_seedfile_count(std::move(seedfile_count)),
      // The catalogue may get its settings (and clock) after this handler is made.
      m_last_reset_ms(seeds.settings().clock != nullptr ? seeds.settings().steady_now() * 1000
                                                        : 0) {}

FileListUpdateHandler::~FileListUpdateHandler() = default;

void FileListUpdateHandler::apply(std::unique_ptr<SeedFileList> seeds,
                                  std::unique_ptr<SeedFileList> candidates) {
    if (!m_loader) {
        m_loader = std::make_unique<SeedFileListLoader>(m_seeds.settings_ptr(), m_progress);
    }
    m_loader->synchronize(m_seeds, *seeds, false);
    if (m_seedfile_count)
        m_seedfile_count(m_seeds.size());
    // Built anew on each merge. Paths of records that left the catalogue drop out, and a record
    // whose save failed is not entered, so its index is tried again at the next merge.
    std::unordered_map<std::string, std::string> written;
    for (int i = 0; i < m_seeds.size(); ++i) {
        const SeedFileInfo& record = *m_seeds.at(i);
        std::string path = record.index_path();
        std::string text = record.to_index().text();
        auto before = m_written_index.find(path);
        // Short-circuits: `save_index` runs only when the path is unknown or its text differs from
        // what was last written.
        if ((before != m_written_index.end() && before->second == text) || record.save_index())
            written.emplace(std::move(path), std::move(text));
    }
    m_written_index.swap(written);
    m_seeds.distribute_bandwidth();
    m_loader->synchronize(m_candidates, *candidates, true);

    const int64_t interval = m_settings.reset_block_score_interval_seconds;
    const int64_t now_ms = m_seeds.settings().steady_now() * 1000;
    // An interval below 1 disables the reset. For example, with an interval of 14400 s, a last
    // reset at 1,000,000 ms and now at 15,400,000 ms, the difference equals 14,400,000 ms, so the
    // scores are cleared.
    if (interval >= 1 && now_ms - m_last_reset_ms >= interval * 1000) {
        LOG4CPLUS_INFO(logger(), "seedfile list block-scores will be cleared.");
        m_seeds.reset_all_block_stats();
        m_last_reset_ms = now_ms;
    }
    // A zero or negative interval disables the peer-count query entirely.
    if (m_settings.peer_count_query_interval_seconds > 0)
        m_seeds.query_peer_counts(m_settings.peer_count_query_interval_seconds);
}

}  // namespace tarn
