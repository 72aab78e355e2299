#pragma once
// QUERYLIST (101): asks for the seed list, the candidate list, both, or one file.
#include <cstdint>
#include <string>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminCmdQueryFileList : public AdminCommand {
public:
    // m_by_what: 0 one file (by CID and size, optionally a path on the server), 1 the seed
    // list, 2 the candidate list, 3 both.
    enum ByWhat : uint8_t { kOneFile = 0, kSeedList = 1, kCandidateList = 2, kBothLists = 3 };

    std::string name() const override { return "QUERYLIST"; }
    uint16_t type_id() const override { return kAdminQueryList; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint8_t m_by_what = 0;
    uint8_t m_cid[kAdminIdLength] = {};
    uint64_t m_filesize = 0;
    // Optional on the wire: a body that ends after the size carries none.
    std::string m_filepath;
};

}  // namespace tarn
