/*
 * Runs the update side of a round trip with the update server. send_p2s_command encodes a command
 * into a 0xC000-byte buffer and sends it, encrypted for versions from 41 on. It then reads the
 * answer with recv_p2s_command on the same socket. The answer is accepted only under plain p2s
 * rules and only as a typed QUERYVERRESP; anything else is logged and yields nullptr.
 */
#include "p2scommand/UpdateP2SCommandFactory.h"

#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2scommand/P2SCommandQueryVerResp.h"
#include "p2scommand/P2SExchange.h"
#include "p2scommand/P2SMessage.h"

TARN_CLASS_LOGGER(UpdateP2SCommandFactory)

namespace tarn {

std::unique_ptr<P2SCommand> UpdateP2SCommandFactory::send_p2s_command(int fd,
                                                                      const P2SCommand* command,
                                                                      int timeout_ms) {
    if (command == nullptr)
        return nullptr;
    const std::string name = command->cmd_name();
    std::vector<uint8_t> buffer(kP2SSendBufferSize);
    // Passed in as the room available; encode replaces it with the number of bytes it wrote.
    uint32_t length = kP2SSendBufferSize;
    if (!command->encode(buffer.data(), length)) {
        LOG4CPLUS_WARN(logger(), "failed to encode p2s command " << name);
        return nullptr;
    }
    uint32_t total = 0;
    if (!P2SExchange::send(logger(), fd, buffer, length,
                           command->version() >= kP2SFirstEncryptedVersion, name, "p2s", timeout_ms,
                           total))
        return nullptr;
    return recv_p2s_command(fd, timeout_ms);
}

std::unique_ptr<P2SCommand> UpdateP2SCommandFactory::recv_p2s_command(int fd, int timeout_ms) {
    P2SMessage::Received r;
    if (!P2SExchange::receive(logger(), fd, P2SMessage::kP2S, "p2s", timeout_ms, r))
        return nullptr;
    ByteBuffer in(r.body.data(), static_cast<int32_t>(r.body.size()));
    // Under the p2s rules, versions 40 to 49 carry a named body and version 50 a typed one.
    if (r.header.version < kP2STypedVersion) {
        // The update server only ever answers by type; a named answer is read far enough to
        // check it and then refused.
        std::string name;
        if (!P2SExchange::read_name(logger(), in, r.body.size(), name))
            return nullptr;
        LOG4CPLUS_WARN(logger(), "failed to create p2s command by cmdname '" << name << "'.");
        return nullptr;
    }
    int type_id = 0;
    if (!P2SExchange::read_type_id(logger(), in, r.body.size(), type_id))
        return nullptr;
    // Type 202 is the only answer built here; any other id, 60 for example, is refused.
    if (type_id != P2SCommandQueryVerResp::kTypeId) {
        LOG4CPLUS_WARN(logger(), "failed to create p2s command by cmd-typeid: " << type_id);
        return nullptr;
    }
    std::unique_ptr<P2SCommand> command = std::make_unique<P2SCommandQueryVerResp>();
    // The cursor now sits after the type id, so the parameters are read from offset 8 of the body.
    if (!P2SExchange::decode(logger(), *command, r, in))
        return nullptr;
    return command;
}

}  // namespace tarn
