#pragma once
// Constants of the administration protocol: frame layout, magics, limits and type ids.
#include <cstdint>

namespace tarn {

constexpr uint32_t kAdminProtocolVersion = 10;
// Every command carries the first magic except DELFILES, which carries the second.
constexpr uint32_t kAdminMagic = 0x4C27D9E5u;
constexpr uint32_t kAdminDelFilesMagic = 0x3B74D9A5u;

// version, magic, time, body length.
constexpr uint32_t kAdminHeaderLength = 16;
// The body starts with the u16 type id.
constexpr uint32_t kAdminTypeIdLength = 2;
// CID and GCID fields: a u32 length word that is always 20, then the raw bytes.
constexpr uint32_t kAdminIdLength = 20;
constexpr uint32_t kAdminIdFieldLength = 4 + kAdminIdLength;

// Largest body the admin port takes from a client.
constexpr uint32_t kAdminMaxRequestBodyLength = 16384;
// Blocking client side: commands are encoded into a buffer of this size, and answers whose body
// is this long or longer are refused.
constexpr uint32_t kAdminClientBufferSize = 49152;
constexpr uint32_t kAdminMaxResponseBodyLength = kAdminClientBufferSize - 1;

enum AdminTypeId : uint16_t {
    kAdminQueryList = 101,
    kAdminQueryListResp = 102,
    kAdminModifyStatus = 103,
    kAdminModifyStatusResp = 104,
    kAdminDeleteFiles = 213,
    kAdminDeleteFilesResp = 214,
    kAdminReportPartFile = 215,
    kAdminReportPartFileResp = 216,
    kAdminRequestStorageFile = 221,
    kAdminSendStorageFile = 222,
    kAdminSendSeedFileList = 223,
    kAdminPubDelFile = 224,
    kAdminStorageDelFile = 225,
    kAdminStorageFileResp = 230,
    kAdminTransferFileRsp = 410,
};

}  // namespace tarn
