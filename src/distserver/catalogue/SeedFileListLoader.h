#pragma once
// Fills the catalogue from disk: the seed file list sheet, the seed directories (scanned until
// two passes agree), or the seedfiles list written by a previous run. Each file's identifiers
// come from its side files when they are present and current, and are computed otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "distserver/catalogue/SeedFileList.h"

namespace tarn {

class scanstat;

// "YYYYMMDD" (12:00 that day) or "YYYYMMDD HHMM", local time, to seconds since 1970. The form
// "YYYYMMDD HH:MM:SS" that index files carry is read too. Shorter than 8 characters: 0 (not
// set); a zero year, month or day: 0 with a warning.
int64_t parse_time_string(const std::string& text);

// Decimal with an optional unit letter B, K, M or G.
uint64_t parse_size_with_unit(const std::string& text);

// Which pass of the repeated directory scan is kept. The directories are taken as stable when
// a pass finds as many files as the one before; until then a pass that finds more files than
// its predecessor becomes the best.
class ScanRounds {
public:
    explicit ScanRounds(int max_passes) : m_max_passes(max_passes < 1 ? 1 : max_passes) {}
    // The list (0..2) the next pass fills.
    int next_list() const { return m_current; }
    // Records the file count of the pass just made; false when no further pass is wanted.
    bool finish_pass(size_t count);
    int best() const { return m_best; }
    int passes() const { return m_passes; }

private:
    int m_max_passes;
    int m_passes = 0;
    int m_current = 0;
    int m_best = 0;
    size_t m_previous = 0;
};

class SeedFileListLoader {
public:
    struct Ids {
        ContentId cid{};
        ContentId gcid{};
    };
    // Asks the movie registry for a film's movie id: (server key, VOD path, film URL, CID hex,
    // low 32 bits of the size, VOD length, out id) -> negative on failure.
    using MovieIdRequest =
        std::function<int(const std::string&, const std::string&, const std::string&,
                          const std::string&, uint32_t, uint32_t, int32_t&)>;

    // settings: with a clock. progress: the scan progress record the loading publishes to.
    SeedFileListLoader(std::shared_ptr<const CatalogueSettings> settings, scanstat& progress);

    // Start-up: the sheet, then the directories (or the seedfiles list when so configured).
    // True when any of the loads reported success.
    bool load_catalogue(SeedFileList& seeds, SeedFileList& candidates);

    bool load_from_seedfilelist(const std::string& sheet_path, SeedFileList& seeds,
                                SeedFileList& candidates);
    bool load_dir_seedfiles(const std::string& dir_list, const std::string& exclude_list,
                            SeedFileList& seeds, SeedFileList& candidates, bool recursive,
                            bool check_md5);
    bool load_from_seedfiles_dat(SeedFileList& list,
                                 const std::string& path = "../dat/seedfiles.dat");
    bool load_seedfile(const std::string& path, int64_t start_time, int64_t stop_time, bool active,
                       SeedFileList& seeds, SeedFileList& candidates);
    bool create_seedfile_index(const std::string& path, Ids& ids);
    bool check_md5sum(const std::string& path);
    // Merges a freshly loaded list into the running one: records gone from disk are removed
    // (their statistics saved), new ones added, the others kept with their statistics.
    void synchronize(SeedFileList& running, SeedFileList& fresh, bool candidate);

    void set_movie_id_request(MovieIdRequest request) { m_movie_id_request = std::move(request); }
    // Passes the last directory scan made.
    int last_scan_passes() const { return m_last_scan_passes; }

private:
    struct ScanEntry {
        std::string path;
        bool check_md5 = false;
        bool needs_mid = false;
    };
    struct IndexData {
        uint64_t total_p2p40 = 0;
        uint64_t total_p2p50 = 0;
        int64_t pub_first_time = 0;
        int64_t pub_last_time = 0;
        std::string vod_url;
        uint32_t vod_length = 0;
        int32_t mid = 0;
    };

    void scan_dir(const std::string& dir, const std::vector<std::string>& excluded, bool recursive,
                  bool check_md5, std::vector<ScanEntry>& out, std::vector<uint64_t>& visited);
    bool is_media_file(const std::string& path) const;
    // A film whose split information can be had; only such files get a .vodmd5 file.
    bool gets_split_info(const std::string& path) const;
    bool read_index(const std::string& index_path, IndexData& data) const;
    bool index_has_mid(const std::string& index_path) const;
    void move_out_of_service(const std::string& path) const;
    int request_movie_id(const std::string& path, const std::string& vod_path,
                         const std::string& vod_url, const std::string& cid_hex, uint64_t file_size,
                         uint32_t vod_length, int32_t& mid);
    std::string side_path(const std::string& path, const char* suffix) const;
    std::unique_ptr<SeedFileInfo> make_record(const std::string& mid_text, const std::string& path,
                                              uint64_t size, const Ids& ids) const;

    std::shared_ptr<const CatalogueSettings> m_settings;
    scanstat& m_progress;
    MovieIdRequest m_movie_id_request;
    int m_last_scan_passes = 0;
};

}  // namespace tarn
