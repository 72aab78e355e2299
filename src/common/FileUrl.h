#pragma once
// The publishing URL of a seed file.
#include <cstdint>
#include <string>

#include "common/ConfigReader.h"
#include "common/DynamicConfiguration.h"

namespace tarn {

constexpr const char* kPubDomainUrlKey = "distfiles.pub.domain.url";
constexpr const char* kDefaultPubDomainUrl = "127.0.0.1";
constexpr const char* kPubFileTypeKey = "distfiles.pub.file.type";

// "http://<host>/<name>?fid=<fid>&mid=<mid>&threshold=<threshold>&tid=<tid>&srcid=<srcid>":
// the host from the main configuration, the name after the path's last separator, fid the
// Base64 of CID + size (u64 LE) + GCID, tid the MD5 (uppercase hex) that binds the threshold
// and the size, srcid the file's publishing type from its dynamic settings. cid and gcid are
// 20 bytes each; the result is cut to 1023 characters. Empty when an identifier is missing.
std::string make_file_url(const std::string& file_path, const uint8_t* cid, uint64_t file_size,
                          const uint8_t* gcid, const std::string& mid, int32_t threshold,
                          const ConfigReader& main_conf, const DynamicConfiguration& dyn_conf);

}  // namespace tarn
