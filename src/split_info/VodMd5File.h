#pragma once
// The .vodmd5 file of a VOD film: one text line per piece, "TAG start length MD5", in file
// order: HEADER for the header region, BSINFO for each 2 MiB chunk of the body, INDEXB for the
// index region, and a closing "FINISHED 0 0 MD5" over the 16-byte digests of all pieces.
#include <cstdint>
#include <string>

#include "split_info/SplitInfo.h"

namespace tarn {

constexpr uint64_t kVodChunkSize = 2097152;

// Parses the media file and writes its .vodmd5 file in one sequential pass over the film,
// advancing the scan progress block index once per piece. False when the film cannot be parsed
// or read, when any of its three regions is empty, or when the .vodmd5 file cannot be written;
// after a failure past parsing, no .vodmd5 file is left at `vodmd5_path`.
bool generate_split_info(const std::string& media_path, SplitInfo& info,
                         const std::string& vodmd5_path);

// Checks an existing .vodmd5 file: four fields per line, contiguous pieces whose lengths add up
// to the media file's size, and a FINISHED digest that matches the piece digests. The film's
// bytes are not read.
bool verify_vod_file(const std::string& media_path, const std::string& vodmd5_path);

}  // namespace tarn
