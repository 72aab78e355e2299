#pragma once
// Fills the catalogue from disk: the seed file list sheet, the seed directories (scanned until
// two passes agree), or the seedfiles list written by a previous run; and merges a re-scanned
// list into the running one. What each file is (identifiers, index, VOD data) is worked out by
// SeedFileIdentifier.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "distserver/catalogue/SeedFileIdentifier.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "distserver/catalogue/SeedFileList.h"

namespace tarn {

class scanstat;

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
    using Ids = SeedFileIdentifier::Ids;
    using MovieIdRequest = SeedFileIdentifier::MovieIdRequest;
    // A smaller file is no seed file: a directory scan passes it by.
    static constexpr uint64_t kMinSeedFileSize = 262144;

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
    // known: what a look at the file's side files found earlier in the same load.
    bool load_seedfile(const std::string& path, int64_t start_time, int64_t stop_time, bool active,
                       SeedFileList& seeds, SeedFileList& candidates,
                       const SeedFileIdentifier::Verdict& known = SeedFileIdentifier::Verdict());
    bool create_seedfile_index(const std::string& path, Ids& ids) {
        return m_identifier.create_seedfile_index(path, ids);
    }
    bool check_md5sum(const std::string& path);
    // Merges a freshly loaded list into the running one: records gone from disk are removed
    // (their statistics saved), new ones added, the others kept with their statistics.
    void synchronize(SeedFileList& running, SeedFileList& fresh, bool candidate);

    void set_movie_id_request(MovieIdRequest request) {
        m_identifier.set_movie_id_request(std::move(request));
    }
    // Asked between files and between the chunks of a file being hashed; true ends a load
    // early (the thread running it is stopping).
    void set_stop_check(std::function<bool()> check) {
        m_identifier.set_stop_check(check);
        m_stop_check = std::move(check);
    }
    // Passes the last directory scan made.
    int last_scan_passes() const { return m_last_scan_passes; }

private:
    struct ScanEntry {
        std::string path;
        uint64_t size = 0;  // as the scan found it
        bool check_md5 = false;
        SeedFileIndex::Found index = SeedFileIndex::Found::kNone;
        bool needs_mid = false;
        SeedFileIdentifier::Verdict verdict;
    };

    // The links one scan pass met whose targets lie outside the scanned directories.
    struct LinkCount {
        std::vector<std::string> roots;  // the scanned directories, resolved
        int outside = 0;
        int outside_refused = 0;
    };

    void scan_dir(const std::string& dir, const std::vector<std::string>& excluded, bool recursive,
                  bool check_md5, std::vector<ScanEntry>& out, std::vector<uint64_t>& visited);
    // Whether the scan follows the link `path` (lstat gave `link`) to what stat gave `target`,
    // under distserver.seedfile.disable.symlinks; counts the links leading outside.
    bool follows_link(const std::string& path, const struct stat& link, const struct stat& target);
    void move_out_of_service(const std::string& path) const;
    bool stopping() const;
    // With only media files loaded, a file the admin port collected passes too, whatever its
    // name: in the collect directory (or a divide_part_<n>/ sub-directory of it), named by the
    // CID (40 hex digits) or a media file's name, either followed by the "1"s that settle a
    // name clash. Nothing else in the collect directory is let through.
    bool passes_media_filter(const std::string& path) const;
    bool is_collected(const std::string& path) const;
    // The file's index is withdrawn (logged): the file is not loaded.
    bool withdrawn(const std::string& path) const;
    // The same, for an index already looked at.
    bool withdrawn(const std::string& path, SeedFileIndex::Found found) const;

    std::shared_ptr<const CatalogueSettings> m_settings;
    scanstat& m_progress;
    SeedFileIdentifier m_identifier;
    int m_last_scan_passes = 0;
    LinkCount m_links;  // of the last scan pass
    std::function<bool()> m_stop_check;
};

}  // namespace tarn
