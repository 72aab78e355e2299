/*
 * Reads the header of an ASF or RealMedia film through an open descriptor and fills a SplitInfo
 * with its region boundaries, size and bit rate. detect_media_type sniffs the first bytes, then
 * parse_asf or parse_rmff walks the header objects or chunks by their declared sizes, and parsed()
 * wipes the record when that parser fails. read_split_info opens the file and takes its size from
 * fstat, while parse_split_info serves callers that already hold the descriptor and size.
 * vod_length turns the filled size and bit rate back into seconds.
 */
#include "split_info/SplitInfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/UniqueFd.h"

TARN_CLASS_LOGGER(SplitInfo)

namespace tarn {
namespace {

// Matched with memcmp against the first 16 bytes of an object as they lie in the file; the bytes
// are never interpreted.
constexpr uint8_t kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kAsfFilePropertiesGuid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint8_t kAsfSimpleIndexGuid[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                             0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};

// The header object's fixed part: its sub-objects begin at this offset.
constexpr uint64_t kAsfHeaderObjectSize = 30;
constexpr uint64_t kAsfObjectHeaderSize = 24;  // GUID and u64 size
// Added after the header object to find where the first packet begins.
constexpr uint64_t kAsfDataObjectHeaderSize = 50;
// All of the file properties fields read below lie inside these bytes, counted from the object's
// start, its 24-byte header included.
constexpr uint64_t kAsfFilePropertiesSize = 104;
constexpr uint64_t kAsfOneSecond = 10000000;  // 100-ns units

constexpr uint32_t kRmfHeaderSize = 18;
constexpr uint32_t kRmChunkHeaderSize = 10;  // id, u32 size, u16 version
constexpr uint32_t kRmPropSize = 50;

// Builds the value from the highest byte down, so {0x10, 0x02} with width 2 gives 0x0210 = 528.
uint64_t le(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// {0, 0, 1, 2} gives 258.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads exactly n bytes at an offset; a short read (end of file) counts as a failure.
bool read_at(int fd, uint64_t offset, void* buf, size_t n) {
    return pread_full(fd, offset, buf, n) == static_cast<ssize_t>(n);
}

// Clamps to the largest 32-bit value instead of keeping only the low bits.
uint32_t saturate32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
}

MediaType detect_media_type(int fd) {
    uint8_t head[16];
    // An ASF file needs all 16 bytes of its GUID to match, so a file shorter than that gets a
    // second, 4-byte read for the RealMedia tag.
    if (!read_at(fd, 0, head, sizeof head)) {
        // Too short for an ASF header GUID; a RealMedia file still needs its 4-byte tag.
        if (read_at(fd, 0, head, 4) && memcmp(head, ".RMF", 4) == 0)
            return MediaType::rmff;
        return MediaType::unknown;
    }
    if (memcmp(head, kAsfHeaderGuid, 16) == 0)
        return MediaType::asf;
    if (memcmp(head, ".RMF", 4) == 0)
        return MediaType::rmff;
    return MediaType::unknown;
}

// Fails without touching `info` until every check has passed, so the caller sees either a full
// record or the reset one left by parsed().
bool parse_asf(int fd, uint64_t file_size, SplitInfo& info, bool report) {
    uint8_t header[kAsfHeaderObjectSize];
    if (!read_at(fd, 0, header, sizeof header))
        return false;
    const uint64_t header_size = le(header + 16, 8);
    // The header object must hold at least its own fixed part and must end inside the file.
    if (header_size < kAsfHeaderObjectSize || header_size > file_size) {
        if (report)
            LOG4CPLUS_DEBUG(logger(), "asf header size " << header_size
                                                         << " does not fit file size "
                                                         << file_size);
        return false;
    }

    // Sub-objects are skipped by their declared size, so a large metadata object before the
    // file properties does not stop the walk; each must lie inside the header object.
    uint8_t props[kAsfFilePropertiesSize];
    bool found = false;
    uint64_t pos = kAsfHeaderObjectSize;
    while (pos + kAsfObjectHeaderSize <= header_size) {
        uint8_t obj[kAsfObjectHeaderSize];
        if (!read_at(fd, pos, obj, sizeof obj))
            return false;
        const uint64_t size = le(obj + 16, 8);
        // A size below 24 could never move the walk forward; the second test keeps the object
        // inside the header object, and the subtraction cannot wrap because the loop condition
        // keeps pos below header_size.
        if (size < kAsfObjectHeaderSize || size > header_size - pos)
            return false;
        if (memcmp(obj, kAsfFilePropertiesGuid, 16) == 0) {
            // An object smaller than 104 bytes would leave the fields at 56, 72 and 92 outside it.
            if (size < kAsfFilePropertiesSize || !read_at(fd, pos, props, sizeof props))
                return false;
            found = true;
            break;
        }
        pos += size;
    }
    if (!found) {
        if (report)
            LOG4CPLUS_DEBUG(logger(), "asf file properties object not found");
        return false;
    }

    const uint64_t packet_count = le(props + 56, 8);
    const uint64_t duration = le(props + 72, 8);
    const uint32_t packet_size = static_cast<uint32_t>(le(props + 92, 4));
    // A duration under one second is rejected, which also keeps the whole-second divisor of the
    // bit rate below from being zero.
    if (packet_size == 0 || packet_count == 0 || duration < kAsfOneSecond) {
        if (report)
            LOG4CPLUS_DEBUG(logger(), "asf packet size " << packet_size << ", packet count "
                                                         << packet_count << ", duration "
                                                         << duration);
        return false;
    }

    const uint64_t header_end = header_size + kAsfDataObjectHeaderSize;
    uint64_t data_size = 0;
    uint64_t data_end = 0;
    // Both the product and the sum are checked for wrap-around before the end of the packets is
    // compared with the file size.
    if (__builtin_mul_overflow(packet_count, uint64_t(packet_size), &data_size) ||
        __builtin_add_overflow(header_end, data_size, &data_end) || data_end > file_size) {
        // The packets would run past the end of the file: a truncated or corrupt film.
        if (report)
            LOG4CPLUS_DEBUG(logger(), "asf data region of "
                                          << packet_count << " packets of " << packet_size
                                          << " bytes passes file size " << file_size);
        return false;
    }

    // Everything from the Simple Index Object on is the tail; without one, whatever follows the
    // packets is.
    uint64_t index_pos = data_end;
    pos = data_end;
    // Any read failure or implausible object size stops the search, and the tail then starts right
    // after the packets.
    while (pos + kAsfObjectHeaderSize <= file_size) {
        uint8_t obj[kAsfObjectHeaderSize];
        if (!read_at(fd, pos, obj, sizeof obj))
            break;
        if (memcmp(obj, kAsfSimpleIndexGuid, 16) == 0) {
            index_pos = pos;
            break;
        }
        const uint64_t size = le(obj + 16, 8);
        if (size < kAsfObjectHeaderSize || size > file_size - pos)
            break;
        pos += size;
    }

    info.header_end = header_end;
    info.file_size = file_size;
    info.tail_size = file_size - index_pos;
    // Whole seconds only: a 100,000,000-byte film lasting 600 seconds gives 100,000,000 / 600 =
    // 166,666 bytes, times 8 = 1,333,328 bits per second.
    info.bit_rate = saturate32(file_size / (duration / kAsfOneSecond) * 8);
    info.packet_size = packet_size;
    // Only the low 32 bits of the packet count are kept.
    info.play_value = static_cast<uint32_t>(packet_count);
    info.data_end = data_end;
    return true;
}

bool parse_rmff(int fd, uint64_t file_size, SplitInfo& info, bool report) {
    uint8_t rmf[kRmfHeaderSize];
    if (!read_at(fd, 0, rmf, sizeof rmf))
        return false;
    // Both are big-endian; the walk over header chunks starts at rmf_size, and header_count bounds
    // how many chunks are looked at.
    const uint32_t rmf_size = be32(rmf + 4);
    const uint32_t header_count = be32(rmf + 14);
    if (rmf_size < kRmfHeaderSize)
        return false;

    uint8_t prop[kRmPropSize];
    bool found = false;
    uint64_t pos = rmf_size;
    for (uint32_t i = 0; i < header_count && pos + kRmChunkHeaderSize <= file_size; ++i) {
        uint8_t chunk[8];
        if (!read_at(fd, pos, chunk, sizeof chunk))
            return false;
        const uint32_t size = be32(chunk + 4);
        if (memcmp(chunk, "PROP", 4) == 0) {
            // The PROP chunk must hold all 50 bytes whose fields are read below.
            if (size < kRmPropSize || !read_at(fd, pos, prop, sizeof prop))
                return false;
            found = true;
            break;
        }
        // The headers end where the packets begin.
        if (memcmp(chunk, "DATA", 4) == 0 || size < kRmChunkHeaderSize)
            return false;
        pos += size;
    }
    if (!found) {
        if (report)
            LOG4CPLUS_DEBUG(logger(), "rmff PROP chunk not found");
        return false;
    }

    const uint32_t avg_bit_rate = be32(prop + 14);
    const uint32_t duration_ms = be32(prop + 30);
    const uint32_t index_offset = be32(prop + 38);
    const uint32_t data_offset = be32(prop + 42);
    // The data must begin before the index and the index must start inside the file, so the body
    // [data_offset, index_offset) is never empty or inverted.
    if (index_offset <= data_offset || file_size < index_offset) {
        if (report)
            LOG4CPLUS_DEBUG(logger(), "rmff index offset " << index_offset << ", data offset "
                                                           << data_offset << ", file size "
                                                           << file_size);
        return false;
    }

    info.header_end = data_offset;
    info.file_size = file_size;
    info.tail_size = file_size - index_offset;
    info.bit_rate =
        duration_ms > 10000 ? saturate32(file_size / (duration_ms / 1000) * 8) : avg_bit_rate;
    // These two are ASF-only and stay zero for RealMedia.
    info.packet_size = 0;
    info.play_value = 0;
    info.data_end = index_offset;
    return true;
}

// The outcome of one format's parser; a failure leaves no half-filled record behind.
bool parsed(bool ok, const char* format, const std::string& path, SplitInfo& info, bool report) {
    // On failure the record goes back to all zeros, whatever the parser had already set.
    if (ok)
        return true;
    info = SplitInfo{};
    if (report)
        fprintf(stderr, "error in get %s info!\n", format);
    if (report)
        LOG4CPLUS_DEBUG(logger(), "error in get " << format << " info! file :" << path);
    return false;
}

}  // namespace

bool parse_split_info(int fd, uint64_t file_size, const std::string& path, SplitInfo& info,
                      bool report) {
    // Reset first so that an unknown type also leaves a zeroed record.
    info = SplitInfo{};
    switch (detect_media_type(fd)) {
        case MediaType::asf:
            return parsed(parse_asf(fd, file_size, info, report), "asf", path, info, report);
        case MediaType::rmff:
            return parsed(parse_rmff(fd, file_size, info, report), "rmff", path, info, report);
        case MediaType::unknown:
            break;
    }
    if (report)
        fprintf(stderr, "unkown file type, can't process!\n");
    if (report)
        LOG4CPLUS_DEBUG(logger(), "unkown file type, can't process! file: " << path);
    return false;
}

bool read_split_info(const std::string& media_path, SplitInfo& info) {
    info = SplitInfo{};
    UniqueFd fd = open_regular_file(media_path, RegularFileLimit::kContent);
    if (!fd) {
        // errno is copied before fprintf and the logger get a chance to change it.
        int err = errno;
        fprintf(stderr, "can't open %s\n", media_path.c_str());
        LOG4CPLUS_DEBUG(logger(), "can't open " << media_path << ", and errno is:" << err);
        return false;
    }
    struct stat st {};
    // A failed fstat returns false without a message and leaves the zeroed record.
    return fstat(fd.get(), &st) == 0 &&
           parse_split_info(fd.get(), static_cast<uint64_t>(st.st_size), media_path, info);
}

uint32_t vod_length(const SplitInfo& info) {
    if (info.bit_rate == 0)
        return 0;
    // The inverse of the rate derivation: 100,000,000 bytes at 1,333,328 bits per second gives
    // 800,000,000 / 1,333,328 = 600 seconds.
    return saturate32(info.file_size * 8 / info.bit_rate);
}

}  // namespace tarn
