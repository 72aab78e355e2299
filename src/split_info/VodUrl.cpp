/*
 * Builds the VOD path and URL of a film from its CID, GCID and SplitInfo, refusing any film whose
 * 32-bit fields cannot hold its region offsets. The path chains fixed-width uppercase hex values,
 * an MD5 key computed over the two IDs and the size, and the file's base name.
 */
#include "split_info/VodUrl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/Logging.h"
#include "common/Text.h"
#include "hashing/Hash.h"

TARN_CLASS_LOGGER(VodUrl)

namespace tarn {
namespace {

std::string hex32(uint32_t v) {
    char text[9];
    // Eight uppercase hex digits, zero-padded: 1000 gives 000003E8.
    snprintf(text, sizeof text, "%08" PRIX32, v);
    return text;
}

std::string file_name_part(const std::string& path) {
    // A backslash is looked for only when the path holds no slash, so "C:\films\a.rmvb" gives
    // "a.rmvb" but "dir/x\y" gives "x\y".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool make_vod_path(const uint8_t cid[20], const uint8_t gcid[20], const SplitInfo& info,
                   const std::string& file_path, std::string& vod_path) {
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    // The file size goes out as 16 digits and the other fields are already 32-bit, so only these
    // three are checked.
    if (info.header_end > kMax32 || info.tail_size > kMax32 || info.data_end > kMax32) {
        LOG4CPLUS_WARN(logger(), "no vod url for file '" << file_path << "': data end "
                                                         << info.data_end << " passes 4 GiB");
        return false;
    }
    uint8_t key_input[48];
    memcpy(key_input, cid, 20);
    memcpy(key_input + 20, gcid, 20);
    // The size is appended least significant byte first, filling bytes 40 to 47.
    for (int i = 0; i < 8; ++i)
        key_input[40 + i] = static_cast<uint8_t>(info.file_size >> (8 * i));
    uint8_t key[kMd5Size];
    md5(key_input, sizeof key_input, key);

    char size_hex[17];
    snprintf(size_hex, sizeof size_hex, "%016" PRIX64, info.file_size);

    vod_path = "/0/" + hex_encode(cid, 20) + "/" + hex_encode(gcid, 20) + "/" + size_hex + "/" +
               hex32(static_cast<uint32_t>(info.header_end)) + "/" +
               hex32(static_cast<uint32_t>(info.tail_size)) + "/" + hex32(info.bit_rate) + "/" +
               hex32(info.packet_size) + "/" + hex32(info.play_value) + "/" +
               hex32(static_cast<uint32_t>(info.data_end)) + "/" + hex_encode(key, kMd5Size) + "/" +
               file_name_part(file_path);
    return true;
}

std::string make_vod_url(const std::string& host, int port, const std::string& vod_path) {
    return "http://" + host + ":" + std::to_string(port) + vod_path;
}

}  // namespace tarn
