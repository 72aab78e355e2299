#pragma once
// Where the regions of a VOD film lie, and how fast it plays. A film is cut into a header
// region [0, header_end), a body region [header_end, data_end) and an index region
// [data_end, file_size).
#include <cstdint>
#include <string>

namespace tarn {

struct SplitInfo {
    uint64_t header_end = 0;
    uint64_t file_size = 0;
    uint64_t tail_size = 0;  // bytes from the index region's first object to the end
    uint32_t bit_rate = 0;   // bits per second
    uint32_t packet_size = 0;
    uint32_t play_value = 0;
    uint64_t data_end = 0;
};

enum class MediaType { unknown, asf, rmff };

// Reads the media file's header and fills `info`; writes nothing. False (with a logged reason)
// for a file that cannot be opened, an unknown type or a header that cannot be split.
bool read_split_info(const std::string& media_path, SplitInfo& info);

// Parses an open file of `file_size` bytes. The message for a rejected header names `path`;
// report false: nothing is logged (a worker that hashes ahead of the loader, whose messages
// come when the loader reaches the file).
bool parse_split_info(int fd, uint64_t file_size, const std::string& path, SplitInfo& info,
                      bool report = true);

// Play length in whole seconds; 0 when the bit rate is unknown.
uint32_t vod_length(const SplitInfo& info);

}  // namespace tarn
