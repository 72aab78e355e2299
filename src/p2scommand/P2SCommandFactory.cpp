#include "p2scommand/P2SCommandFactory.h"

#include <cerrno>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "p2pcommand/P2PCommand.h"
#include "p2scommand/P2S50CmdResponse.h"
#include "p2scommand/P2SCommandIntResp.h"
#include "p2scommand/P2SCommandResponse.h"
#include "p2scommand/P2SMessage.h"
#include "p2scommand/P2SSocketIO.h"

TARN_CLASS_LOGGER(P2SCommandFactory)

namespace tarn {

namespace {

constexpr uint8_t kReportRcListRespId = 54;    // '6'
constexpr uint8_t kReportRcListRespIdEx = 62;  // '>'

// Seals and sends an encoded message; logs every failure and the success line.
bool send_message(int fd, std::vector<uint8_t>& buffer, uint32_t length, bool encrypt,
                  const std::string& name, const char* protocol, int timeout_ms) {
    uint32_t total = 0;
    switch (P2SMessage::seal(buffer.data(), length, static_cast<uint32_t>(buffer.size()), encrypt,
                             total)) {
        case P2SMessage::SealStatus::ok:
            break;
        case P2SMessage::SealStatus::too_long:
            LOG4CPLUS_ERROR(logger(), protocol << " command " << name << " of " << length
                                               << " bytes does not fit the send buffer of "
                                               << buffer.size() << " bytes once padded.");
            return false;
        case P2SMessage::SealStatus::encrypt_failed:
            LOG4CPLUS_WARN(logger(), "encrypt command " << name << " error.");
            return false;
    }
    const size_t sent =
        P2SSocketIO::send_all(fd, buffer.data(), total, P2SSocketIO::deadline_after(timeout_ms));
    if (sent < total) {
        LOG4CPLUS_WARN(logger(), "failed to send " << total << " bytes of " << protocol
                                                   << " command " << name);
        return false;
    }
    LOG4CPLUS_DEBUG(logger(), "send " << protocol << " command '" << name << "' of " << total
                                      << " bytes successfully.");
    return true;
}

// Receives one message and logs why it was refused; true with the plaintext body otherwise.
bool receive_message(int fd, const P2SMessage::Rules& rules, const char* protocol, int timeout_ms,
                     P2SMessage::Received& r) {
    r = P2SMessage::receive(fd, rules, P2SSocketIO::deadline_after(timeout_ms));
    switch (r.status) {
        case P2SMessage::Status::ok:
            break;
        case P2SMessage::Status::header_failed:
            LOG4CPLUS_WARN(logger(), "failed to receive " << protocol << " command header, ret="
                                                          << r.ret << ", errno=" << r.error);
            return false;
        case P2SMessage::Status::bad_version:
            LOG4CPLUS_WARN(logger(),
                           "invalid " << protocol << " protocol version: " << r.header.version);
            return false;
        case P2SMessage::Status::bad_length:
            LOG4CPLUS_WARN(logger(), "invalid " << protocol << " command body length: "
                                                << r.header.body_length);
            return false;
        case P2SMessage::Status::length_not_blocks:
            LOG4CPLUS_WARN(logger(), "invalid p2s command body length: " << r.header.body_length
                                                                         << " for encrypted cmd.");
            return false;
        case P2SMessage::Status::body_failed:
            LOG4CPLUS_WARN(logger(), "failed to receive " << protocol << " command body, ret="
                                                          << r.ret << ", errno=" << r.error);
            return false;
        case P2SMessage::Status::decrypt_failed:
            LOG4CPLUS_WARN(logger(), "decrypt command error.");
            return false;
    }
    if (r.encrypted) {
        LOG4CPLUS_DEBUG(logger(), "orginal body length is " << r.header.body_length
                                                            << ", decrypted body length is "
                                                            << r.body.size());
    }
    return true;
}

}  // namespace

std::unique_ptr<P2SCommand> P2SCommandFactory::send_p2s_command(int fd, const P2SCommand* command,
                                                                int timeout_ms) {
    if (command == nullptr)
        return nullptr;
    std::vector<uint8_t> buffer(kP2SSendBufferSize);
    uint32_t length = kP2SSendBufferSize;
    if (!command->encode(buffer.data(), length)) {
        LOG4CPLUS_WARN(logger(), "failed to encode p2s command " << command->cmd_name());
        return nullptr;
    }
    if (!send_message(fd, buffer, length, command->version() >= kP2SFirstEncryptedVersion,
                      command->cmd_name(), "p2s", timeout_ms))
        return nullptr;
    return recv_p2s_command(fd, timeout_ms);
}

std::unique_ptr<P2SCommand> P2SCommandFactory::recv_p2s_command(int fd, int timeout_ms) {
    P2SMessage::Received r;
    if (!receive_message(fd, P2SMessage::kP2S, "p2s", timeout_ms, r))
        return nullptr;
    ByteBuffer in(r.body.data(), static_cast<int32_t>(r.body.size()));
    std::unique_ptr<P2SCommand> command;
    if (r.header.version < kP2STypedVersion) {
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
        command = create_p2s_command(name);
        if (!command) {
            LOG4CPLUS_WARN(logger(), "failed to create p2s command by cmdname '" << name << "'.");
            return nullptr;
        }
    } else {
        uint16_t type_word = 0;
        if (!in.skip(kP2STypeIdOffset) || !in.read_u16(type_word)) {
            LOG4CPLUS_WARN(logger(), "p2s command body of " << r.body.size()
                                                            << " bytes has no command type id.");
            return nullptr;
        }
        const int type_id = static_cast<int16_t>(type_word);
        command = create_p2s_command_by_type(type_id);
        if (!command) {
            LOG4CPLUS_WARN(logger(), "failed to create p2s command by cmd-typeid: " << type_id);
            return nullptr;
        }
    }
    command->set_version(r.header.version);
    command->set_sequence(r.header.sequence);
    if (!command->decode_parameters(in.current(), static_cast<uint32_t>(in.remaining()))) {
        LOG4CPLUS_WARN(logger(),
                       "command '" << command->cmd_name() << "' decode_parameters() failed.");
        return nullptr;
    }
    return command;
}

std::unique_ptr<P2PSCmdResponse> P2SCommandFactory::send_p2ps_command(int fd,
                                                                      const P2PCommand* command,
                                                                      int timeout_ms) {
    if (command == nullptr)
        return nullptr;
    std::vector<uint8_t> buffer(kP2SSendBufferSize);
    uint32_t length = kP2SSendBufferSize;
    if (!command->encode(buffer.data(), length)) {
        LOG4CPLUS_WARN(logger(), "failed to encode p2ps command " << command->name());
        return nullptr;
    }
    if (!send_message(fd, buffer, length, true, command->name(), "p2ps", timeout_ms))
        return nullptr;
    return recv_p2ps_command(fd, timeout_ms);
}

std::unique_ptr<P2PSCmdResponse> P2SCommandFactory::recv_p2ps_command(int fd, int timeout_ms) {
    P2SMessage::Received r;
    if (!receive_message(fd, P2SMessage::kP2PS, "p2ps", timeout_ms, r))
        return nullptr;
    if (r.body.empty()) {
        LOG4CPLUS_WARN(logger(), "p2ps command body has no command type id.");
        return nullptr;
    }
    const uint8_t type_id = r.body[0];
    std::unique_ptr<P2PSCmdResponse> command = create_p2ps_command(type_id);
    if (!command) {
        LOG4CPLUS_WARN(logger(), "failed to create p2ps command by cmd-typeid: "
                                     << static_cast<unsigned>(type_id));
        return nullptr;
    }
    command->set_header(static_cast<uint32_t>(r.header.version), r.header.sequence);
    if (!command->decode_parameters(r.body.data() + 1, static_cast<uint32_t>(r.body.size() - 1))) {
        LOG4CPLUS_WARN(logger(), "command '" << command->name() << "' decode_parameters() failed.");
        return nullptr;
    }
    return command;
}

std::unique_ptr<P2SCommand> P2SCommandFactory::create_p2s_command(const std::string& name) {
    if (name == "REPORTRCLISTRESP" || name == "STATCIDDOWNRESP" || name == "UNSTATCIDDOWNRESP" ||
        name == "INSERTSERVERRESP")
        return std::make_unique<P2SCommandResponse>(name);
    if (name == "CIDDOWNTIMESRESP")
        return std::make_unique<P2SCommandIntResp>(name, 100);
    if (name == "COUNTPEERRCRESP")
        return std::make_unique<P2SCommandIntResp>(name, 140);
    return nullptr;
}

std::unique_ptr<P2SCommand> P2SCommandFactory::create_p2s_command_by_type(int type_id) {
    if (type_id == 2014)
        return std::make_unique<P2S50CmdResponse>("INSERTBCIDRESP", 2014);
    return nullptr;
}

std::unique_ptr<P2PSCmdResponse> P2SCommandFactory::create_p2ps_command(int type_id) {
    if (type_id == kReportRcListRespId || type_id == kReportRcListRespIdEx)
        return std::make_unique<P2PSCmdResponse>("REPORTRCLISTRESP", static_cast<uint8_t>(type_id));
    return nullptr;
}

}  // namespace tarn
