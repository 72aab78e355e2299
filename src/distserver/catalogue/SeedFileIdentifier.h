#pragma once
// Who one seed file is: its CID and GCID, its index file, its VOD split information and its
// movie id, made into a record for the loader. The side files in the system file directory keep
// all of it between runs and are trusted while current; hashing a file is the slow part of a
// start-up, so it happens only when
//   - the index file is missing, or the .vodmd5 file is missing for a film that can be split;
//   - the .xcid file cannot be read or records another size than the file has;
//   - the index of a film that can be split has an empty vod_url;
//   - the file was written, or its inode changed (a file deleted and made anew, or moved over
//     it), after its .xcid file: the identifiers are of the file that was there before.
// Which files are loaded, and into which list, is the loader's business.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn {

class scanstat;
class SeedFileIdentifierWorkers;
class SeedFileIndex;
struct SeedFileHashes;

class SeedFileIdentifier {
public:
    struct Ids {
        ContentId cid{};
        ContentId gcid{};
    };
    using MovieIdRequest = CatalogueSettings::MovieIdRequest;

    // settings: with a clock. progress: where hashing reports its state and blocks.
    SeedFileIdentifier(std::shared_ptr<const CatalogueSettings> settings, scanstat& progress);
    ~SeedFileIdentifier();

    // What the side files of a file of one size said when looked at: whether identify() must
    // hash it and, when it need not, the identifiers its .xcid file keeps. The default is the
    // verdict of no look at all.
    struct Verdict {
        bool hash = true;
        uint64_t size = 0;
        Ids ids;
    };
    // identify() will hash the file when it has no index, a film that can be split has no
    // .vodmd5 file, or its .xcid file cannot be read or records another size. quiet: the side
    // files are looked at without a word (a worker may then hash the file ahead). index_seen:
    // the caller has just found the index there.
    Verdict judge(const std::string& path, uint64_t size, bool quiet = false,
                  bool index_seen = false) const;
    // The hashes of the file are being made by `workers` as their file `index`: the next
    // read of that file for its identifiers or its MD5 takes them from there instead.
    void expect_hashes(const std::string& path, SeedFileIdentifierWorkers& workers, size_t index);
    bool expects_hashes_of(const std::string& path) const {
        return m_expected_workers != nullptr && m_expected_path == path;
    }
    // For a file that needs hashing and whose .md5 file is to be checked: reads the file once
    // for the MD5 of the whole file, the GCID and the VOD digests together, gives the MD5 and
    // keeps the rest for the file's identification, which then reads nothing more. False when
    // the file cannot be read whole.
    bool hash_with_md5(const std::string& path, uint8_t md5[16]);
    // Drops what hash_with_md5 kept or the workers made and identify() did not use.
    void forget_hashes();
    bool keeps_hashes_of(const std::string& path) const;

    // A record ("666", not a part file) of the existing file of that size, holding what its
    // side files keep, after rebuilding those the rules above call for; null (logged) when the
    // file cannot be identified. known, when given: a verdict on the file at this size that
    // needs no hashing stands for the look at its side files. index: the file's index as just
    // read; null has it read again.
    std::unique_ptr<SeedFileInfo> identify(const std::string& path, uint64_t size,
                                           const Verdict* known = nullptr,
                                           const SeedFileIndex* index = nullptr);
    // Hashes the file and writes a new index file, and its .xcid file when it has none.
    bool create_seedfile_index(const std::string& path, Ids& ids);
    // A record of the seedfiles list that names only its VOD path gets its VOD length from the
    // film and its movie id, and its index is saved. False (logged) when the film's split
    // information cannot be read.
    bool complete_listed_record(SeedFileInfo& record);

    // The side files a record of the seedfiles list is trusted with: the index file, and the
    // .vodmd5 file too when only media files are loaded.
    bool has_side_files(const std::string& path) const;
    std::unique_ptr<SeedFileInfo> make_record(const std::string& mid_text, const std::string& path,
                                              uint64_t size, const Ids& ids) const;
    std::string side_path(const std::string& path, const char* suffix) const;

    // Takes the place of the settings' request.
    void set_movie_id_request(MovieIdRequest request) { m_movie_id_request = std::move(request); }
    // Asked between the chunks of every read of a whole file; true ends it early, and the file
    // then counts as unreadable (the thread hashing is stopping).
    void set_stop_check(std::function<bool()> check) { m_stop_check = std::move(check); }

    // .rmvb, .wmv and .rm files, whatever the case of the name.
    static bool is_media_file(const std::string& path);

private:
    // One read of the file: GCID and BCIDs, the VOD piece digests of a film, and the MD5 of
    // the whole file when asked for.
    std::unique_ptr<SeedFileHashes> hash_file(const std::string& path, bool with_md5);
    // Brings in the hashes the workers were making of this file, if any.
    void collect_expected(const std::string& path);
    // What hash_with_md5 kept or the workers made of this file, when the file has not changed
    // since.
    std::unique_ptr<SeedFileHashes> take_hashes(const std::string& path);
    // Looks at the side files and rebuilds those the rules above call for, setting `created`
    // when the index was written anew; false (logged) when that fails.
    bool renew_side_files(const std::string& path, uint64_t size, Ids& ids, bool& created);
    // Logs why the read of the file failed, once.
    void report_read(SeedFileHashes& hashes) const;

    // The file's last write or inode change is later than its .xcid file, which is written
    // only when the identifiers are computed (false when either cannot be looked at).
    bool changed_since_identified(const std::string& path) const;
    // A film whose split information yields a VOD URL: all three regions hold data and lie
    // within 4 GiB. Only such films get a .vodmd5 file and a vod_url in their index. quiet:
    // a header that cannot be split is not logged.
    static bool could_have_vod_url(const std::string& path, bool quiet = false);
    bool make_system_dir() const;
    int request_movie_id(const std::string& path, const std::string& vod_path,
                         const std::string& vod_url, const std::string& cid_hex, uint64_t file_size,
                         uint32_t vod_length, int32_t& mid);

    std::shared_ptr<const CatalogueSettings> m_settings;
    scanstat& m_progress;
    MovieIdRequest m_movie_id_request;
    std::function<bool()> m_stop_check;
    std::unique_ptr<SeedFileHashes> m_kept;
    // Hashes still with the workers: the file, its workers (not owned) and its index there.
    std::string m_expected_path;
    SeedFileIdentifierWorkers* m_expected_workers = nullptr;
    size_t m_expected_index = 0;
};

}  // namespace tarn
