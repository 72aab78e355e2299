#pragma once
// AdminCmdSendSeedFileList (223): a storage client's list of the files it holds.
#include <cstdint>
#include <string>
#include <vector>

#include "admincommand/AdminCommand.h"

namespace tarn {

// One file of the list. On the wire: a u32 entry length counting the bytes after it, GCID, CID,
// size.
struct AdminSeedListEntry {
    static constexpr uint32_t kLength = 24 + 24 + 8;

    uint8_t gcid[kAdminIdLength] = {};
    uint8_t cid[kAdminIdLength] = {};
    uint64_t filesize = 0;
};

class AdminCmdSendSeedFileList : public AdminCommand {
public:
    std::string name() const override { return "AdminCmdSendSeedFileList"; }
    uint16_t type_id() const override { return kAdminSendSeedFileList; }
    // An entry whose identifier length is not 20 is left out of the list; its entry length
    // still locates the next one.
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override { return "[AdminCmdSendSeedFileList]"; }

    std::vector<AdminSeedListEntry> m_entries;
};

}  // namespace tarn
