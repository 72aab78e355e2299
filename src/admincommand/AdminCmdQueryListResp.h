#pragma once
// QUERYLIST_RESP (102): the answer to QUERYLIST, a result and one item per file.
#include <cstdint>
#include <string>
#include <vector>

#include "admincommand/AdminCommand.h"

namespace tarn {

// One file of the answer. On the wire: a u32 item length that counts exactly the bytes after
// it, then CID, size, status, uploaded bytes and the download address. Readers trust the item
// length and skip what follows the fields they know, so later fields can be added.
struct AdminQueryListItem {
    // 1 a file of the seed list, 2 a candidate, 3 unknown, 4 unknown to the catalogue but
    // present on disk under the path the query named.
    enum Status : uint8_t { kSeed = 1, kCandidate = 2, kUnknown = 3, kOnDisk = 4 };
    // CID, size, status, uploaded bytes and the address's length word.
    static constexpr uint32_t kFixedLength = 24 + 8 + 1 + 8 + 4;

    uint8_t cid[kAdminIdLength] = {};
    uint64_t filesize = 0;
    uint8_t status = 0;
    uint64_t uploaded = 0;
    std::string address;

    uint32_t item_length() const { return kFixedLength + static_cast<uint32_t>(address.size()); }
};

class AdminCmdQueryListResp : public AdminCommand {
public:
    std::string name() const override { return "QUERYLIST_RESP"; }
    uint16_t type_id() const override { return kAdminQueryListResp; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint32_t m_result = 0;
    std::vector<AdminQueryListItem> m_items;
};

}  // namespace tarn
