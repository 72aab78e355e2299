/*
 * Reads, writes and withdraws seed file index files, and parses the time and size strings they
 * hold. text() renders the key=value lines; write() puts them in place atomically under one
 * process-wide lock, and skips the write when the index found there counts as withdrawn.
 * withdraw() writes its replacement text under the same lock, so a write and a withdrawal never
 * interleave. find() tells a missing, a valid and a withdrawn index apart, while read() loads
 * every field with no validity check.
 */
#include "distserver/catalogue/SeedFileIndex.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/AtomicFile.h"
#include "common/ConfigReader.h"
#include "common/FileInfo.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "common/Text.h"

// The time string warning has always come from the loader, which reads these strings from its
// sheet, the publishing settings and the index files; operators know it under that name.
TARN_CLASS_LOGGER(SeedFileListLoader)

namespace tarn {
namespace {

// Returns -1 when fewer than two characters remain or either is not a digit, so callers test for
// >= 0; "0930" at position 0 gives 9.
int two_digits(const std::string& s, size_t pos) {
    if (pos + 2 > s.size())
        return -1;
    if (!isdigit(static_cast<unsigned char>(s[pos])) ||
        !isdigit(static_cast<unsigned char>(s[pos + 1]))) {
        return -1;
    }
    return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

// A CID or GCID in hex: exactly 40 digits of either case.
bool is_id_hex(const std::string& s) {
    return s.size() == 40 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Zero means no time and is written as "0000", which parse_time_string reads back as 0 because it
// is shorter than 8 characters.
std::string time_or_zero(int64_t t) {
    return t == 0 ? std::string("0000") : time_string(t);
}

// Orders every write of an index file against every withdrawal.
std::mutex& index_write_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

// The text must begin with YYYYMMDD; shorter text gives 0 without a warning, and 0 also stands for
// every failure.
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
    // Only zero fields are rejected here; out-of-range values such as month 13 are left to mktime,
    // which normalizes them.
    if (tm.tm_year == 0 || tm.tm_mon == 0 || tm.tm_mday == 0) {
        LOG4CPLUS_WARN(logger(), "invalid time string: " << text);
        return 0;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Noon is used when no time of day is given or it cannot be parsed.
    tm.tm_hour = 12;
    if (text.size() >= 13 && text[8] == ' ') {
        // "HHMM", or "HH:MM:SS" as the index files write it.
        const bool colons = text[11] == ':';
        const int hour = two_digits(text, 9);
        // In "YYYYMMDD HH:MM:SS" the hour sits at 9, the minute at 12 and the second at 15; in
        // "YYYYMMDD HHMM" the minute sits at 11. A colon form cut short after index 12 gives
        // minute -1, so the whole time part is ignored.
        const int minute = two_digits(text, colons ? 12 : 11);
        const int second = colons ? two_digits(text, 15) : 0;
        if (hour >= 0 && minute >= 0) {
            tm.tm_hour = hour;
            tm.tm_min = minute;
            tm.tm_sec = second > 0 ? second : 0;
        }
    }
    // -1 lets mktime decide daylight saving from the local zone.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    // mktime's failure value and times before the epoch both become 0.
    return t < 0 ? 0 : static_cast<int64_t>(t);
}

// Leading digits, then an optional K, M or G in either case as a power of 1024; anything else
// after the digits is ignored. For example, "12m" gives 12 * 1048576 = 12582912, and text with no
// leading digit gives 0.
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

std::string SeedFileIndex::text(Lines lines) const {
    std::string out = "## DO NOT MODIFY THIS FILE!!\n";
    out += "CID=" + m_cid_hex + "\n";
    out += "GCID=" + m_gcid_hex + "\n";
    out += "total_p2p40_uploaded=" + std::to_string(m_total_p2p40_uploaded) + "\n";
    out += "total_p2p50_uploaded=" + std::to_string(m_total_p2p50_uploaded) + "\n";
    out += "down_url=" + m_down_url + "\n";
    // The publishing times are written only for Lines::kAll.
    if (lines == Lines::kAll) {
        out += "pub_first_time=" + time_or_zero(m_pub_first_time) + "\n";
        out += "pub_last_time=" + time_or_zero(m_pub_last_time) + "\n";
    }
    out += "vod_url=" + m_vod_url + "\n";
    out += "vod_length=" + std::to_string(m_vod_length) + "\n";
    out += "mid=" + std::to_string(m_mid) + "\n";
    return out;
}

SeedFileIndex::Written SeedFileIndex::write(const std::string& path, Lines lines) const {
    // The text is built before the lock is taken, so the lock covers only the check and the write.
    const std::string content = text(lines);
    std::lock_guard<std::mutex> guard(index_write_lock());
    // The check runs under the lock, so a withdrawal cannot land between this check and the write
    // and then be overwritten.
    if (withdrawn(path))
        return Written::kWithdrawn;
    return write_file_atomically(path, content) ? Written::kDone : Written::kFailed;
}

bool SeedFileIndex::withdraw(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> guard(index_write_lock());
    return write_file_atomically(path, text);
}

bool SeedFileIndex::read(const std::string& path) {
    ConfigReader index;
    if (!index.load(path))
        return false;
    take(index, true);
    return true;
}

void SeedFileIndex::take(const ConfigReader& index, bool all_fields) {
    m_cid_hex = index.get_string("CID", "");
    m_gcid_hex = index.get_string("GCID", "");
    // CID, GCID and mid are always taken; missing keys fall back to the defaults given here.
    m_mid = index.get_int("mid", 0);
    if (!all_fields)
        return;
    m_total_p2p40_uploaded = parse_size_with_unit(index.get_string("total_p2p40_uploaded", "0"));
    m_total_p2p50_uploaded = parse_size_with_unit(index.get_string("total_p2p50_uploaded", "0"));
    m_down_url = index.get_string("down_url", "");
    m_pub_first_time = parse_time_string(index.get_string("pub_first_time", "0000"));
    m_pub_last_time = parse_time_string(index.get_string("pub_last_time", "0000"));
    m_vod_url = index.get_string("vod_url", "");
    m_vod_length = static_cast<uint32_t>(index.get_int("vod_length", 0));
}

SeedFileIndex::Found SeedFileIndex::find(const std::string& path, bool all_fields) {
    // The reader warns of a file it cannot open, which a missing index is not worth.
    if (!file_exists(path))
        return Found::kNone;
    ConfigReader index;
    // A FIFO, device or oversized file in its place is no index at all, not a withdrawal.
    if (!index.load(path))
        return index.refused() ? Found::kNone : Found::kWithdrawn;
    take(index, all_fields);
    // A file that loads but lacks two valid 40-digit IDs counts as withdrawn.
    return valid() ? Found::kIndex : Found::kWithdrawn;
}

bool SeedFileIndex::valid() const {
    return is_id_hex(m_cid_hex) && is_id_hex(m_gcid_hex);
}

bool SeedFileIndex::withdrawn(const std::string& path) {
    SeedFileIndex index;
    // Reads only the IDs, since validity depends on nothing else.
    return index.find(path, false) == Found::kWithdrawn;
}

}  // namespace tarn
