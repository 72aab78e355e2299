#pragma once
// COUNTPEERRC (130, version 41, name-identified): asks the statistics hub how many online peers
// hold a file.
#include <cstdint>
#include <string>

#include "p2scommand/P2SCommand.h"

namespace tarn {

class P2SCommandCountPeerRc : public P2SCommand {
public:
    static constexpr int kTypeId = 130;

    // `cid` and `gcid` are 20 bytes each; `now` is the application's current time in seconds,
    // of which the low 32 bits travel. The sequence is the next one of the process.
    P2SCommandCountPeerRc(std::string peerid, const uint8_t* cid, const uint8_t* gcid,
                          uint64_t file_size, uint64_t now);

    std::string cmd_name() const override { return "COUNTPEERRC"; }
    int cmd_typeid() const override { return kTypeId; }
    bool decode_parameters(const uint8_t* bytes, uint32_t length) override;
    // 93 + peer id length.
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    std::string m_peerid;
    uint32_t m_time;
    uint8_t m_cid[kIdLength] = {};
    uint8_t m_gcid[kIdLength] = {};
    uint64_t m_filesize;
    // Two flag bytes the hub expects as 1 and 0.
    uint8_t m_flag1 = 1;
    uint8_t m_flag2 = 0;

protected:
    void describe_fields(std::ostream& out) const override;
};

}  // namespace tarn
