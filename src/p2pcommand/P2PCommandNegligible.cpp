/*
 * Builds the shared parameterless commands NOTINTERESTED, KEEPALIVE and UNKNOWN. Each accessor
 * creates its instance on first call through a function-local static and then returns the same
 * pointer. is_shared compares a pointer against all five so that release_command can skip them.
 * encode writes only p2p50 framing, at kMaxResponseVersion.
 */
#include "p2pcommand/P2PCommandNegligible.h"

#include <utility>

#include "common/ByteBuffer.h"
#include "p2pcommand/P2PProtocol.h"

namespace tarn {

namespace {

P2PCommandNegligible* make_shared_instance(const char* name, uint8_t id, bool tmp_protocol) {
    // Deliberately never destroyed: commands may still point at it during static destruction.
    auto* command = new P2PCommandNegligible(name, id);
    // Sequence 0 is used because the p2p50 framing written by encode carries none.
    command->set_header(kMaxResponseVersion, 0);
    command->set_tmp_protocol(tmp_protocol);
    return command;
}

}  // namespace

P2PCommandNegligible::P2PCommandNegligible(std::string name, uint8_t id)
    : m_name(std::move(name)), m_id(id) {
    // Set so that m_version agrees with the version that encode always writes.
    m_version = kMaxResponseVersion;
}

P2PCommandNegligible* P2PCommandNegligible::not_interested(bool tmp_protocol) {
    static P2PCommandNegligible* plain =
        make_shared_instance("NOTINTERESTED", kNotInterestedId, false);
    static P2PCommandNegligible* tmp =
        make_shared_instance("NOTINTERESTED", kNotInterestedId, true);
    return tmp_protocol ? tmp : plain;
}

P2PCommandNegligible* P2PCommandNegligible::keep_alive() {
    static P2PCommandNegligible* instance = make_shared_instance("KEEPALIVE", kKeepAliveId, false);
    return instance;
}

P2PCommandNegligible* P2PCommandNegligible::unknown(bool tmp_protocol) {
    static P2PCommandNegligible* plain = make_shared_instance("UNKNOWN", kUnknownId, false);
    static P2PCommandNegligible* tmp = make_shared_instance("UNKNOWN", kUnknownId, true);
    return tmp_protocol ? tmp : plain;
}

bool P2PCommandNegligible::is_shared(const P2PCommand* command) {
    // Calling the accessors here creates any instance not yet made, so all five pointers exist to
    // compare against.
    return command != nullptr &&
           (command == not_interested(false) || command == not_interested(true) ||
            command == keep_alive() || command == unknown(false) || command == unknown(true));
}

bool P2PCommandNegligible::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t total) {
        return write_p2p50_framing(out, kMaxResponseVersion, total, 0);
    });
}

}  // namespace tarn
