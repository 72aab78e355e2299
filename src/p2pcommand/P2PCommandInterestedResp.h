#pragma once
// INTERESTEDRESP (103, p2p50): the byte ranges a peer may download (sent), or the peer's
// download progress (received).
#include <cstdint>
#include <string>
#include <vector>

#include "p2pcommand/BlockRange.h"
#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandInterestedResp : public P2PCommand {
public:
    static constexpr uint8_t kId = 103;
    // More ranges than this are suspicious but still read; above the hard limit the command
    // is refused.
    static constexpr uint32_t kWarnBlockCount = 4096;
    static constexpr uint32_t kMaxBlockCount = 65536;

    std::string name() const override { return "INTERESTEDRESP"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t* buffer, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string to_string() const override;

    const std::vector<BlockRange>& ranges() const { return m_ranges; }
    void add_range(uint64_t position, uint64_t length);
    void clear_ranges();

    uint8_t m_down_ratio = 0;
    uint32_t m_block_num = 0;
    // Sum of the range lengths; not on the wire.
    uint64_t m_total_bytes = 0;

private:
    std::vector<BlockRange> m_ranges;
};

}  // namespace tarn
