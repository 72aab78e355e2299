#pragma once
// The VOD URL of a film: "http://host:port" followed by a path of twelve components that tell
// a player the film's identity, regions and rate:
//   /0/CID/GCID/size/header_end/tail_size/bit_rate/packet_size/play_value/data_end/key/name
// Sizes and offsets are big-endian hex (16 digits for the size, 8 for the others), the key is
// the MD5 of CID, GCID and the little-endian size, and the name is the file's base name.
#include <cstdint>
#include <string>

#include "split_info/SplitInfo.h"

namespace tarn {

// Builds the path part (starting with "/"). The URL carries the region offsets as 32-bit
// values, so a film whose header, tail or data end lies beyond 4 GiB gets no VOD path: false.
bool make_vod_path(const uint8_t cid[20], const uint8_t gcid[20], const SplitInfo& info,
                   const std::string& file_path, std::string& vod_path);

// "http://" host ":" port followed by the path.
std::string make_vod_url(const std::string& host, int port, const std::string& vod_path);

}  // namespace tarn
