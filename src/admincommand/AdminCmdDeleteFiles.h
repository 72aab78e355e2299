#pragma once
// DELFILES (213): the files this server deleted, reported to the cid-list server. The only
// command framed with the second magic.
#include <cstdint>
#include <string>
#include <vector>

#include "admincommand/AdminCommand.h"

namespace tarn {

// One deleted file. On the wire: a u32 entry length counting the bytes after it, CID, size, path.
struct AdminDelFileEntry {
    // The receiving side keeps the path in a record of this many bytes, terminator included.
    static constexpr uint32_t kPathCapacity = 512;
    // CID, size and the path's length word.
    static constexpr uint32_t kFixedLength = 24 + 8 + 4;

    uint8_t cid[kAdminIdLength] = {};
    uint64_t filesize = 0;
    std::string filepath;

    uint32_t entry_length() const { return kFixedLength + static_cast<uint32_t>(filepath.size()); }
};

class AdminCmdDeleteFiles : public AdminCommand {
public:
    std::string name() const override { return "DELFILES"; }
    uint16_t type_id() const override { return kAdminDeleteFiles; }
    uint32_t magic() const override { return kAdminDelFilesMagic; }
    // At least one entry; a path of 512 bytes or more fails the decode.
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    // Refuses what the receiver would refuse: no entries, or a path that does not fit.
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint16_t m_del_source = 0;
    // m_files_num on the wire is the size of this list.
    std::vector<AdminDelFileEntry> m_files;
};

}  // namespace tarn
