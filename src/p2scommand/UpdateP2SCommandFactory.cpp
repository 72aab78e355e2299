#include "p2scommand/UpdateP2SCommandFactory.h"

#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2scommand/P2SCommandQueryVerResp.h"
#include "p2scommand/P2SMessage.h"
#include "p2scommand/P2SSocketIO.h"

TARN_CLASS_LOGGER(UpdateP2SCommandFactory)

namespace tarn {

std::unique_ptr<P2SCommand> UpdateP2SCommandFactory::send_p2s_command(int fd,
                                                                      const P2SCommand* command,
                                                                      int timeout_ms) {
    if (command == nullptr)
        return nullptr;
    const std::string name = command->cmd_name();
    std::vector<uint8_t> buffer(kP2SSendBufferSize);
    uint32_t length = kP2SSendBufferSize;
    if (!command->encode(buffer.data(), length)) {
        LOG4CPLUS_WARN(logger(), "failed to encode p2s command " << name);
        return nullptr;
    }
    uint32_t total = 0;
    switch (P2SMessage::seal(buffer.data(), length, kP2SSendBufferSize,
                             command->version() >= kP2SFirstEncryptedVersion, total)) {
        case P2SMessage::SealStatus::ok:
            break;
        case P2SMessage::SealStatus::too_long:
            LOG4CPLUS_ERROR(logger(), "p2s command " << name << " of " << length
                                                     << " bytes does not fit the send buffer of "
                                                     << kP2SSendBufferSize
                                                     << " bytes once padded.");
            return nullptr;
        case P2SMessage::SealStatus::encrypt_failed:
            LOG4CPLUS_WARN(logger(), "encrypt command " << name << " error.");
            return nullptr;
    }
    if (P2SSocketIO::send_all(fd, buffer.data(), total, P2SSocketIO::deadline_after(timeout_ms)) <
        total) {
        LOG4CPLUS_WARN(logger(), "failed to send " << total << " bytes of p2s command " << name);
        return nullptr;
    }
    return recv_p2s_command(fd, timeout_ms);
}

std::unique_ptr<P2SCommand> UpdateP2SCommandFactory::recv_p2s_command(int fd, int timeout_ms) {
    const P2SMessage::Received r =
        P2SMessage::receive(fd, P2SMessage::kP2S, P2SSocketIO::deadline_after(timeout_ms));
    switch (r.status) {
        case P2SMessage::Status::ok:
            break;
        case P2SMessage::Status::header_failed:
            LOG4CPLUS_WARN(logger(), "failed to receive p2s command header, ret="
                                         << r.ret << ", errno=" << r.error);
            return nullptr;
        case P2SMessage::Status::bad_version:
            LOG4CPLUS_WARN(logger(), "invalid p2s protocol version: " << r.header.version);
            return nullptr;
        case P2SMessage::Status::bad_length:
            LOG4CPLUS_WARN(logger(), "invalid p2s command body length: " << r.header.body_length);
            return nullptr;
        case P2SMessage::Status::length_not_blocks:
            LOG4CPLUS_WARN(logger(), "invalid p2s command body length: " << r.header.body_length
                                                                         << " for encrypted cmd.");
            return nullptr;
        case P2SMessage::Status::body_failed:
            LOG4CPLUS_WARN(logger(), "failed to receive p2s command body, ret="
                                         << r.ret << ", errno=" << r.error);
            return nullptr;
        case P2SMessage::Status::decrypt_failed:
            LOG4CPLUS_WARN(logger(), "decrypt command error.");
            return nullptr;
    }
    if (r.encrypted) {
        LOG4CPLUS_DEBUG(logger(), "orginal body length is " << r.header.body_length
                                                            << ", decrypted body length is "
                                                            << r.body.size());
    }
    ByteBuffer in(r.body.data(), static_cast<int32_t>(r.body.size()));
    std::unique_ptr<P2SCommand> command;
    if (r.header.version < kP2STypedVersion) {
        // The update server only ever answers by type; a named answer is read far enough to
        // check it and then refused.
        uint32_t name_length = 0;
        if (!in.read_u32(name_length)) {
            LOG4CPLUS_WARN(
                logger(), "p2s command body of " << r.body.size() << " bytes has no command name.");
            return nullptr;
        }
        if (name_length < 1 || name_length > kP2SMaxNameLength) {
            LOG4CPLUS_WARN(logger(), "invalid command name length: " << name_length);
            return nullptr;
        }
        if (name_length > static_cast<uint32_t>(in.remaining())) {
            LOG4CPLUS_WARN(logger(), "command name length " << name_length
                                                            << " runs past the p2s command body of "
                                                            << r.body.size() << " bytes.");
            return nullptr;
        }
        std::string name(name_length, '\0');
        in.read_bytes(name.data(), static_cast<int32_t>(name_length));
        LOG4CPLUS_WARN(logger(), "failed to create p2s command by cmdname '" << name << "'.");
        return nullptr;
    }
    uint16_t type_word = 0;
    if (!in.skip(kP2STypeIdOffset) || !in.read_u16(type_word)) {
        LOG4CPLUS_WARN(logger(),
                       "p2s command body of " << r.body.size() << " bytes has no command type id.");
        return nullptr;
    }
    const int type_id = static_cast<int16_t>(type_word);
    if (type_id != P2SCommandQueryVerResp::kTypeId) {
        LOG4CPLUS_WARN(logger(), "failed to create p2s command by cmd-typeid: " << type_id);
        return nullptr;
    }
    command = std::make_unique<P2SCommandQueryVerResp>();
    command->set_version(r.header.version);
    command->set_sequence(r.header.sequence);
    if (!command->decode_parameters(in.current(), static_cast<uint32_t>(in.remaining()))) {
        LOG4CPLUS_WARN(logger(),
                       "command '" << command->cmd_name() << "' decode_parameters() failed.");
        return nullptr;
    }
    return command;
}

}  // namespace tarn
