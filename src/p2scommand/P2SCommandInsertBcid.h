#pragma once
// INSERTBCID (2013, version 50): hands the hub the block identifiers of one file.
#include <cstdint>
#include <string>
#include <vector>

#include "p2scommand/P2SCommand.h"

namespace tarn {

class P2SCommandInsertBcid : public P2SCommand {
public:
    static constexpr int kTypeId = 2013;
    static constexpr int32_t kVersion = 50;

    // The tag word of the body: 0x04000000 | major << 16 | build, 0x040500F1 for 5 and 241.
    static uint32_t product_tag(uint32_t major_version, uint32_t build_number);

    // `file_id` is 20 bytes; `bcids` holds the file's 20-byte BCIDs back to back and becomes
    // the command's. The sequence is the next one of the process.
    P2SCommandInsertBcid(std::string peerid, const uint8_t* file_id, std::vector<uint8_t> bcids,
                         uint32_t product_tag);

    std::string cmd_name() const override { return "INSERTBCID"; }
    int cmd_typeid() const override { return kTypeId; }
    bool decode_parameters(const uint8_t* bytes, uint32_t length) override;
    // 52 + peer id length + BCID list length.
    uint32_t encoded_length() const override;
    // The same for a command not built yet.
    static uint64_t encoded_length_for(size_t peerid_length, uint64_t bcid_bytes);
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    std::string m_peerid;
    // The hub files BCIDs under the file's GCID, so the inserter puts the GCID here.
    uint8_t m_cid[kIdLength] = {};
    std::vector<uint8_t> m_bcids;
    uint32_t m_product_tag;

protected:
    void describe_fields(std::ostream& out) const override;
};

}  // namespace tarn
