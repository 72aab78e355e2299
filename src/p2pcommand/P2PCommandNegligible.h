#pragma once
// Parameterless p2p50 commands: NOTINTERESTED (104), KEEPALIVE (105) and UNKNOWN (112). They
// exist as process-wide shared instances, which release_command never deletes.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandNegligible : public P2PCommand {
public:
    static constexpr uint8_t kNotInterestedId = 104;
    static constexpr uint8_t kKeepAliveId = 105;
    static constexpr uint8_t kUnknownId = 112;

    P2PCommandNegligible(std::string name, uint8_t id);

    // The shared instances belong to the main thread, which receives and sends all peer
    // traffic. The tmp protocol variants are separate objects so that a tmp session never
    // changes the framing of what a plain session sends.
    static P2PCommandNegligible* not_interested(bool tmp_protocol = false);
    static P2PCommandNegligible* keep_alive();
    static P2PCommandNegligible* unknown(bool tmp_protocol = false);
    static bool is_shared(const P2PCommand* command);

    std::string name() const override { return m_name; }
    uint8_t cmd_id() const override { return m_id; }
    bool decode_parameters(const uint8_t*, uint32_t) override { return true; }
    uint32_t encoded_length() const override { return p2p50_framing_length(); }
    // Always carries the newest response version, whatever version was received.
    bool encode(uint8_t* buffer, uint32_t& length) const override;

private:
    std::string m_name;
    uint8_t m_id;
};

}  // namespace tarn
