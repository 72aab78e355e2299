#pragma once
// The index file of a seed file, "<system file directory>/<mangled path>.idx" (naming in
// FileUtil::side_file_path): text, one key=value pair per line, in this order:
//
//   ## DO NOT MODIFY THIS FILE!!
//   CID=<CID, 40 upper-case hex digits>
//   GCID=<GCID, 40 upper-case hex digits>
//   total_p2p40_uploaded=<decimal>
//   total_p2p50_uploaded=<decimal>
//   down_url=<download URL>
//   pub_first_time=<time string, "0000" when never asked for>
//   pub_last_time=<time string, "0000" when never asked for>
//   vod_url=<VOD URL; empty for a file without one>
//   vod_length=<unsigned decimal>
//   mid=<signed decimal>
//
// The index made when a file is first identified has no pub_first_time and pub_last_time lines
// yet; they appear with the first save of the record. Reading goes through the configuration
// reader, so keys may come in any order and missing ones take their defaults; totals may carry
// a unit letter (B, K, M, G).
#include <cstdint>
#include <string>

namespace tarn {

class ConfigReader;

// "YYYYMMDD" (12:00 that day) or "YYYYMMDD HHMM", local time, to seconds since 1970. The form
// "YYYYMMDD HH:MM:SS" that index files carry is read too. Shorter than 8 characters: 0 (not
// set); a zero year, month or day: 0 with a warning.
int64_t parse_time_string(const std::string& text);

// Decimal with an optional unit letter B, K, M or G.
uint64_t parse_size_with_unit(const std::string& text);

class SeedFileIndex {
public:
    enum class Lines {
        kAll,              // a record's save
        kWithoutPubTimes,  // the index made when a file is first identified
    };

    std::string text(Lines lines = Lines::kAll) const;
    enum class Written {
        kDone,
        kWithdrawn,  // the file there is withdrawn and was left as it is
        kFailed,     // it cannot be written (errno set); the old file stays
    };
    // Replaces the file whole, unless it is withdrawn: nothing the server writes of its own
    // accord brings a withdrawn file back.
    Written write(const std::string& path, Lines lines = Lines::kAll) const;
    // Withdraws the seed file whose index is at `path`, whether it has an index yet or not: the
    // file is replaced whole by `text`. False (errno set) when it cannot be written.
    static bool withdraw(const std::string& path, const std::string& text);
    // False when the file cannot be read; the fields keep what they held.
    bool read(const std::string& path);
    enum class Found {
        kNone,       // no file
        kWithdrawn,  // see withdrawn()
        kIndex,      // read into the fields
    };
    // What the file at `path` is, from one read of it. all_fields: false reads only the CID,
    // GCID and mid, which is what the loader's planning asks of every file.
    Found find(const std::string& path, bool all_fields = true);
    // CID and GCID are 40 hex digits each.
    bool valid() const;
    // The file exists but is no valid index: the operator withdrew the seed file (the admin
    // port's unpublish and delete write such a text). Its file stays out of the catalogue, is
    // not hashed, and the index is not written over, until the operator removes the index.
    // Indexes are written on two threads (the main thread saves records and withdraws files, the
    // file list updater writes new indexes): write() and withdraw() share one lock, so that no
    // withdrawal falls between a write's look at the file and the write itself.
    static bool withdrawn(const std::string& path);

    std::string m_cid_hex;
    std::string m_gcid_hex;
    uint64_t m_total_p2p40_uploaded = 0;
    uint64_t m_total_p2p50_uploaded = 0;
    std::string m_down_url;
    int64_t m_pub_first_time = 0;  // 0: never
    int64_t m_pub_last_time = 0;   // 0: never
    std::string m_vod_url;
    uint32_t m_vod_length = 0;
    int32_t m_mid = 0;

private:
    void take(const ConfigReader& index, bool all_fields);
};

}  // namespace tarn
