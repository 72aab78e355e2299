/*
 * Builds a seed file's publishing URL from its identifiers. The host comes from the main
 * configuration and the type from the file's dynamic settings. The fid and tid values are packed
 * into fixed byte layouts before they are encoded.
 */
#include "common/FileUrl.h"

#include <cstring>

#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/Text.h"
#include "hashing/Hash.h"

TARN_CLASS_LOGGER(FileUrl)

namespace tarn {

namespace {

constexpr size_t kIdSize = 20;
constexpr size_t kMaxUrl = 1023;
const uint8_t kTidSalt[8] = {0x5A, 0x13, 0xC4, 0x7E, 0x21, 0x98, 0x0B, 0x6D};

// Writes the low width bytes of value, least significant first: 0x0102 with width 2 gives 02 01.
void put_le(uint8_t* out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::string make_file_url(const std::string& file_path, const uint8_t* cid, uint64_t file_size,
                          const uint8_t* gcid, const std::string& mid, int32_t threshold,
                          const ConfigReader& main_conf, const DynamicConfiguration& dyn_conf) {
    if (cid == nullptr || gcid == nullptr) {
        LOG4CPLUS_ERROR(logger(), "make_file_url: no CID or GCID for '" << file_path << "'");
        return std::string();
    }
    const std::string name = base_name(file_path);
    const std::string host = main_conf.get_string(kPubDomainUrlKey, kDefaultPubDomainUrl);

    // A 20-byte CID, an 8-byte size and a 20-byte GCID make 48 bytes, which Base64 turns into 64
    // characters.
    uint8_t fid[kIdSize + 8 + kIdSize];
    std::memcpy(fid, cid, kIdSize);
    put_le(fid + kIdSize, file_size, 8);
    std::memcpy(fid + kIdSize + 8, gcid, kIdSize);

    uint8_t tid_input[16];
    // The threshold is stored complemented: 5 becomes 0xFFFFFFFA, written FA FF FF FF. Only the
    // low 32 bits of the size follow.
    put_le(tid_input, ~static_cast<uint32_t>(threshold), 4);
    put_le(tid_input + 4, file_size & 0xFFFFFFFFu, 4);
    std::memcpy(tid_input + 8, kTidSalt, sizeof kTidSalt);
    uint8_t tid[kMd5Size];
    md5(tid_input, sizeof tid_input, tid);

    // With a default of 0, srcid is 0 only when no context in the file's chain sets a non-zero
    // type.
    const int32_t srcid = dyn_conf.get_int(file_path, kPubFileTypeKey, 0);

    std::string url = "http://" + host + "/" + name + "?fid=" + base64_encode(fid, sizeof fid) +
                      "&mid=" + mid + "&threshold=" + std::to_string(threshold) +
                      "&tid=" + hex_encode(tid, sizeof tid) + "&srcid=" + std::to_string(srcid);
    // The cut can fall inside the query, dropping srcid or part of tid from a long name.
    if (url.size() > kMaxUrl)
        url.resize(kMaxUrl);
    return url;
}

}  // namespace tarn
